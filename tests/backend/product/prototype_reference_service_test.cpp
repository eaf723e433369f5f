// Prototype reference packages of a registered project in a real folder: slugs, the HTML and
// Markdown readings, refused sources, the package files and manifest, and the screenshot
// script run for real with node (tests/fixtures/prototype_reference stands in for the
// front end's script: it succeeds, fails, prints odd output or hangs with a child).
#include "backend/product/prototype_reference_service.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/product/design_context_service.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/process_object.h"
#include "tests/support/fake_agent.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Expected when no design context was prepared before the export and a fallback is used in its
// place.
const char* const kFallbackWarning = "未找到原型生成前的 design-context，reference 使用导出时兜底上下文。";
// Just the start of the warning; the names of the undetected variables follow it, separated by
// commas.
const char* const kTokenWarning =
    "design-context 中的部分 token 未在原型中检测到，reference 以截图和实际提取 token 为准: ";

// Gives a test a project registered as p1, a fixture folder in place of the real resources, and a
// fake screenshot script steered by QV_FAKE_SHOT. Results are judged by the returned JSON and the
// files in the package folder, while record() shows how the script was started.
class PrototypeReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    // The export finds its project by id, so p1 has to be registered before a test can use it.
    project_data::save_projects(oj{{"p1", {{"name", "Shop"}, {"path", project_.string()}, {"description", ""}}}});
  }
  fs::path references() const { return project_ / ".kelvory" / "product" / "prototype-reference"; }
  fs::path package(const std::string& slug = "index") const { return references() / slug; }
  oj manifest(const std::string& slug = "index") const {
    return oj::parse(qvtest::read_file(package(slug) / "manifest.json"));
  }
  oj record() const { return oj::parse(qvtest::read_file(record_file_)); }
  void write_prototype(const std::string& rel, const std::string& text) const { qvtest::write_file(project_ / rel, text); }
  // Turns the outcome into one comparable text: the error's message, or "accepted" when nothing
  // was thrown. An exception of another type passes through and fails the test.
  std::string refused(std::string_view source) const {
    try {
      export_reference_package("p1", source);
    } catch (const PrototypeReferenceError& e) {
      return e.what();
    }
    return "accepted";
  }

  // Declared first because the paths below are built from it; it is therefore also destroyed last,
  // after the environment guards.
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "proj";
  fs::path record_file_ = root_.path() / "shot-record.json";
  qvtest::EnvGuard resources_env_{"KELVORY_RESOURCES_PATH", (qvtest::fixtures_dir() / "prototype_reference").string()};
  qvtest::EnvGuard record_env_{"QV_FAKE_SHOT_RECORD", record_file_.string()};
  qvtest::EnvGuard mode_env_{"QV_FAKE_SHOT", "ok"};
};

// Holds the edge cases the reading test counts on: a blank title before the real one, an h4, a
// button whose label sits in a span, a link without href, an input whose type has no value, and
// text repeated in another case. The package test compares whole files made from this page, so an
// edit here changes those expected texts too.
const char* const kPage = R"(<!doctype html>
<html><head><title> </title><title>Shop &amp; Go</title>
<style>.x { color: var(--ds-bg-primary); }</style>
<script>var hidden = "script text";</script></head>
<body>
<noscript>enable scripts</noscript>
<h1>Orders</h1><h2>  Recent   orders </h2><h4>Too deep</h4>
<button>Save</button>
<button><span>Nested label</span></button>
<a href="/home">Home</a><a>No href</a>
<form action="/search"><input name="q" placeholder="Search"><input type aria-label="Code"></form>
<form method="post"><input type="email"></form>
<p>orders</p><p>ORDERS</p><div>Empty list: 暂无数据</div>
</body></html>)";

