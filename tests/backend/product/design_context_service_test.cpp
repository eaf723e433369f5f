// The design context of a registered project in a real folder: preset inference and the
// visual contract as tables, the DESIGN.md summary, the minimal DESIGN.md, a reference the
// design matcher copies, the snapshot and latest files, and the export-time fallback.
#include "backend/product/design_context_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/product/design_matcher.h"
#include "backend/utils/process_object.h"
#include "backend/utils/utf8.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// Member order matters here. project_ is built from root_.path() and resources_env_ from
// resources_.path(), and C++ initialises members in the order they are declared, so moving one
// above its source would read an unbuilt object. The environment variable points at an empty
// temporary folder, which keeps the result independent of the reference designs on the machine
// that runs the tests.
class DesignContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    fs::create_directories(resources_.path());
    register_project("订单后台", "");
  }
  void register_project(const std::string& name, const std::string& description) {
    // Each call writes the same id p1 with the same folder, so a test can call it again to give
    // the project another name or description halfway through.
    project_data::save_projects(
        oj{{"p1", {{"name", name}, {"path", project_.string()}, {"description", description}}}});
  }
  fs::path product() const { return project_ / ".kelvory" / "product"; }
  // Parsing into ordered_json keeps the keys in the order they have in the file, which the
  // snapshot test goes on to compare.
  oj read_json(const fs::path& p) const { return oj::parse(qvtest::read_file(p)); }

  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "proj";
  // No design references: the matcher finds nothing unless a test adds them.
  qvtest::TempDir resources_;
  qvtest::EnvGuard resources_env_{"KELVORY_RESOURCES_PATH", resources_.path().string()};
};

TEST(DesignContextPresets, InferenceAndBaseContracts) {
  const struct {
    std::string text, preset;
  } inference[] = {
      {"订单管理后台", "operational_compact"},
      {"Sales CRM Dashboard", "operational_compact"},
      {"product landing page for marketing", "brand_marketing"},
      {"品牌官网", "brand_marketing"},
      {"Happy APPLE store", "mobile_app"},  // "app" inside a longer word
      {"移动端", "mobile_app"},
      {"admin app landing", "operational_compact"},  // the first rule wins
      {"a calm settings page", "balanced_saas"},
      {"", "balanced_saas"},
  };
  // Letter case does not matter, as "APPLE" counts for "app". A text that no rule recognises, the
  // empty one included, gives balanced_saas, so a caller gets a usable preset for these inputs
  // too.
  for (const auto& c : inference) EXPECT_EQ(infer_platform_preset(c.text), c.preset) << c.text;

  const struct {
    std::string preset, density, radius;
  } presets[] = {
      {"operational_compact", "compact", "var(--ds-radius-md)"},
      {"brand_marketing", "comfortable", "var(--ds-radius-lg)"},
      {"mobile_app", "default", "var(--ds-radius-md)"},
      {"balanced_saas", "default", "var(--ds-radius-md)"},
  };
  // Whole maps are compared, so an extra key in a preset fails as well as a wrong value. The four
  // presets differ in density and radius only; their colours stay design token variables until
  // DESIGN.md or a request replaces them.
  for (const auto& p : presets) {
    EXPECT_EQ(preset_visual_contract(p.preset), (VisualContract{{"background", "var(--ds-bg-primary)"},
                                                                {"text", "var(--ds-text-primary)"},
                                                                {"spacing_grid", "8px"},
                                                                {"density", p.density},
                                                                {"radius", p.radius}}))
        << p.preset;
  }
}

