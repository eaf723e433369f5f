// Typed request bodies: req.json_as<T>() and the validation answer of each kind of fault
// (missing fields, wrong types, bad JSON, nested records and lists), then over a socket.
#include "backend/http/json_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"

namespace quorvanel::http {
namespace {

// Typed bodies are checked at two levels: most tests call json_as<T>() on a request built by hand,
// and the last one sends the same kinds of body through a server. A record's read() names its
// fields to a JsonReader one by one, and a nested record or list element has its own read() run in
// turn. Faults are gathered over the whole body and leave as one HttpError with status 422.
// Expected details are compared as exact text, so key order, message wording and fault order all
// count.
struct Owner {
  std::string name;
  std::optional<int> age;
  void read(JsonReader& r) {
    r.required("name", name);
    // An absent age stays empty rather than becoming 0, and 1.5 or "9" is a fault, not an empty
    // value.
    r.optional("age", age);
  }
};

// Holds one field for each kind of value the tests read. The member initialisers are the defaults
// that absent optional keys leave in place, so changing one changes what ReadsEveryFieldKind
// expects.
struct Widget {
  std::string name;
  int count = 1;
  bool active = false;
  double weight = 0;
  // The std::optional makes null acceptable here, while null for the plain string name is a
  // string_type fault.
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Owner owner;
  std::vector<Owner> helpers;
  // A raw JSON value is taken in whatever shape it comes, and stays null when the key is absent.
  nlohmann::json extra;
  std::string mode = "fast";
  // The order of these calls is the order of the faults in the answer. For {"count": "x", "owner":
  // {"age": 1.5}} that gives name, count, owner.name, owner.age, whatever order the keys have in
  // the body.
  void read(JsonReader& r) {
    r.required("name", name);
    r.optional("count", count);
    r.optional("active", active);
    r.optional("weight", weight);
    r.optional("note", note);
    r.optional("tags", tags);
    r.required("owner", owner);
    r.optional("helpers", helpers);
    r.optional("extra", extra);
    r.optional("mode", mode);
    // A rule of the record's own has to come after mode is read, as it looks at the stored value.
    // An absent mode passes because the default is "fast"; "odd" is reported under the given type
    // and message, with "odd" as the input.
    if (mode != "fast" && mode != "slow") r.invalid("mode", "enum", "Input should be 'fast' or 'slow'");
  }
};

// No Content-Type header is set, so these tests rely on json_as() reading the body without one.
Request with_body(std::string body) {
  Request req;
  req.method = "POST";
  req.body = std::move(body);
  return req;
}

// The detail of the 422 that reading `body` as a Widget answers ("" when it fits).
std::string faults_of(const std::string& body) {
  try {
    // The record is dropped, as only the throw matters here.
    with_body(body).json_as<Widget>();
    return "";
  } catch (const HttpError& e) {
    // A fatal ASSERT_EQ would not compile here, since it needs a function that returns void.
    EXPECT_EQ(e.status(), 422);
    return e.detail_json();
  }
}

TEST(JsonAsTest, ReadsEveryFieldKind) {
  // Besides the known fields this body has an unknown key, which must not count as a fault, and
  // writes the floating-point weight as the integer 2.
  auto w = with_body(R"({"name": "w1", "count": 3, "active": true, "weight": 2, "note": null,
                         "tags": ["a", "b"], "owner": {"name": "ann", "age": 40},
                         "helpers": [{"name": "bob"}], "extra": {"k": [1]}, "mode": "slow",
                         "unknown": "ignored"})")
               .json_as<Widget>();
  EXPECT_EQ(w.name, "w1");
  EXPECT_EQ(w.count, 3);
  EXPECT_TRUE(w.active);
  EXPECT_EQ(w.weight, 2.0);
  // An explicit null ends up the same as an absent note.
  EXPECT_FALSE(w.note);
  EXPECT_EQ(w.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.owner.name, "ann");
  EXPECT_EQ(w.owner.age, 40);
  ASSERT_EQ(w.helpers.size(), 1u);
  EXPECT_EQ(w.helpers[0].name, "bob");
  EXPECT_FALSE(w.helpers[0].age);
  EXPECT_EQ(w.extra, nlohmann::json::parse(R"({"k": [1]})"));
  EXPECT_EQ(w.mode, "slow");