TEST(PrototypeReferenceParse, Slugs) {
  // The last extension goes whatever its case, letters are lowered, a run of other characters
  // becomes one hyphen, and hyphens at the ends are cut: "My Page (v2).HTML" gives my-page-v2.
  // Chinese characters stay but ÄÖ do not, and a name with nothing left becomes "prototype".
  const struct {
    std::string name, slug;
  } cases[] = {
      {"index.html", "index"},   {"My Page (v2).HTML", "my-page-v2"}, {"订单 列表.md", "订单-列表"},
      {"--a__b--.htm", "a__b"},  {"a.b.html", "a-b"},                 {"***.html", "prototype"},
      {"ÄÖ.md", "prototype"},    {"Hello_World-1.markdown", "hello_world-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(prototype_slug(c.name), c.slug) << c.name;
}

TEST(PrototypeReferenceParse, HtmlReadAsTokens) {
  const PrototypePage page = parse_prototype_html(kPage, "index");
  // The first title holds just a space, so the second one counts, with its entity decoded.
  EXPECT_EQ(page.title, "Shop & Go");
  // The h1 and h2 count; the h4 does not, though its text still appears among the visible texts.
  ASSERT_EQ(page.headings.size(), 2u);
  EXPECT_EQ(page.headings[0].level, "h1");
  EXPECT_EQ(page.headings[1].text, "Recent orders");
  EXPECT_EQ(page.buttons, (std::vector<std::string>{"Save"}));  // the span's label is the span's
  ASSERT_EQ(page.links.size(), 2u);
  EXPECT_EQ(page.links[0].href, "/home");
  EXPECT_EQ(page.links[1].text, "No href");
  EXPECT_EQ(page.links[1].href, "");
  ASSERT_EQ(page.inputs.size(), 3u);
  EXPECT_EQ(page.inputs[0].type, "text");  // absent: text
  EXPECT_EQ(page.inputs[0].placeholder, "Search");
  EXPECT_EQ(page.inputs[1].type, "");  // present without a value: empty
  EXPECT_EQ(page.inputs[1].aria_label, "Code");
  EXPECT_EQ(page.inputs[2].type, "email");
  ASSERT_EQ(page.forms.size(), 2u);
  EXPECT_EQ(page.forms[0].action, "/search");
  EXPECT_EQ(page.forms[0].method, "get");
  EXPECT_EQ(page.forms[1].method, "post");
  // Texts come in page order, title first, with inner spaces collapsed. Repeats are dropped
  // without regard to case, so "orders" and "ORDERS" vanish behind "Orders". The contents of
  // style, script and noscript are left out.
  EXPECT_EQ(page.visible_text, (std::vector<std::string>{"Shop & Go", "Orders", "Recent orders", "Too deep", "Save",
                                                         "Nested label", "Home", "No href", "Empty list: 暂无数据"}));

  // 41 texts meet a limit of 30: the title takes one place, which leaves 29 for "text 0" to "text
  // 28".
  std::string many = "<title>T</title>";
  for (int i = 0; i < 40; ++i) many += "<p>text " + std::to_string(i) + "</p>";
  const PrototypePage long_page = parse_prototype_html(many, "x");
  ASSERT_EQ(long_page.visible_text.size(), 30u);
  EXPECT_EQ(long_page.visible_text.back(), "text 28");
  EXPECT_EQ(parse_prototype_html("<p>no title</p>", "fallback").title, "fallback");
  // Deep nesting is walked without recursion.
  std::string deep(25000, ' ');
  // Fills slots of 5 characters with "<div>", which makes 25000 / 5 = 5000 open elements, one
  // inside the other and none closed.
  for (size_t i = 0; i + 5 <= deep.size(); i += 5) deep.replace(i, 5, "<div>");
  EXPECT_EQ(parse_prototype_html(deep + "deep", "x").visible_text, (std::vector<std::string>{"deep"}));
}

TEST(PrototypeReferenceParse, MarkdownAndDesignVariables) {
  const PrototypePage page =
      parse_prototype_markdown("intro line\n  # Title  \n## Sub\n#### Too deep\n#NoSpace\n\n### Third\nintro line\n", "doc");
  EXPECT_EQ(page.title, "Title");
  // Title, Sub and Third. Four marks are too deep and a mark without a space after it makes no
  // heading, but both lines still count as visible text.
  ASSERT_EQ(page.headings.size(), 3u);
  EXPECT_EQ(page.headings[2].level, "h3");
  EXPECT_EQ(page.headings[2].text, "Third");
  // Seven of the eight lines: the blank one is skipped and "intro line" counts twice, unlike in
  // the HTML reading.
  EXPECT_EQ(page.visible_text.size(), 7u);  // duplicates kept
  EXPECT_EQ(parse_prototype_markdown("no heading", "doc").title, "doc");

  // The result is sorted and without repeats. The dashes must follow the bracket directly and have
  // a name right after them, so the last three forms are ignored.
  EXPECT_EQ(prototype_design_variables("a: var(--b-2); c: var(--a_x) var(--b-2) var(-- x) var(--) var( --y)"),
            (std::vector<std::string>{"--a_x", "--b-2"}));
}

TEST_F(PrototypeReferenceTest, RefusedSources) {
  // The file in the sibling folder really exists, so the refusals below come from the path check
  // and not from a missing file.
  fs::create_directories(root_.path() / "proj-old" / "docs");
  qvtest::write_file(root_.path() / "proj-old" / "docs" / "index.html", "<p>x</p>");
  fs::create_symlink(root_.path() / "proj-old" / "docs", project_ / "linked");
  write_prototype("docs/notes.txt", "text");
  // The folder "docs" has no accepted extension, yet the answer is that the file does not exist,
  // so existence is tested before the file type.
  const struct {
    std::string source, error;
  } cases[] = {
      {"../proj-old/docs/index.html", "非法路径"},  // a sibling whose name starts like the project's
      {"docs/../../proj-old/docs/index.html", "非法路径"},
      {"linked/index.html", "非法路径"},  // a link out of the project
      {"docs/notes.txt", "仅支持 HTML / Markdown 原型导出 reference 包"},
      {"docs/missing.html", "原型文件不存在"},
      {"docs", "原型文件不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.source), c.error) << c.source;
  try {
    // docs/index.html does not exist either; getting the project error shows that the id is looked
    // up first.
    export_reference_package("nope", "docs/index.html");
    ADD_FAILURE() << "accepted";
  } catch (const PrototypeReferenceError& e) {
    EXPECT_EQ(std::string(e.what()), "项目不存在");
  }
  EXPECT_FALSE(fs::exists(references()));
}

TEST_F(PrototypeReferenceTest, HtmlGetsThePackageFilesAndScreenshots) {
  write_prototype("docs/prototypes/index.html", kPage);
  // Stands for a package left by an earlier export, which the default force has to remove.
  fs::create_directories(package("old-page"));
  // The spaces around the source and its leading slash are dropped, so it is read relative to the
  // project; the manifest below holds docs/prototypes/index.html.
  const oj result = export_reference_package("p1", "  /docs/prototypes/index.html ");

  const std::string ref = ".kelvory/product/prototype-reference/index";
  // No design context was prepared, hence the first warning. The page uses --ds-bg-primary, so the
  // second one names just the two variables that the page lacks.
  EXPECT_EQ(result, (oj{{"success", true},
                        {"reference_path", ref},
                        {"files",
                         {ref + "/screenshot.png", ref + "/screenshots/01-main.png", ref + "/screenshots/02-hover.png",
                          ref + "/page.spec.md", ref + "/interaction.spec.md", ref + "/state.spec.md",
                          ref + "/design-tokens.md", ref + "/design-context.json", ref + "/manifest.json"}},
                        {"warnings",
                         {kFallbackWarning, std::string(kTokenWarning) + "--ds-radius-md, --ds-text-primary"}}}));
  EXPECT_FALSE(fs::exists(package("old-page")));  // force empties the whole folder
  for (const auto& f : result["files"]) EXPECT_TRUE(fs::is_regular_file(project_ / f.get<std::string>())) << f;
  // The primary screenshot is the same image as the main one, byte for byte.
  EXPECT_EQ(qvtest::read_file(package() / "screenshot.png"), qvtest::read_file(package() / "screenshots/01-main.png"));

  // The script got the source, the package folder and --multi, in the frontend folder.
  const oj started = record();
  // The script gets absolute paths with links resolved; using canonical here keeps the comparison
  // right where the temporary folder itself lies behind a link.
  EXPECT_EQ(started["argv"], (oj{fs::canonical(project_ / "docs/prototypes/index.html").string(),
                                 fs::canonical(package()).string(), "--multi"}));
  EXPECT_EQ(started["cwd"], (qvtest::fixtures_dir() / "prototype_reference" / "frontend").string());

  const oj m = manifest();
  // Collected in the order of the file, which ordered_json keeps when it parses, so the check
  // fixes the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"page_id", "title", "version", "current", "updated_at", "source_path",
                                            "prototype_engine", "design_context", "design_source", "design_override",
                                            "primary_screenshot", "screenshots", "files", "warnings"}));
  EXPECT_EQ(m["page_id"], "index");
  EXPECT_EQ(m["title"], "Shop & Go");
  EXPECT_EQ(m["version"], "v1");
  EXPECT_EQ(m["source_path"], "docs/prototypes/index.html");
  EXPECT_EQ(m["prototype_engine"], "unknown");
  EXPECT_EQ(m["design_source"], "");
  EXPECT_EQ(m["design_override"], (oj{{"content", ""}, {"scope", "current_prototype"}, {"requires_design_md_update", false}}));
  EXPECT_EQ(m["primary_screenshot"], "screenshot.png");
  EXPECT_EQ(m["screenshots"],
            (oj{{{"file", "screenshots/01-main.png"}, {"state", "main"}, {"description", "默认主页面"}, {"trigger", "initial_load"}},
                {{"file", "screenshots/02-hover.png"}, {"state", "state"}, {"description", "悬停"}, {"trigger", "hover"}}}));
  // One fewer than the nine paths in the result, whose last is the manifest itself.
  EXPECT_EQ(m["files"].size(), 8u);
  EXPECT_EQ(m["warnings"], result["warnings"]);
  EXPECT_EQ(oj::parse(qvtest::read_file(package() / "design-context.json"))["fallback"], true);

  EXPECT_EQ(qvtest::read_file(package() / "page.spec.md"),
            "# 页面说明\n\n## 页面目标\n- 根据 `docs/prototypes/index.html` 导出的原型页面，还原该页面的视觉和结构。\n"
            "\n## 页面结构\n- h1: Orders\n- h2: Recent orders\n"
            "\n## 主要文案\n- Shop & Go\n- Orders\n- Recent orders\n- Too deep\n- Save\n- Nested label\n- Home\n"
            "- No href\n- Empty list: 暂无数据\n"
            "\n## 还原约束\n- 以截图作为视觉目标。\n- 不复制原型 HTML 的 DOM 结构。\n");
  // Missing attributes print as 未声明, but a type that is present without a value stays empty. The
  // second input has no placeholder, so its aria-label "Code" takes that place.
  EXPECT_EQ(qvtest::read_file(package() / "interaction.spec.md"),
            "# 交互说明\n\n## 按钮\n- `Save`: 点击后按原型语义实现对应动作。\n"
            "\n## 链接\n- `Home` -> `/home`\n- `No href` -> `未声明`\n"
            "\n## 表单字段\n- type=text, name=q, placeholder=Search\n- type=, name=未声明, placeholder=Code\n"
            "- type=email, name=未声明, placeholder=未声明\n"
            "\n## 表单\n- method=get, action=/search\n- method=post, action=未声明\n");
  EXPECT_EQ(qvtest::read_file(package() / "state.spec.md"),
            "# 状态说明\n\n- 默认态\n- 空态\n\n说明：只保留对代码还原有价值的状态；其他微交互以截图和交互说明为准。\n");
  EXPECT_EQ(qvtest::read_file(package() / "design-tokens.md"),
            "# 本页设计变量\n\n- `--ds-bg-primary`\n\n约束：只使用本页实际需要的 token，不把整套设计系统塞进上下文。\n");

  // Without force other packages stay.
  write_prototype("docs/other.htm", "<h1>x</h1>");
  // Passing false turns force off. The other file name gives another slug, so the two packages lie
  // side by side.
  export_reference_package("p1", "docs/other.htm", false);
  EXPECT_TRUE(fs::exists(package("index") / "manifest.json"));
  EXPECT_TRUE(fs::exists(package("other") / "manifest.json"));
}

TEST_F(PrototypeReferenceTest, MarkdownGetsNoScreenshots) {
  // The space in the name becomes a hyphen in the slug, and the word "loading" in the text is what
  // yields the loading state checked below.
  write_prototype("docs/Flow Spec.md", "# 下单流程\n## 步骤\n点击 loading 按钮\n");
  const oj result = export_reference_package("p1", "docs/Flow Spec.md");
  const std::string ref = ".kelvory/product/prototype-reference/flow-spec";
  // screenshot-error.txt takes the place of the images; a source that cannot be photographed still
  // gets its full set of specs.
  EXPECT_EQ(result["files"], (oj{ref + "/page.spec.md", ref + "/interaction.spec.md", ref + "/state.spec.md",
                                 ref + "/design-tokens.md", ref + "/design-context.json", ref + "/screenshot-error.txt",
                                 ref + "/manifest.json"}));
  EXPECT_FALSE(fs::exists(record_file_));  // the script never ran
  EXPECT_FALSE(fs::exists(package("flow-spec") / "screenshot.png"));
  EXPECT_EQ(qvtest::read_file(package("flow-spec") / "screenshot-error.txt"), "非 HTML 原型暂不截图，仅导出 spec。");
  const oj m = manifest("flow-spec");
  EXPECT_EQ(m["title"], "下单流程");
  EXPECT_EQ(m["primary_screenshot"], "");
  EXPECT_EQ(m["screenshots"], oj::array());
  EXPECT_EQ(m["warnings"].back(), "非 HTML 原型暂不截图，仅导出 spec。");
  EXPECT_NE(qvtest::read_file(package("flow-spec") / "page.spec.md").find("- h1: 下单流程\n- h2: 步骤\n"), std::string::npos);
  EXPECT_NE(qvtest::read_file(package("flow-spec") / "state.spec.md").find("- 加载态\n"), std::string::npos);
  EXPECT_NE(qvtest::read_file(package("flow-spec") / "design-tokens.md").find("- 未在原型文件中检测到 CSS token。\n"),
            std::string::npos);
}

TEST_F(PrototypeReferenceTest, ScreenshotFailuresBecomeWarnings) {
  write_prototype("docs/index.html", "<title>T</title><p>x</p>");
  // Both stay empty: one serves as a PATH without node, the other as a resources folder without
  // the script.
  qvtest::TempDir empty_bin, no_script;
  const struct {
    std::string name, mode;
    // Left unset, the value from the environment or the fixture stays in force.
    std::optional<std::string> path_value, resources;
    std::string error;  // "" when the screenshots succeed
    oj screenshots = nullptr;
  } cases[] = {
      {"non-zero exit: trimmed stderr", "fail", {}, {}, "browser crashed"},
      {"no main screenshot", "no_main", {}, {}, "主截图未生成。"},
      {"a log line with a brace: the single main entry",
       "brace_before",
       {},
       {},
       "",
       {{{"file", "screenshots/01-main.png"}, {"state", "main"}, {"description", "默认主页面"}, {"trigger", "initial_load"}}}},
      {"megabytes of output before the list",
       "flood",
       {},
       {},
       "",
       {{{"file", "screenshots/01-main.png"}, {"state", "flooded"}, {"description", ""}, {"trigger", ""}}}},
      {"no script", "ok", {}, no_script.path().string(), "截图脚本不存在: "},
      {"no node", "ok", empty_bin.path().string(), {}, "未找到 node，无法执行 Playwright 截图。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::EnvGuard mode("QV_FAKE_SHOT", c.mode);
    // Optional, so a variable is replaced just where the case asks for it. The guards are declared
    // outside the if statements because they have to outlive them and cover the export below.
    std::optional<qvtest::EnvGuard> path, resources;
    if (c.path_value) path.emplace("PATH", *c.path_value);
    if (c.resources) resources.emplace("KELVORY_RESOURCES_PATH", *c.resources);
    // The cases share one source and so one package folder. Force empties it first, so an error
    // file found afterwards comes from this round and not from the case before.
    const oj result = export_reference_package("p1", "docs/index.html");
    const oj m = manifest();
    if (c.error.empty()) {
      EXPECT_EQ(m["screenshots"], c.screenshots);
      EXPECT_EQ(m["primary_screenshot"], "screenshot.png");
      continue;
    }
    const std::string error = result["warnings"].back();
    // Compared as a prefix, because the message about the missing script goes on after the colon
    // with text that the case does not fix.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The reason is kept in two places that must agree: the last warning and the error file.
    EXPECT_EQ(qvtest::read_file(package() / "screenshot-error.txt"), error);
    EXPECT_EQ(m["primary_screenshot"], "");
    EXPECT_EQ(m["screenshots"], oj::array());
    EXPECT_EQ(m["files"].back(), "screenshot-error.txt");
  }
}

TEST_F(PrototypeReferenceTest, AHangingScriptIsKilledWithItsChild) {
  // Has to be set before the export uses it. 1.5 s until the timeout and 0.5 s of grace come to
  // about 2 s, well below the 10 s allowed for the whole export.
  make_process_object<PrototypeReferenceOptions>(
      PrototypeReferenceOptions{.screenshot_timeout = 1500ms, .kill_grace = 500ms});
  qvtest::EnvGuard mode("QV_FAKE_SHOT", "hang");
  write_prototype("docs/index.html", "<title>T</title>");
  const auto started = std::chrono::steady_clock::now();
  const oj result = export_reference_package("p1", "docs/index.html");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(result["warnings"].back(), "Playwright 截图超时。");
  EXPECT_EQ(qvtest::read_file(package() / "screenshot-error.txt"), "Playwright 截图超时。");
  // The fake script records its child's pid. A positive value is required before the check, since
  // 0 and negative numbers can stand for process groups rather than one process.
  const int child = record()["child_pid"];
  ASSERT_GT(child, 0);
  // Up to a second is allowed, because a killed process need not vanish at once.
  EXPECT_TRUE(qvtest::process_gone_within(child, 1000ms)) << "the script's child outlived it";
}

TEST_F(PrototypeReferenceTest, ContractVariablesCheckedAgainstThePage) {
  // A context whose contract holds no variables (every value concrete) gives no warning.
  qvtest::write_file(project_ / "DESIGN.md", "Vercel\n");
  // Has to run before the export, which then finds this context and gives no fallback warning.
  prepare_design_context("p1", {.prototype_engine = "claude"});
  // The page uses --other, which the contract does not name, and still no warning follows: the
  // check goes from the contract's variables to the page, not the other way.
  write_prototype("docs/index.html", "<title>T</title><p style='color: var(--other)'>x</p>");
  qvtest::EnvGuard mode("QV_FAKE_SHOT", "ok");
  const oj result = export_reference_package("p1", "docs/index.html");
  EXPECT_EQ(result["warnings"], oj::array());
  const oj m = manifest();
  // Taken over from the prepared context; with the fallback context the package test finds
  // "unknown" and an empty design source instead.
  EXPECT_EQ(m["prototype_engine"], "claude");
  EXPECT_EQ(m["design_source"], "DESIGN.md");
  const oj context = oj::parse(qvtest::read_file(package() / "design-context.json"));
  EXPECT_EQ(context["source_path"], "docs/index.html");
  EXPECT_EQ(context["fallback"], false);
}

}  // namespace
}  // namespace quorvanel
