// The preview pages over a real server and real project, plan and resource folders: which
// answer each file type gets, revalidation of raw answers, the attachment channel search,
// the plan and help-document folders, the refusals (unknown project, missing file, names that
// climb out), and the text of the generated pages (document text that can't end its script
// element, the code page's rows). Then the pages in headless Chromium: the Markdown page draws
// its Mermaid diagram and drops what the sanitiser forbids, the code, spreadsheet and Word
// pages render, and a project's HTML file runs sandboxed, unable to reach the API.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend/app/router_mounts.h"
#include "backend/files/preview_pages.h"
#include "backend/files/preview_routes.h"
#include "backend/files/project_file_routes.h"
#include "backend/foundation/settings/origins.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/product/product_files.h"
#include "backend/utils/child_process.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/build_paths.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HttpResponse;
using qvtest::write_file;

// Counts occurrences that don't overlap, since the search goes on behind each match. The part must
// not be empty, or the search would never move on.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs the server over folders of the test's own. Tests write their files after the server has
// started, so the routes have to find them at the time of the request.
class PreviewRoutesTest : public ::testing::Test {
 protected:
  PreviewRoutesTest() {
    fs::create_directories(project_ / "docs" / "attachments");
    // Registers the project under the id "p1", which the addresses in the tests use; other ids
    // such as "nope" are unknown.
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    fs::create_directories(resources_.path() / "docs" / "guides");
    // The scripts and styles of the pages come from the source tree through this link, while the
    // help documents beside it belong to the test.
    fs::create_directory_symlink(qvtest::source_dir() / "resources" / "preview", resources_.path() / "preview");
    // Started last, when the project list and the resource folders are in place.
    server_.emplace();
  }
  // Stops the server while the folders and the environment variable it uses still exist.
  ~PreviewRoutesTest() override { server_.reset(); }