// A contract is built in layers: the preset first, then what DESIGN.md says, then what the request
// says, with a later layer replacing the keys it sets and leaving the others. The named sets are
// checked first because the cases below rely on their exact values.
TEST(DesignContextPresets, DesignMdAndStyleRequestValues) {
  const VisualContract vercel = named_style_set("vercel");
  const VisualContract linear = named_style_set("linear");
  EXPECT_EQ(vercel.at("accent"), "#0072f5");
  EXPECT_EQ(vercel.at("shadow_elevated"),
            "0 0 0 1px rgba(0,0,0,.08), 0 2px 2px rgba(0,0,0,.04), 0 8px 8px -8px rgba(0,0,0,.04)");
  EXPECT_EQ(linear.at("font_family"), "Inter, ui-sans-serif, -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif");
  // These two gaps matter when layers are stacked. A key that linear lacks is not cleared by
  // choosing linear, so a value from a lower layer shows through, as the last case below checks
  // for the mono font.
  EXPECT_FALSE(linear.contains("mono_font_family"));
  EXPECT_FALSE(linear.contains("shadow_border"));

  // A named style beats loose colours: with Vercel in the text the background is #ffffff, not
  // #123456. Without one, the first three hex colours go to background, text and border in that
  // order. The colour words for black and grey give text #171717 alone but #111111 beside linear,
  // whose own text colour must survive. In the last case linear supplies the radius of 6px while
  // the mono font is still vercel's.
  const struct {
    std::string name, design_md, request;
    VisualContract expected;  // the keys checked
  } cases[] = {
      {"vercel keeps its colours, a radius line wins",
       "# Inspired by Vercel\nColours `#123456`, #abcdef, #00FF00\nborder-radius: 4px\n",
       "",
       {{"background", "#ffffff"}, {"text", "#171717"}, {"border", "#ebebeb"}, {"radius", "4px"},
        {"design_style", "vercel"}}},
      {"hex colours fill the preset's variables in order",
       "Palette: `#F0F0F0` then #222222 and #dddddd, #999999\n",
       "",
       {{"background", "#F0F0F0"}, {"text", "#222222"}, {"border", "#dddddd"}, {"radius", "var(--ds-radius-md)"}}},
      {"linear set and a comfortable density",
       "Linear-like, 舒适 spacing, Radius is 12PX",
       "",
       {{"design_style", "linear"}, {"density", "comfortable"}, {"radius", "12px"}, {"accent", "#5e6ad2"}}},
      {"radius needs digits and px right after them",
       "radius: large; corner 10em; later 6px",
       "",
       {{"radius", "var(--ds-radius-md)"}}},
      {"compact on white from the request",
       "",
       "请用紧凑布局，white 背景",
       {{"density", "compact"}, {"background", "#ffffff"}, {"surface", "#ffffff"}, {"text", "var(--ds-text-primary)"}}},
      {"black and grey after linear keeps linear's text",
       "",
       "Linear style, black/gray text",
       {{"text", "#111111"}, {"text_secondary", "#5f6368"}, {"design_style", "linear"}}},
      {"black and grey alone",
       "",
       "黑灰配色",
       {{"text", "#171717"}, {"text_secondary", "#4d4d4d"}}},
      {"the request wins over DESIGN.md",
       "vercel",
       "linear",
       {{"design_style", "linear"}, {"radius", "6px"}, {"mono_font_family", "\"Geist Mono\", ui-monospace, SFMono-Regular, "
                                                                            "Menlo, Monaco, \"Liberation Mono\", \"Courier "
                                                                            "New\", monospace"}}},
  };
  // All cases start from balanced_saas, so an expected var(--ds-...) value shows that the preset
  // was left alone. That is the point of "radius: large; corner 10em; later 6px", where the later
  // 6px must not be taken for the radius, whereas "Radius is 12PX" is accepted and stored in lower
  // case as 12px.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VisualContract contract = build_visual_contract("balanced_saas", c.design_md, c.request);
    for (const auto& [key, value] : c.expected) {
      // The key is asserted first because at() throws when it is missing. A failed ASSERT leaves
      // the whole test, so the cases after it do not run.
      ASSERT_TRUE(contract.contains(key)) << key;
      EXPECT_EQ(contract.at(key), value) << key;
    }
  }
  // An empty text yields no values rather than defaults. Defaults here would overwrite what the
  // lower layers had already set.
  EXPECT_TRUE(design_md_visual_values("").empty());
  EXPECT_TRUE(style_request_visual_values("").empty());
}

