// The provider instance and fallback group routes: creation, listing, selection, deletion and
// their refusals, group checks, the operate guard of the writing routes, request validation
// and a settings file that failed to load.
#include "tests/backend/providers/providers_fixture.h"

#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/provider_instances.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

// Both helpers fetch afresh on each call, so a list held in a variable goes stale after a write
// and must be read again. They return ordered_json, whose equality also compares key order, so
// whole-object expectations below pin the order of the answer's keys.
class ProviderRoutesTest : public qvtest::ProviderRoutesFixture {
 protected:
  oj instances() { return send("GET", "/api/provider-instances")["instances"]; }
  oj groups() { return send("GET", "/api/fallback-groups")["groups"]; }
};

TEST_F(ProviderRoutesTest, SchemasAreServedAsTheFileHoldsThem) {
  // Held as plain json, which sorts its keys, so this comparison ignores key order. The route
  // answers the inner "providers" object without its wrapper.
  const nlohmann::json schemas = send("GET", "/api/provider-schemas");
  EXPECT_EQ(schemas, nlohmann::json::parse(qvtest::kProviderSchemas)["providers"]);
}

TEST_F(ProviderRoutesTest, InstancesAreCreatedListedSwitchedAndDeleted) {
  const std::string first = create("claude", {{"name", "  Work  "}, {"auth_token", "tok-secret-abcdef123456"}});
  const std::string second = create("codex", {{"api_key", "sk-0123456789abcdef"}, {"base_url", " http://gw/ "}});
  // create() only records a failure and goes on, returning an empty id when the answer holds none,
  // so this assertion stops the test before such an id is built into a path.
  ASSERT_EQ(first.size(), 8u);
  EXPECT_NE(first, second);

  oj list = instances();
  ASSERT_EQ(list.size(), 2u);
  // The first becomes the selection; the second leaves it.
  EXPECT_EQ(list[0]["id"], first);
  EXPECT_EQ(list[0]["name"], "Work");
  EXPECT_EQ(list[0]["icon"], "C");
  // No model was sent, so this is the default of the schema's model field.
  EXPECT_EQ(list[0]["model"], "claude-sonnet-4-6");
  EXPECT_EQ(list[0]["is_active"], true);
  EXPECT_FALSE(list[0]["config"].contains("auth_token"));
  // This instance was created without a name and shows the name of its provider type.
  EXPECT_EQ(list[1]["name"], "Codex");
  EXPECT_EQ(list[1]["is_active"], false);
  EXPECT_EQ(list[1]["config"]["base_url"], "http://gw/");
  // The mask keeps the first eight and the last four characters: "sk-0123456789abcdef" gives
  // "sk-01234", three dots and "cdef".
  EXPECT_EQ(list[1]["config"]["api_key_masked"], "sk-01234...cdef");
  EXPECT_FALSE(list[1]["config"].contains("api_key"));

  EXPECT_EQ(send("POST", "/api/provider-instances/" + second + "/switch"), (oj{{"ok", true}}));
  list = instances();
  EXPECT_EQ(list[0]["is_active"], false);
  EXPECT_EQ(list[1]["is_active"], true);

  // Deleting the selected one selects the first remaining; deleting the last leaves none.
  EXPECT_EQ(send("DELETE", "/api/provider-instances/" + second), (oj{{"ok", true}}));
  list = instances();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["is_active"], true);
  EXPECT_EQ(send("DELETE", "/api/provider-instances/" + first), (oj{{"ok", true}}));
  EXPECT_TRUE(instances().empty());
  // With no instance left the provider falls back to "custom" and the selection is empty, not a
  // dangling id.
  EXPECT_EQ(config().provider(), "custom");
  EXPECT_EQ(config().selected_custom_id(), std::nullopt);
  EXPECT_EQ(config_text().find("tok-secret"), std::string::npos) << "the deleted instance is gone from the file";
}

TEST_F(ProviderRoutesTest, ShortKeysAreMaskedWhole) {
  // This key has twelve characters, exactly the eight plus four that the long mask would show, so
  // masking it that way would reveal all of it.
  create("openai", {{"api_key", "sk-123456789"}});
  EXPECT_EQ(instances()[0]["config"]["api_key_masked"], "***");
}