  HttpResponse get(const std::string& target, const qvtest::HeaderList& headers = {}) {
    return qvtest::http_get(server_->port(), target, headers);
  }
  // The error text of a refusal, or an empty string if the answer has no "detail". The body must
  // be JSON, as parse throws otherwise.
  static std::string detail(const HttpResponse& r) { return oj::parse(r.body).value("detail", ""); }
  // The full address, for the browser, which is a process of its own.
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + target; }

  qvtest::TempDir root_;
  qvtest::TempDir resources_;
  // Needs the path of resources_ and must be set before the server starts, so its place between
  // the two matters.
  qvtest::EnvGuard resources_env_{"KELVORY_RESOURCES_PATH", resources_.path().string()};
  fs::path project_ = root_.path() / "p1";
  // Optional so that the constructor body can prepare the folders before the server is created.
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(PreviewRoutesTest, RawAnswersCarryATagAndRevalidate) {
  write_file(project_ / "docs" / "guide.md", "# Guide\n");
  HttpResponse first = get("/preview/p1/generated/guide.md?raw=1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "# Guide\n");
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  // The sandbox list leaves out allow-same-origin, so a browser gives the document an origin of
  // its own, apart from that of the server.
  EXPECT_EQ(first.header("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
  EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
  const std::string tag = first.header("ETag");
  ASSERT_FALSE(tag.empty());

  // The client sends back the tag it was given, and an unchanged file is answered with 304 and no
  // body.
  HttpResponse again = get("/preview/p1/generated/guide.md?raw=0", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304) << "any non-empty raw counts";
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.header("ETag"), tag);
  // The weak form of the same tag doesn't count as a match, so the whole file is sent again.
  EXPECT_EQ(get("/preview/p1/generated/guide.md?raw=1", {{"If-None-Match", "W/" + tag}}).status, 200);

  // The text grows from 8 to 16 bytes, so the two versions differ in size as well as in content.
  write_file(project_ / "docs" / "guide.md", "# Guide, longer\n");
  HttpResponse changed = get("/preview/p1/generated/guide.md?raw=1", {{"If-None-Match", tag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag"), tag);
}

TEST_F(PreviewRoutesTest, TheFileTypeChoosesTheAnswer) {
  const fs::path attachments = project_ / "docs" / "attachments";
  // The space in the name must come back as "%20" in the Location header.
  write_file(attachments / "my page.html", "<p>x</p>");
  write_file(attachments / "report.pdf", "%PDF-1.4");
  write_file(attachments / "archive.zip", "PK");
  write_file(attachments / "Dockerfile", "FROM x\n");
  write_file(attachments / "logo.png", "\x89PNG");
  // An SVG can carry a script, which is why its answer is expected to have the sandbox policy,
  // unlike a PNG, for which nosniff is checked.
  write_file(attachments / "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  write_file(attachments / "sheet.xlsx", "PK");
  write_file(attachments / "notes.md", "# n\n");
  // One request and what must hold for its answer. The name is written as it stands in the
  // address, already encoded, and an empty content_type matches whatever is sent.
  struct Case {
    std::string name;
    int status;
    std::string content_type;  // the start of it
    std::string header, value;  // one more header that must hold
  };
  // HTML is redirected to its raw address, PDF is shown inline and an unknown type is offered as a
  // download. Text, Markdown and spreadsheets get a generated page with the page policy, and
  // images are sent as they are.
  const std::vector<Case> cases = {
      {"my%20page.html", 307, "", "Location", "/preview/raw/p1/attachment/my%20page.html"},
      {"report.pdf", 200, "application/pdf", "Content-Disposition", "inline; filename*=UTF-8''report.pdf"},
      {"archive.zip", 200, "application/octet-stream", "Content-Disposition",
       "attachment; filename=\"archive.zip\"; filename*=UTF-8''archive.zip"},
      {"Dockerfile", 200, "text/html", "Content-Security-Policy", std::string(PREVIEW_PAGE_CSP)},
      {"logo.png", 200, "image/png", "X-Content-Type-Options", "nosniff"},
      {"icon.svg", 200, "image/svg+xml", "Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups"},
      {"sheet.xlsx", 200, "text/html", "Content-Security-Policy", std::string(PREVIEW_PAGE_CSP)},
      {"notes.md", 200, "text/html", "Content-Security-Policy", std::string(PREVIEW_PAGE_CSP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = get("/preview/p1/attachment/" + c.name);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.header("Content-Type").starts_with(c.content_type)) << r.header("Content-Type");
    EXPECT_EQ(r.header(c.header), c.value);
  }
  // A name without a suffix still gets the code page, labelled as plain text.
  EXPECT_NE(get("/preview/p1/attachment/Dockerfile").body.find("<span class=\"badge\">Text</span>"), std::string::npos);
  // The page doesn't contain the spreadsheet; it holds the raw address from which its script loads
  // the file.
  EXPECT_NE(get("/preview/p1/attachment/sheet.xlsx").body.find("\"/preview/raw/p1/attachment/sheet.xlsx\""),
            std::string::npos);
  // The target of the redirect above: the project's own HTML, unchanged, with the sandbox policy.
  HttpResponse raw = get("/preview/raw/p1/attachment/my%20page.html");
  EXPECT_EQ(raw.body, "<p>x</p>");
  EXPECT_EQ(raw.header("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
}

TEST_F(PreviewRoutesTest, ProjectFilesAreFoundInTheirFoldersAndChannels) {
  // The file is put in the testing channel and not in docs/attachments, yet the address below
  // names no channel, so the lookup has to search them.
  write_file(project_ / ".kelvory" / "testing" / "attachments" / "t.txt", "from testing");
  write_file(project_ / "docs" / "guide.md", "# Guide\n");
  write_file(project_ / "src" / "a.py", "print(1)\n");
  EXPECT_EQ(get("/preview/p1/attachment/t.txt?raw=1").body, "from testing");
  // The address that names Markdown and the general one must give the same page.
  EXPECT_EQ(get("/preview/markdown/p1/generated/guide.md").body, get("/preview/p1/generated/guide.md").body);
  EXPECT_EQ(get("/preview/p1/project/src/a.py?raw=1").body, "print(1)\n");
  // "%252F" becomes "%2F" in the first decoding and "/" in the second, which leads to src/a.py.
  EXPECT_EQ(get("/preview/p1/project/src%252Fa.py?raw=1").body, "print(1)\n") << "decoded once more";

  // A real file outside the project. The last address below leads exactly here: three steps up
  // from docs/attachments pass docs and p1 and end in the root folder.
  write_file(root_.path() / "secret.txt", "secret");
  // An unknown project has its own message. An unknown kind of folder and a path that climbs out
  // get the same answer as a missing file, so the answer doesn't tell whether something exists
  // outside.
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"/preview/nope/generated/guide.md", "项目不存在"},
      {"/preview/raw/nope/generated/guide.md", "项目不存在"},
      {"/preview/p1/generated/none.md", "文件不存在"},
      {"/preview/p1/other/guide.md", "文件不存在"},
      {"/preview/p1/project/..%2F..%2Fsecret.txt?raw=1", "文件不存在"},
      {"/preview/raw/p1/attachment/..%2F..%2F..%2Fsecret.txt", "文件不存在"},
  };
  for (const auto& [target, text] : missing) {
    HttpResponse r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(detail(r), text) << target;
  }
}

TEST_F(PreviewRoutesTest, PlanAndHelpDocumentsComeFromTheirFolders) {
  // Plans have two places, the project's "plan" folder and the user's folder under home. The
  // fourth file lies beside the help documents, not among them.
  write_file(project_ / "plan" / "step.md", "# Step\n");
  write_file(qvtest::home() / ".claude" / "plans" / "mine.md", "# Mine\n");
  write_file(resources_.path() / "docs" / "guides" / "start.md", "# Start\n");
  write_file(resources_.path() / "secret.md", "# Secret\n");

  EXPECT_EQ(get("/preview/plan/p1/step.md?raw=1").body, "# Step\n");
  EXPECT_EQ(get("/preview/plan/nope/mine.md?raw=1").body, "# Mine\n") << "the user's plans for any project id";
  // Raw Markdown is sent as plain text.
  EXPECT_EQ(get("/preview/docs/guides/start.md?raw=1").header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get("/preview/docs/guides/start.md?raw=1").body, "# Start\n");
  // Without raw the same document comes as a page with its source in a data block.
  EXPECT_NE(get("/preview/docs/guides/start.md").body.find("id=\"markdown-source\""), std::string::npos);

  write_file(root_.path() / "secret.txt", "secret");
  // Two steps up from p1/plan is the root folder, where the file exists, so the 404 is a refusal
  // and not a miss.
  HttpResponse plan_out = get("/preview/plan/p1/..%2F..%2Fsecret.txt");
  EXPECT_EQ(plan_out.status, 404);
  EXPECT_EQ(detail(plan_out), "Plan 文件不存在");
  // One step up from the docs folder leads to the secret.md written above.
  HttpResponse docs_out = get("/preview/docs/..%2Fsecret.md");
  EXPECT_EQ(docs_out.status, 404);
  EXPECT_EQ(detail(docs_out), "文档不存在");
  EXPECT_EQ(get("/preview/static/vendor/marked.min.js").status, 200);
  EXPECT_EQ(get("/preview/static/..%2F..%2Fsecret.md").status, 404);
}

TEST_F(PreviewRoutesTest, PagesKeepTheDocumentTextInsideItsElement) {
  // The text holds a closing script tag, which would end the data block early if it were copied
  // into the page unchanged.
  const std::string markdown = "# 标题\n\n</script><script>alert(1)</script> & <b>\n";
  write_file(project_ / "docs" / "tricky.md", markdown);
  const std::string page = get("/preview/p1/generated/tricky.md").body;
  const std::string open = "<script type=\"application/json\" id=\"markdown-source\">";
  const size_t start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  // The first closing tag after the opening one ends the element, just as an HTML parser sees it.
  // A block cut short by the document's text would fail to parse as JSON below.
  const size_t end = page.find("</script>", start);
  const std::string block = page.substr(start + open.size(), end - start - open.size());
  EXPECT_EQ(nlohmann::json::parse(block).get<std::string>(), markdown) << "the whole text is in the block";
  // None of the three characters appears in the block although the parsed text has them, so they
  // must be written as JSON escapes.
  EXPECT_EQ(block.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(count_of(page, "</script>"), 5u) << "the block and the four script elements, nothing more";

  // Split at each "\n" this gives four rows: "a<b" with its "\r", an empty one, "'q'", and an
  // empty one after the last newline.
  write_file(project_ / "docs" / "lines.txt", "a<b\r\n\n'q'\n");
  const std::string code = get("/preview/p1/generated/lines.txt").body;
  EXPECT_EQ(count_of(code, "<td class=\"line-number\">"), 4u) << "a text ending in a newline has a last empty row";
  EXPECT_NE(code.find("<td class=\"line-content\">a&lt;b\r</td>"), std::string::npos);
  EXPECT_NE(code.find("<td class=\"line-content\">&#x27;q&#x27;</td>"), std::string::npos);
  // An empty row holds one space instead of nothing.
  EXPECT_NE(code.find("<td class=\"line-number\">4</td><td class=\"line-content\"> </td>"), std::string::npos);

  // These two bytes aren't valid UTF-8, so no page can be made from the text.
  write_file(project_ / "docs" / "bad.md", "\xff\xfe");
  EXPECT_EQ(get("/preview/p1/generated/bad.md").status, 500);
  // One byte over the limit for pages is answered with 413.
  write_file(project_ / "docs" / "huge.log", std::string(PREVIEW_TEXT_MAX_BYTES + 1, 'x'));
  EXPECT_EQ(get("/preview/p1/generated/huge.log").status, 413);
  EXPECT_EQ(get("/preview/p1/generated/huge.log?raw=1").body.size(), PREVIEW_TEXT_MAX_BYTES + 1) << "raw has no limit";
}

// ---- in the browser ----

// The page after its scripts ran, as headless Chromium serialises it.
std::string rendered_dom(const std::string& url) {
  const fs::path chromium = "/usr/bin/chromium";
  // A missing browser fails the test instead of skipping it. The empty string makes the caller's
  // searches fail too, without a crash.
  if (!fs::exists(chromium)) {
    ADD_FAILURE() << "chromium is missing (/usr/bin/chromium; scripts/setup installs it)";
    return "";
  }
  // A fresh profile for each run, so that no cache or state is carried over. It must live until
  // the command has ended.
  qvtest::TempDir profile;
  // The virtual time budget is in milliseconds: the page gets 15 seconds of its own clock for
  // timers and loading before it is written out.
  std::vector<std::string> argv = {chromium.string(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=15000"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("--dump-dom");
  argv.push_back(url);
  // The 90 seconds are real time and end a browser that hangs. Up to 16 MiB of output is captured,
  // as drawn diagrams and inlined styles make the page long.
  CommandResult r = run_command(argv, {.timeout = std::chrono::seconds(90), .max_capture_bytes = 16u << 20});
  EXPECT_FALSE(r.timed_out) << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

TEST_F(PreviewRoutesTest, InChromiumTheMarkdownPageDrawsItsDiagramAndDropsWhatTheSanitiserForbids) {
  // One document with a diagram to draw, an event handler and a script link to remove, and a
  // closing script tag in plain text.
  write_file(project_ / "docs" / "design.md",
             "# Design\n\n```mermaid\ngraph TD\n  A[Start] --> B[End]\n```\n\n"
             "<img src=\"x\" onerror=\"document.title='owned'\"> <a href=\"javascript:alert(1)\">link</a>\n\n"
             "Text with </script> inside.\n");
  const std::string page = rendered_dom(url("/preview/p1/generated/design.md"));
  // What was rendered into #content (the data block after it still holds the source text).
  const size_t content = page.find("id=\"content\"");
  ASSERT_NE(content, std::string::npos) << page.substr(0, 2000);
  // Ends at the data block, because the source text there still contains "onerror" and
  // "javascript:" and would make the checks below fail.
  const std::string dom = page.substr(content, page.find("id=\"markdown-source\"") - content);
  EXPECT_NE(dom.find("<h1"), std::string::npos) << dom.substr(0, 2000);
  const size_t diagram = dom.find("class=\"mermaid\"");
  ASSERT_NE(diagram, std::string::npos) << dom.substr(0, 2000);
  // The search starts at the diagram's element, so a drawing earlier in the page doesn't count.
  EXPECT_NE(dom.find("<svg", diagram), std::string::npos) << "mermaid drew the diagram";
  EXPECT_NE(dom.find("Start"), std::string::npos);
  EXPECT_EQ(dom.find("onerror"), std::string::npos);
  EXPECT_EQ(dom.find("javascript:"), std::string::npos);
  // The image can't load, so a handler that had survived would have changed the title.
  EXPECT_EQ(page.find("<title>owned"), std::string::npos);
  EXPECT_NE(dom.find("inside."), std::string::npos) << "the text after </script> is rendered too";
}

TEST_F(PreviewRoutesTest, InChromiumTheCodeAndOfficePagesRender) {
  // No newline at the end, so there are three rows and no empty last one.
  write_file(project_ / "docs" / "config.yaml", "a: 1\nb: 2\nc: 3");
  const std::string code = rendered_dom(url("/preview/p1/generated/config.yaml"));
  EXPECT_EQ(count_of(code, "class=\"line-number\""), 3u) << code.substr(0, 2000);
  EXPECT_NE(code.find(">YAML<"), std::string::npos);

  fs::copy_file(qvtest::source_dir() / "tests" / "fixtures" / "preview" / "two_sheets.xlsx",
                project_ / "docs" / "attachments" / "book.xlsx");
  const std::string sheet = rendered_dom(url("/preview/p1/attachment/book.xlsx"));
  // The browser's script builds one tab per sheet, so two tabs show that the workbook was loaded
  // and read.
  EXPECT_EQ(count_of(sheet, "<button type=\"button\" class=\"sheet-tab"), 2u) << sheet.substr(0, 3000);
  EXPECT_NE(sheet.find(">Fruit</button>"), std::string::npos);
  EXPECT_NE(sheet.find(">Cities</button>"), std::string::npos);
  EXPECT_NE(sheet.find(">apple<"), std::string::npos);
  // The cell holds "<b>pear</b>". Serialised text shows its angle brackets as entities, whereas
  // real markup would appear as a tag.
  EXPECT_NE(sheet.find("&lt;b&gt;pear&lt;/b&gt;"), std::string::npos) << "cell text stays text";

  fs::copy_file(qvtest::source_dir() / "tests" / "fixtures" / "preview" / "one_paragraph.docx",
                project_ / "docs" / "attachments" / "plan.docx");
  const std::string word = rendered_dom(url("/preview/p1/attachment/plan.docx"));
  EXPECT_NE(word.find("class=\"docx-wrapper\""), std::string::npos) << word.substr(0, 3000);
  EXPECT_NE(word.find("Quarterly plan 2027"), std::string::npos);

  // The name chooses the Word page, but the content can't be opened. The page then has to show an
  // error and a link to download the file.
  write_file(project_ / "docs" / "attachments" / "broken.docx", "not a zip");
  const std::string broken = rendered_dom(url("/preview/p1/attachment/broken.docx"));
  EXPECT_NE(broken.find("class=\"error\""), std::string::npos) << broken.substr(0, 2000);
  EXPECT_NE(broken.find(">下载文件</a>"), std::string::npos);
}

TEST_F(PreviewRoutesTest, InChromiumAProjectsHtmlFileCannotReachTheApi) {
  // The file lies inside the project, and the script asks for it through the API with the
  // project's own id.
  write_file(project_ / "secret.txt", "top secret");
  // The script writes "reached" or "blocked" into the element, so a text that stays "pending"
  // would mean that the request never finished or the script never ran.
  write_file(project_ / "docs" / "attachments" / "page.html",
             "<html><body><div id=\"result\">pending</div><script>\n"
             "fetch('/api/projects/p1/files/content?path=secret.txt')\n"
             "  .then(function (r) { return r.text().then(function (t) {\n"
             "    document.getElementById('result').textContent = 'reached ' + r.status + ' ' + t; }); })\n"
             "  .catch(function (e) { document.getElementById('result').textContent = 'blocked ' + e.name; });\n"
             "</script></body></html>");
  // The browser follows the redirect to the raw address. The sandbox policy there gives the page
  // an origin of its own, so its request to the API counts as cross-origin.
  const std::string dom = rendered_dom(url("/preview/p1/attachment/page.html"));
  // fetch rejects with a TypeError when the browser withholds a cross-origin answer; an HTTP error
  // status would have shown up as "reached".
  EXPECT_NE(dom.find("<div id=\"result\">blocked TypeError</div>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("top secret"), std::string::npos);
}

}  // namespace
}  // namespace quorvanel