TEST(DesignContextSummary, LinesCollapsedCommentsDroppedCutAtCharacters) {
  // Runs of spaces and tabs become one space and line ends are trimmed. A line that holds nothing
  // but an HTML comment disappears like a blank one instead of leaving a gap.
  EXPECT_EQ(summarize_design_md("# Title  \n\n<!-- hidden -->\n  a \t b\n   <!--x-->\n- item\n"), "# Title\na b\n- item");
  std::string many;
  for (int i = 1; i <= 100; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string summary = summarize_design_md(many);
  EXPECT_TRUE(summary.ends_with("\nline 80")) << summary.substr(summary.size() - 20);
  // 4000 characters, not bytes: a line of 3000 ideographs and another one.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "设";
  const std::string cut = summarize_design_md(wide + "\n" + wide);
  // The input has 3000 + 1 + 3000 = 6001 characters. The cut keeps the first line, the line break
  // and 999 characters of the second. An ideograph takes three bytes in UTF-8, so a limit counted
  // in bytes would stop inside the first line.
  EXPECT_EQ(utf8_length(cut), 4000u);
  EXPECT_TRUE(is_valid_utf8(cut));
}

TEST_F(DesignContextTest, MinimalDesignMdWhenTheMatcherFindsNothing) {
  register_project("订单后台", "给门店用");
  const oj context = prepare_design_context("p1", {.page_type = "landing", .user_style_override = " 紧凑 "});

  // The parts are joined with single spaces and only the ends of the result are trimmed. The
  // override's own leading space therefore survives, which gives two spaces before 紧凑, while its
  // trailing space is gone. The content field checked further down is trimmed by itself.
  const std::string description = "订单后台 给门店用 landing  紧凑";
  EXPECT_EQ(qvtest::read_file(project_ / "DESIGN.md"),
            "# DESIGN.md\n"
            "\n"
            "## 设计来源\n"
            "- 平台在原型生成前根据项目描述和页面需求自动创建。\n"
            "- 推断 preset: `operational_compact`\n"
            "- 输入摘要: " + description + "\n"
            "\n"
            "## 基础风格\n"
            "- 使用清晰、克制、可执行的产品界面风格。\n"
            "- 优先使用项目内 design token，不直接散落硬编码样式。\n"
            "- 保持页面密度、间距、圆角和文字层级一致。\n");
  // ordered_json keeps an object as a sequence of pairs, so this comparison covers the order of
  // the keys as well as their values. Adding or moving a field in the service means changing this
  // literal.
  EXPECT_EQ(context["design_source"], (oj{{"design_md", "DESIGN.md"},
                                          {"design_md_exists", true},
                                          {"design_md_created", true},
                                          // "landing" is there, but the new DESIGN.md says 后台
                                          {"platform_preset", "operational_compact"},
                                          {"prototype_engine", "default"},
                                          {"page_type", "landing"}}));
  // No scope was passed, so the override counts for the current prototype only and asks for no
  // change to DESIGN.md.
  EXPECT_EQ(context["user_style_override"],
            (oj{{"content", "紧凑"}, {"scope", "current_prototype"}, {"requires_design_md_update", false}}));
  EXPECT_EQ(context["visual_contract"]["density"], "compact");
  EXPECT_TRUE(fs::is_directory(project_ / ".kelvory"));

  // Without any description the summary line says so.
  fs::remove(project_ / "DESIGN.md");
  // Name, description and request are all empty now, so nothing is left to join and the
  // placeholder is written. The earlier DESIGN.md had to be removed first, because an existing one
  // is kept and no new summary line would appear.
  register_project("", "");
  prepare_design_context("p1");
  EXPECT_NE(qvtest::read_file(project_ / "DESIGN.md").find("- 输入摘要: 未提供\n"), std::string::npos);
}

TEST_F(DesignContextTest, AnExistingDesignMdIsKeptAndTheMatcherNotAsked) {
  int asked = 0;
  // The hook counts its calls through a reference to the local counter, so a count of zero shows
  // that the matcher never got as far as asking. Its answer would only matter if it were called.
  make_process_object<DesignMatcherHooks>(DesignMatcherHooks{
      .ask_agent = [&asked](const auto&, const auto&, const auto&) {
        ++asked;
        return std::string("studio");
      }});
  qvtest::write_file(project_ / "DESIGN.md", "Vercel look\n#111111 #222222 #333333\nradius 10px\n");
  const oj context = prepare_design_context("p1", {.prototype_engine = "", .scope = "project"});
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(qvtest::read_file(project_ / "DESIGN.md"), "Vercel look\n#111111 #222222 #333333\nradius 10px\n");
  EXPECT_EQ(context["design_source"]["design_md_created"], false);
  // An empty engine name is stored as "default", the same value that results when the field is
  // left out.
  EXPECT_EQ(context["design_source"]["prototype_engine"], "default");
  EXPECT_EQ(context["design_md_summary"], "Vercel look\n#111111 #222222 #333333\nradius 10px");
  // Vercel is named in the file, so its white background stands and the three hex colours are not
  // used, while the radius line still replaces the radius of the set.
  EXPECT_EQ(context["visual_contract"]["background"], "#ffffff");
  EXPECT_EQ(context["visual_contract"]["radius"], "10px");
  // An empty request never asks for a DESIGN.md update, whatever the scope.
  EXPECT_EQ(context["user_style_override"],
            (oj{{"content", ""}, {"scope", "project"}, {"requires_design_md_update", false}}));
}

TEST_F(DesignContextTest, TheMatcherCopiesAReference) {
  const fs::path refs = resources_.path() / "design-references";
  // The library lies directly under the resource path here, whereas the matcher's own tests put it
  // in a resources folder below that path. Both layouts have to be found.
  qvtest::write_file(refs / "INDEX.json",
                     R"({"categories": [], "default_design": "studio", "files": ["studio"],
                         "file_descriptions": {"studio": "黑白极简"}})");
  qvtest::write_file(refs / "studio.md", "# Studio\nLinear-inspired, compact\n");
  std::string asked_with;
  // The hook keeps the user prompt so the test can see what the matcher was told, and answers with
  // a name from the index so that the reference gets copied.
  make_process_object<DesignMatcherHooks>(DesignMatcherHooks{
      .ask_agent = [&asked_with](const auto&, const auto&, const std::string& user_prompt) {
        asked_with = user_prompt;
        return std::string("studio");
      }});
  const oj context = prepare_design_context("p1", {.page_type = "列表页"});
  // The description passed on is the project name and the page type joined by one space. The empty
  // project description in between leaves no second space.
  EXPECT_NE(asked_with.find("订单后台 列表页"), std::string::npos) << asked_with;
  EXPECT_EQ(qvtest::read_file(project_ / "DESIGN.md"), "# Studio\nLinear-inspired, compact\n");
  // A copied reference counts as created, just like the minimal file that is written when nothing
  // matches.
  EXPECT_EQ(context["design_source"]["design_md_created"], true);
  // The linear style appears only in the copied reference, so this holds only if DESIGN.md is read
  // again after the matcher has run.
  EXPECT_EQ(context["visual_contract"]["design_style"], "linear");
}