// An update is not a plain merge: required fields are checked against the body alone, fields with
// a default that the body omits go back to that default, and other stored keys survive.
TEST_F(ProviderRoutesTest, AnUpdateIsValidatedOnItsOwnAndResetsDefaults) {
  const std::string id = create("codex", {{"api_key", "sk-aaaaaaaaaaaaaaaa"}, {"model", "gpt-x"}, {"name", "N"}});
  // The stored key does not count: the body must carry it.
  EXPECT_EQ(send("PUT", "/api/provider-instances/" + id, {{"config", {{"name", "M"}}}}),
            (oj{{"ok", false}, {"error", "缺少必填字段: API Key"}}));
  EXPECT_EQ(send("PUT", "/api/provider-instances/" + id, {{"config", {{"api_key", " sk-b "}}}}), (oj{{"ok", true}}));
  // Read from the store, since the route lists keys only in masked form. The model was created as
  // "gpt-x", so the default seen below proves the reset.
  const oj stored = *provider_instances().get_provider_instance(id);
  EXPECT_EQ(stored["api_key"], "sk-b");
  EXPECT_EQ(stored["model"], "gpt-5-codex") << "an omitted field with a default is reset to it";
  EXPECT_EQ(stored["name"], "N") << "other stored keys stay";
}

TEST_F(ProviderRoutesTest, InstanceRefusalsLeaveTheSettingsAlone) {
  const std::string id = create("claude", {{"auth_token", "t"}});
  // Taken after the creation, so the comparison at the end covers only what the refused requests
  // did to the file.
  const std::string before = config_text();
  struct Case {
    const char* method;
    std::string target;
    oj body;
    const char* error;
  };
  // A null body makes send() post no body at all. An unknown type is named in the error, while a
  // missing and an empty type share one text; a required field holding only spaces counts as
  // missing.
  const Case cases[] = {
      {"POST", "/api/provider-instances", {{"config", {{"auth_token", "t"}}}}, "缺少 provider 类型"},
      {"POST", "/api/provider-instances", {{"type", ""}}, "缺少 provider 类型"},
      {"POST", "/api/provider-instances", {{"type", "mystery"}}, "未知的 provider 类型: mystery"},
      {"POST", "/api/provider-instances", {{"type", "claude"}, {"config", {{"auth_token", "  "}}}},
       "缺少必填字段: Auth Token"},
      {"PUT", "/api/provider-instances/nope1234", {{"config", {{"auth_token", "t"}}}}, "实例不存在: nope1234"},
      {"DELETE", "/api/provider-instances/nope1234", nullptr, "实例不存在: nope1234"},
      {"POST", "/api/provider-instances/nope1234/switch", nullptr, "实例不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.dump());
    // These refusals are ordinary answers with status 200, which send() itself expects; only "ok"
    // and "error" in the body tell them from a success.
    EXPECT_EQ(send(c.method, c.target, c.body), (oj{{"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(instances()[0]["id"], id);
}

TEST_F(ProviderRoutesTest, GroupsAreCheckedStoredUpdatedAndDeleted) {
  const std::string a = create("claude", {{"auth_token", "t"}});
  const std::string b = create("codex", {{"api_key", "k"}});
  // The repeated id is deliberate: the group must store b, a, b with order and duplicate intact.
  // No strategy is sent, so the stored one is "sequential".
  oj made = send("POST", "/api/fallback-groups", {{"name", "  Backup  "}, {"providers", {b, a, b}}});
  ASSERT_EQ(made["ok"], true);
  const std::string gid = made["id"];
  EXPECT_EQ(groups(), (oj::array({{{"id", gid}, {"name", "Backup"}, {"providers", {b, a, b}}, {"strategy", "sequential"}}})));

  const std::string strategies = "策略必须是 sequential, round_robin, random, price_asc, price_desc 之一";
  struct Case {
    const char* method;
    std::string target;
    oj body;
    std::string error;
  };
  // Creation and update share their checks and texts. One unknown id among valid ones refuses the
  // whole request, as the pair of a and "ghost123" shows.
  const Case cases[] = {
      {"POST", "/api/fallback-groups", {{"name", "   "}}, "名称不能为空"},
      {"POST", "/api/fallback-groups", {{"name", "x"}, {"strategy", "fastest"}}, strategies},
      {"POST", "/api/fallback-groups", {{"name", "x"}, {"providers", {a, "ghost123"}}}, "Provider 实例 'ghost123' 不存在"},
      {"PUT", "/api/fallback-groups/nogroup", {{"name", "x"}}, "Fallback 组不存在"},
      {"PUT", "/api/fallback-groups/" + gid, {{"name", " "}}, "名称不能为空"},
      {"PUT", "/api/fallback-groups/" + gid, {{"strategy", "best"}}, strategies},
      {"PUT", "/api/fallback-groups/" + gid, {{"providers", {"ghost123"}}}, "Provider 实例 'ghost123' 不存在"},
      {"DELETE", "/api/fallback-groups/nogroup", nullptr, "Fallback 组不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.dump());
    EXPECT_EQ(send(c.method, c.target, c.body), (oj{{"ok", false}, {"error", c.error}}));
  }

  // Null and absent fields stay; given ones replace.
  EXPECT_EQ(send("PUT", "/api/fallback-groups/" + gid, {{"strategy", nullptr}, {"name", " Renamed "}}), (oj{{"ok", true}}));
  // An empty array is a given value, unlike null: it clears the three stored ids. The name is
  // absent here and stays "Renamed".
  EXPECT_EQ(send("PUT", "/api/fallback-groups/" + gid, {{"providers", oj::array()}, {"strategy", "price_desc"}}),
            (oj{{"ok", true}}));
  EXPECT_EQ(groups()[0], (oj{{"id", gid}, {"name", "Renamed"}, {"providers", oj::array()}, {"strategy", "price_desc"}}));

  // An empty group is accepted; it resolves to no fallback at all.
  oj empty = send("POST", "/api/fallback-groups", {{"name", "Empty"}, {"strategy", "random"}});
  ASSERT_EQ(empty["ok"], true);
  qvtest::TempDir project;
  // The group's id is set in a project's settings, and the lookup without a stage must yield an
  // empty list for a group that has no members.
  ProjectConfig settings(project.path());
  settings.set_fallback_group_id(empty["id"].get<std::string>());
  EXPECT_TRUE(settings.get_fallback_provider_ids(std::nullopt).empty());

  EXPECT_EQ(send("DELETE", "/api/fallback-groups/" + gid), (oj{{"ok", true}}));
  ASSERT_EQ(groups().size(), 1u);
  EXPECT_EQ(groups()[0]["name"], "Empty");
}

// A group keeps the ids of deleted instances; the chain of a stage drops its own instance.
TEST_F(ProviderRoutesTest, GroupsResolveIntoChainsWithoutThePrimary) {
  // Created first, so it becomes the selected instance and thereby the primary that the chain
  // leaves out.
  const std::string a = create("claude", {{"auth_token", "t"}});
  // Only this instance carries prices, which lets the two price strategies below tell it from the
  // deleted c.
  const std::string b = create("codex", {{"api_key", "k"}, {"input_price", 3}, {"output_price", 15}});
  const std::string c = create("openai", {{"api_key", "k"}});
  const std::string gid = send("POST", "/api/fallback-groups", {{"name", "G"}, {"providers", {a, b, c}}})["id"];
  ASSERT_EQ(send("DELETE", "/api/provider-instances/" + c)["ok"], true);
  EXPECT_EQ(groups()[0]["providers"], (oj{a, b, c}));
  qvtest::TempDir project;
  ProjectConfig settings(project.path());
  settings.set_fallback_group_id(gid);
  // The group holds a, b, c; dropping the primary a leaves b, c in stored order. The deleted c is
  // still listed, so the chain may hold ids that no longer exist.
  EXPECT_EQ(settings.get_fallback_provider_ids(std::nullopt), (std::vector<std::string>{b, c})) << "primary " << a;
  ASSERT_EQ(send("PUT", "/api/fallback-groups/" + gid, {{"strategy", "price_desc"}})["ok"], true);
  // The same settings object sees the changed strategy without being rebuilt. Descending order
  // gives c, b and ascending order b, c.
  EXPECT_EQ(settings.get_fallback_provider_ids(std::nullopt).front(), c) << "an unknown id is the dearest";
  ASSERT_EQ(send("PUT", "/api/fallback-groups/" + gid, {{"strategy", "price_asc"}})["ok"], true);
  EXPECT_EQ(settings.get_fallback_provider_ids(std::nullopt).back(), c);
}

TEST_F(ProviderRoutesTest, WritingRoutesNeedTheOperateScopeAndReadingRoutesAnyToken) {
  const std::string id = create("claude", {{"auth_token", "t"}});
  const std::string create_body = R"({"type": "codex", "config": {"api_key": "k"}})";
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  // The group "x" does not exist, yet the expected answers are 401 and 403 and not a "not found"
  // text, so the guard has to act before the handler looks anything up.
  const Case writes[] = {
      {"POST", "/api/provider-instances", create_body},
      {"PUT", "/api/provider-instances/" + id, R"({"config": {"auth_token": "t2"}})"},
      {"POST", "/api/provider-instances/" + id + "/switch", ""},
      {"POST", "/api/provider-instances/" + id + "/test", ""},
      {"POST", "/api/fallback-groups", R"({"name": "g"})"},
      {"PUT", "/api/fallback-groups/x", R"({"name": "g"})"},
      {"DELETE", "/api/fallback-groups/x", ""},
      {"DELETE", "/api/provider-instances/" + id, ""},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string(w.method) + " " + w.target);
    // An empty token sends no Authorization header, which is 401; a known token of too small a
    // scope is 403.
    EXPECT_EQ(remote(w.method, w.target, "", w.body).status, 401);
    EXPECT_EQ(remote(w.method, w.target, read_token_, w.body).status, 403);
  }
  EXPECT_EQ(instances().size(), 1u) << "nothing was written";
  // The very body refused above now succeeds, so the scope alone made the difference.
  EXPECT_EQ(oj::parse(remote("POST", "/api/provider-instances", operate_token_, create_body).body)["ok"], true);
  // Reading needs a token of any scope from afar (the local rule stands beneath every route).
  for (const char* path : {"/api/provider-schemas", "/api/provider-instances", "/api/fallback-groups"}) {
    EXPECT_EQ(remote("GET", path, "").status, 401) << path;
    EXPECT_EQ(remote("GET", path, read_token_).status, 200) << path;
  }
}

TEST_F(ProviderRoutesTest, BodiesThatAreNoObjectsAreRefusedWith422) {
  // Wrong shapes are told apart from wrong values: a type that is a number gives 422, while an
  // empty or unknown type gives 200 with "ok" false. call() is used because send() would fail on
  // any status but 200.
  for (const char* body : {"[1]", "not json", R"({"type": "claude", "config": [1]})", R"({"type": 3})"})
    EXPECT_EQ(call("POST", "/api/provider-instances", body).status, 422) << body;
  EXPECT_EQ(call("POST", "/api/fallback-groups", R"({"providers": "a"})").status, 422);
  EXPECT_TRUE(instances().empty());
}

// A config.yaml that could not be read is never written over: the change is refused.
TEST_F(ProviderRoutesTest, ASettingsFileThatFailedToLoadIsNotWrittenBack) {
  const std::string broken = "provider: [unclosed\n";
  qvtest::write_file(qvtest::home() / ".kelvory" / "config.yaml", broken);
  // The failed reload matters: it makes the running configuration learn that the file is
  // unreadable before the write is tried.
  EXPECT_THROW(config().reload(), std::exception);
  // This request is valid in itself, so the refusal can come only from the state of the settings
  // file.
  const oj r = send("POST", "/api/provider-instances", {{"type", "claude"}, {"config", {{"auth_token", "t"}}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_EQ(config_text(), broken);
}

}  // namespace
}  // namespace quorvanel