  // Optional fields keep their defaults when absent; 3.0 is a whole number.
  auto d = with_body(R"({"name": "w2", "owner": {"name": "x"}, "count": 3.0})").json_as<Widget>();
  // A number written as 3.0 fits an int because nothing is lost; 2.5 is refused as int_from_float
  // in the table below.
  EXPECT_EQ(d.count, 3);
  EXPECT_FALSE(d.active);
  EXPECT_EQ(d.mode, "fast");
  EXPECT_TRUE(d.tags.empty());
  EXPECT_TRUE(d.extra.is_null());
}

TEST(JsonAsTest, FaultsTable) {
  // The detail is the serialised fault list, with "" standing for a body that fits.
  struct Case {
    const char* name;
    const char* body;
    const char* detail;
  };
  // Each loc starts at "body" and goes down by field name or zero-based list index, so the second
  // helper's name is ["body","helpers",1,"name"]. The input is the offending value, or the
  // enclosing object when a field is missing. 3000000000 is a whole number but exceeds the
  // 2147483647 a 32-bit int can hold, hence int_type. For bad JSON the loc holds an offset
  // instead: the text ends after 9 characters, so it says 9 while the parser's message counts from
  // one and says column 10.
  const Case cases[] = {
      {"missing field", R"({"owner": {"name": "x"}})",
       R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":{"owner":{"name":"x"}}}])"},
      {"missing nested field", R"({"name": "w", "owner": {}})",
       R"([{"type":"missing","loc":["body","owner","name"],"msg":"Field required","input":{}}])"},
      {"wrong string type", R"({"name": 5, "owner": {"name": "x"}})",
       R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":5}])"},
      {"null for a plain field", R"({"name": null, "owner": {"name": "x"}})",
       R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":null}])"},
      {"string for an integer", R"({"name": "w", "count": "3", "owner": {"name": "x"}})",
       R"([{"type":"int_type","loc":["body","count"],"msg":"Input should be a valid integer","input":"3"}])"},
      {"fraction for an integer", R"({"name": "w", "count": 2.5, "owner": {"name": "x"}})",
       R"([{"type":"int_from_float","loc":["body","count"],"msg":"Input should be a valid integer, got a number with a fractional part","input":2.5}])"},
      {"integer out of range", R"({"name": "w", "count": 3000000000, "owner": {"name": "x"}})",
       R"([{"type":"int_type","loc":["body","count"],"msg":"Input should be a valid integer","input":3000000000}])"},
      {"bool from a number", R"({"name": "w", "active": 1, "owner": {"name": "x"}})",
       R"([{"type":"bool_type","loc":["body","active"],"msg":"Input should be a valid boolean","input":1}])"},
      {"number from a bool", R"({"name": "w", "weight": true, "owner": {"name": "x"}})",
       R"([{"type":"float_type","loc":["body","weight"],"msg":"Input should be a valid number","input":true}])"},
      {"list element", R"({"name": "w", "tags": ["a", 7], "owner": {"name": "x"}})",
       R"([{"type":"string_type","loc":["body","tags",1],"msg":"Input should be a valid string","input":7}])"},
      {"not a list", R"({"name": "w", "tags": "a", "owner": {"name": "x"}})",
       R"([{"type":"list_type","loc":["body","tags"],"msg":"Input should be a valid list","input":"a"}])"},
      {"record in a list", R"({"name": "w", "owner": {"name": "x"}, "helpers": [{"name": "a"}, {"age": "9"}]})",
       R"([{"type":"missing","loc":["body","helpers",1,"name"],"msg":"Field required","input":{"age":"9"}},)"
       R"({"type":"int_type","loc":["body","helpers",1,"age"],"msg":"Input should be a valid integer","input":"9"}])"},
      {"nested record not an object", R"({"name": "w", "owner": "ann"})",
       R"([{"type":"model_attributes_type","loc":["body","owner"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"ann"}])"},
      {"body not an object", R"([1, 2])",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1,2]}])"},
      {"own rule", R"({"name": "w", "owner": {"name": "x"}, "mode": "odd"})",
       R"([{"type":"enum","loc":["body","mode"],"msg":"Input should be 'fast' or 'slow'","input":"odd"}])"},
      {"every fault, in reading order", R"({"count": "x", "owner": {"age": 1.5}})",
       R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":{"count":"x","owner":{"age":1.5}}},)"
       R"({"type":"int_type","loc":["body","count"],"msg":"Input should be a valid integer","input":"x"},)"
       R"({"type":"missing","loc":["body","owner","name"],"msg":"Field required","input":{"age":1.5}},)"
       R"({"type":"int_from_float","loc":["body","owner","age"],"msg":"Input should be a valid integer, got a number with a fractional part","input":1.5}])"},
      {"empty body", "", R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])"},
      {"bad JSON", R"({"name": )",
       R"([{"type":"json_invalid","loc":["body",9],"msg":"JSON decode error","input":{},)"
       R"("ctx":{"error":"parse error at line 1, column 10: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"}}])"},
      {"fits", R"({"name": "w", "owner": {"name": "x"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(faults_of(c.body), c.detail);
  }
}