TEST_F(DesignContextTest, SnapshotAndLatestFileHoldTheSameContext) {
  qvtest::write_file(project_ / "DESIGN.md", "plain\n");
  const oj context = prepare_design_context(
      "p1", {.page_type = "后台", .user_style_override = "紧凑 white", .prototype_engine = "claude", .scope = "project",
             .source_path = "docs/prototypes/index.html"});

  const std::string id = context["design_context_id"];
  EXPECT_TRUE(id.starts_with("dc_")) << id;
  EXPECT_EQ(id.size(), 3u + 15u);  // dc_YYYYmmdd_HHMMSS
  // The path is relative to the project folder. It exists only in the returned context, so a
  // caller that needs the snapshot's location has to take it from there.
  EXPECT_EQ(context["path"], ".kelvory/product/design-contexts/" + id + ".json");
  const oj latest = read_json(product() / "latest-design-context.json");
  EXPECT_EQ(read_json(project_ / context["path"].get<std::string>()), latest);

  std::vector<std::string> keys;
  for (const auto& [k, v] : latest.items()) keys.push_back(k);
  // The key order is part of the check, since the loop collects the names in file order. A new
  // field has to be added here at its exact position.
  EXPECT_EQ(keys, (std::vector<std::string>{"design_context_id", "project_id", "created_at", "source_path", "fallback",
                                            "design_source", "priority", "user_style_override", "design_md_summary",
                                            "visual_contract"}));
  EXPECT_EQ(latest["project_id"], "p1");
  EXPECT_EQ(latest["source_path"], "docs/prototypes/index.html");
  EXPECT_EQ(latest["fallback"], false);
  EXPECT_EQ(latest["priority"], (oj{"user_style_override", "DESIGN.md", "platform_preset"}));
  // The update flag is true only because the scope is "project" and the content is not empty. The
  // other tests cover each condition missing in turn.
  EXPECT_EQ(latest["user_style_override"],
            (oj{{"content", "紧凑 white"}, {"scope", "project"}, {"requires_design_md_update", true}}));
  EXPECT_EQ(latest["design_source"]["platform_preset"], "operational_compact");
  EXPECT_EQ(latest["design_source"]["prototype_engine"], "claude");
  EXPECT_EQ(latest["visual_contract"]["density"], "compact");
  EXPECT_EQ(latest["visual_contract"]["background"], "#ffffff");
  // The preset has no surface key, so this value can come only from the word white in the request,
  // which sets background and surface together.
  EXPECT_EQ(latest["visual_contract"]["surface"], "#ffffff");
  EXPECT_EQ(latest["design_md_summary"], "plain");
  EXPECT_FALSE(latest.contains("path"));
  // Non-ASCII kept, 2-space indentation.
  const std::string text = qvtest::read_file(product() / "latest-design-context.json");
  EXPECT_NE(text.find("\"content\": \"紧凑 white\""), std::string::npos);
  EXPECT_NE(text.find("\n  \"project_id\": \"p1\""), std::string::npos);

  // Another scope text is stored as the current prototype's.
  const oj other = prepare_design_context("p1", {.user_style_override = "x", .scope = "everything"});
  EXPECT_EQ(other["user_style_override"]["scope"], "current_prototype");
  // The second call replaces the latest file, so a reader of it sees the most recent request and
  // not the first one.
  EXPECT_EQ(read_json(product() / "latest-design-context.json")["user_style_override"]["content"], "x");
}

TEST_F(DesignContextTest, UnsafeInputIsRefused) {
  // The sibling folder really exists, so the refusal must come from comparing the paths and not
  // from a missing folder. A plain comparison of text prefixes would accept it, because
  // "proj-other" begins with "proj".
  fs::create_directories(root_.path() / "proj-other");
  const struct {
    std::string project_id, source_path, error;
  } cases[] = {
      {"nope", "", "项目不存在"},
      {"p1", "../proj-other/index.html", "非法路径"},  // a sibling whose name starts like the project's
      {"p1", "docs/../../x.html", "非法路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_path);
    try {
      prepare_design_context(c.project_id, {.source_path = c.source_path});
      // Reached only when the call returns normally. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "accepted";
    } catch (const DesignContextError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A refused call leaves no latest file, so the checks come before the context is stored.
  EXPECT_FALSE(fs::exists(product() / "latest-design-context.json"));
  EXPECT_THROW(get_project_root("nope"), DesignContextError);
  // The root is returned with links resolved, so it may differ in text from the registered path,
  // for example when the temporary folder is itself reached through a link.
  EXPECT_EQ(get_project_root("p1"), fs::canonical(project_));
}

TEST_F(DesignContextTest, DesignMdWithBadBytesOrLeadingOutIsReadSafely) {
  qvtest::write_file(project_ / "DESIGN.md", "bad \xFF\xFE bytes #abcdef\n");
  oj context = prepare_design_context("p1");
  // Each of the two invalid bytes becomes one U+FFFD, written EF BF BD in UTF-8. The rest of the
  // line stays usable, and its only hex colour still becomes the background.
  EXPECT_EQ(context["design_md_summary"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes #abcdef");
  EXPECT_EQ(context["visual_contract"]["background"], "#abcdef");

  // A DESIGN.md that is a link out of the project is not read.
  qvtest::write_file(root_.path() / "secret.md", "top secret #123456");
  fs::remove(project_ / "DESIGN.md");
  // The target lies beside the project folder, not in it. If the link were followed, its text
  // would show up in the summary.
  fs::create_symlink(root_.path() / "secret.md", project_ / "DESIGN.md");
  context = prepare_design_context("p1");
  EXPECT_EQ(context["design_md_summary"], "");
  // The link still occupies the name DESIGN.md, so the service does not report a new file as
  // created.
  EXPECT_EQ(context["design_source"]["design_md_created"], false);
}

TEST_F(DesignContextTest, ExportTimeContextFallsBackWithWarnings) {
  const std::string fallback_warning = "未找到原型生成前的 design-context，reference 使用导出时兜底上下文。";
  // The test walks through three states of the latest file in turn: absent, unreadable and valid.
  // The order matters, because the valid state is made by a normal prepare call that replaces the
  // broken file.
  ReferenceDesignContext none = prepare_reference_design_context("p1", "docs/a.html");
  EXPECT_EQ(none.warnings, (std::vector<std::string>{fallback_warning}));
  EXPECT_EQ(none.context["fallback"], true);
  EXPECT_EQ(none.context["source_path"], "docs/a.html");
  // The engine is "unknown" here rather than the "default" of a normal call, because no record
  // from the time of generation says which one was used.
  EXPECT_EQ(none.context["design_source"]["prototype_engine"], "unknown");
  EXPECT_EQ(none.context["design_source"]["design_md_created"], false);
  EXPECT_EQ(none.context["user_style_override"]["scope"], "current_prototype");
  EXPECT_FALSE(fs::exists(product() / "latest-design-context.json"));  // not kept
  EXPECT_FALSE(fs::exists(project_ / "DESIGN.md"));

  qvtest::write_file(product() / "latest-design-context.json", "{broken");
  ReferenceDesignContext broken = prepare_reference_design_context("p1");
  // The read failure is reported before the general fallback warning, and the comparison fixes
  // both the order and the number of warnings.
  EXPECT_EQ(broken.warnings,
            (std::vector<std::string>{"latest-design-context.json 读取失败，已创建导出兜底设计上下文。", fallback_warning}));

  const oj prepared = prepare_design_context("p1", {.source_path = "docs/old.html"});
  ReferenceDesignContext latest = prepare_reference_design_context("p1", "docs/new.html");
  EXPECT_TRUE(latest.warnings.empty());
  oj expected = prepared;
  // The stored file has no path field, so it is taken out of the returned context before
  // comparing. Everything but the source path must then match what was prepared earlier.
  expected.erase("path");
  expected["source_path"] = "docs/new.html";
  EXPECT_EQ(latest.context, expected);
  // Without a source path the stored one comes back. This also shows that docs/new.html changed
  // only the returned copy and was not written to the latest file.
  EXPECT_EQ(prepare_reference_design_context("p1").context["source_path"], "docs/old.html");
  EXPECT_THROW(prepare_reference_design_context("nope"), DesignContextError);
}

}  // namespace
}  // namespace quorvanel