TEST(JsonAsTest, BodyThatIsAListOfRecords) {
  // The target type may be a list itself; its elements are then read through Owner::read() with no
  // enclosing record.
  auto owners = with_body(R"([{"name": "a"}, {"name": "b", "age": 2}])").json_as<std::vector<Owner>>();
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[1].age, 2);
  try {
    // A lone object is not wrapped into a list of one; the fault sits at the body itself, so its
    // loc has no field name.
    with_body(R"({"name": "a"})").json_as<std::vector<Owner>>();
    FAIL() << "an object is no list";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.detail_json(),
              R"([{"type":"list_type","loc":["body"],"msg":"Input should be a valid list","input":{"name":"a"}}])");
  }
}

TEST(JsonAsTest, AnswersThroughTheServerAndItsMiddleware) {
  App app;
  // The header can only be set if next() returns a response. Seeing x-seen as 422 therefore shows
  // that the handler's exception was turned into a response before it reached the middleware.
  app.add_middleware([](Request& req, Next next) -> Task<Response> {
    Response res = co_await next(req);
    res.headers.set("x-seen", std::to_string(res.status));
    co_return res;
  });
  app.routes().post("/widgets", [](Request& req) {
    // On a faulty body this throws, so the handler needs no check of its own and the response
    // below is not built.
    auto w = req.json_as<Widget>();
    return Response::json({{"name", w.name}, {"owner", w.owner.name}});
  });
  // The coroutine handler throws inside its task rather than in a plain call, and has to give the
  // same answer as the handler above.
  app.routes().post("/async", [](Request& req) -> Task<Response> {
    auto w = req.json_as<Widget>();
    co_return Response::json({{"name", w.name}});
  });
  qvtest::AppServer server(app);

  for (const char* path : {"/widgets", "/async"}) {
    SCOPED_TRACE(path);
    // One body with two faults, a missing name and an owner without one, shows that the list
    // reaches the client whole.
    auto bad = qvtest::http_request(server.port(), "POST", path, {{"Content-Type", "application/json"}},
                                    R"({"owner": {}})");
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(bad.header("content-type"), "application/json");
    EXPECT_EQ(bad.header("x-seen"), "422");
    // On the wire the fault list is wrapped in an object under "detail", unlike the bare list that
    // detail_json() returns.
    EXPECT_EQ(bad.body,
              R"({"detail":[{"type":"missing","loc":["body","name"],"msg":"Field required","input":{"owner":{}}},)"
              R"({"type":"missing","loc":["body","owner","name"],"msg":"Field required","input":{}}]})");
  }
  // Sent without a Content-Type, and still read as JSON.
  auto ok = qvtest::http_request(server.port(), "POST", "/widgets", {}, R"({"name": "组件", "owner": {"name": "x"}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"name":"组件","owner":"x"})");
}

}  // namespace
}  // namespace quorvanel::http
