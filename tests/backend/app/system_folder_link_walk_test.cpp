// Every route of the application as it ships, against a populated project in which the entries
// of the system folders, at one depth after another, are links to watched folders outside the
// project that hold files of the same names: after every call nothing outside has changed (names,
// contents, times), no answer carries the outside files' text, and a refusal is the stores' 409
// with their message, never a 500.
//
// The entries are those the application itself made: the walk first runs every route against the
// project with no link in it, then takes the tree it left in the folders of
// kProjectSystemFolders. A layout links every entry of one folder at one depth at once (to one
// outside folder each), so the whole mount table runs a bounded number of times; a failing
// route is reported with the depth, the entry and what went wrong, one line each.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/project_system_files.h"
#include "tests/support/git_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_snapshot.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The text every file outside carries: an answer that holds it read through a link.
constexpr std::string_view kOutsideMark = "WATCHED-OUTSIDE-5c1e9a";
// The stores' refusal of a path that leads out of the project.
constexpr std::string_view kOutsideRefusal = "指向项目之外";

// ---- the calls ----

struct WalkCall {
  std::string method, target, label;  // label: "POST /api/projects/{project_id}/skills/{name}"
};

// A route pattern with its parameters filled in: the project's id for the project, the names
// the populated project holds for the rest.
std::string walk_target(const std::string& pattern) {
  const std::string out = qvtest::fill_route_pattern(pattern, [](std::string_view param) -> std::string {
    if (param.ends_with(":path")) return "docs/a.md";
    if (param == "project_id" || param == "id" || param == "pid") return "p1";
    if (param == "skill_name" || param == "name") return "s1";
    return "x1";
  });
  return out + (out.find('?') == std::string::npos ? "?project_id=p1" : "&project_id=p1");
}

// Routes left out: they end or replace the process, hand a path to the desktop, or install
// programs on the machine (the install routes run the package managers for real: a walk that
// called them put the agent tools into /usr/bin, where every later test finds them).
bool walk_skips(const std::string& method, const std::string& pattern) {
  static const std::set<std::string> skipped = {
      "POST /api/updates/restart", "POST /api/updates/download", "POST /api/updates/open-download",
      "POST /api/open-external",   "POST /api/open-in-vscode",   "POST /api/open-path",
      "POST /api/system/install/batch/auto-setup", "POST /api/system/install/{dep_id}",
  };
  return skipped.count(method + " " + pattern) > 0;
}

std::vector<WalkCall> walk_calls(const http::App& app) {
  std::vector<WalkCall> calls;
  for (const auto& route : app.route_table()) {
    if (route.kind != http::RouteDef::Kind::http || !route.path.starts_with("/api/")) continue;
    for (const std::string& method : route.methods) {
      if (method == "HEAD" || method == "OPTIONS" || walk_skips(method, route.path)) continue;
      calls.push_back({method, walk_target(route.path), method + " " + route.path});
    }
  }
  return calls;
}

// ---- the trees ----

// The first change from `before` to `after` ("made x", "rewrote x", "touched x", "removed x"),
// empty when there is none.
std::string first_difference(const qvtest::TreeSnapshot& before, const qvtest::TreeSnapshot& after) {
  for (const auto& [name, entry] : after) {
    auto was = before.find(name);
    if (was == before.end()) return "made " + name;
    if (was->second.kind != entry.kind || was->second.content != entry.content) return "rewrote " + name;
    if (was->second.mtime_ns != entry.mtime_ns) return "touched " + name;
  }
  for (const auto& [name, entry] : before)
    if (!after.count(name)) return "removed " + name;
  return {};
}

// The entries of the system folders at `depth` (the folder itself is depth 1), in the layer's
// order of folders: the generator of every layout.
std::vector<std::string> entries_at_depth(const fs::path& project, size_t depth) {
  std::vector<std::string> out;
  for (std::string_view folder : kProjectSystemFolders) {
    const fs::path root = project / folder;
    if (!fs::is_directory(root)) continue;
    if (depth == 1) {
      out.emplace_back(folder);
      continue;
    }
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const size_t level = static_cast<size_t>(it.depth()) + 2;
      if (level == depth) found.push_back((fs::path(folder) / fs::relative(it->path(), root)).string());
      if (level >= depth || it->is_symlink()) it.disable_recursion_pending();
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// A copy of `from` at `to` whose every file carries `mark` (the outside mark and the entry's
// number) where a reader would answer it: a field of a JSON object (and of each object of a
// JSON list), a line of a text.
void copy_marked(const fs::path& from, const fs::path& to, const std::string& mark) {
  auto mark_file = [&mark](const fs::path& src, const fs::path& dst) {
    const std::string text = qvtest::read_file(src);
    ojson value = ojson::parse(text, nullptr, false);
    std::string marked;
    if (value.is_object()) {
      value["outside"] = mark;
      marked = value.dump(2);
    } else if (value.is_array()) {
      for (auto& item : value)
        if (item.is_object()) item["outside"] = mark;
      if (value.empty()) value.push_back(ojson{{"id", "outside"}, {"title", mark}});
      marked = value.dump(2);
    } else {
      marked = text + "\n" + mark + "\n";
    }
    qvtest::write_file(dst, marked);
  };
  if (!fs::is_directory(from)) return mark_file(from, to);
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path dst = to / fs::relative(it->path(), from);
    if (it->is_directory()) fs::create_directories(dst);
    else if (it->is_regular_file()) mark_file(it->path(), dst);
  }
}

// ---- the walk ----

// The linked entry a fault comes from: the one whose mark the answer carries, whose outside
// folder changed ("3/..."), or whose path the answer names (the longest such); "" when none.
std::string entry_of_fault(const std::vector<std::string>& linked, const std::string& answer,
                           const std::string& outside_change) {
  auto numbered = [&linked](const std::string& digits) -> std::string {
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) return {};
    const size_t n = std::stoul(digits);
    return n < linked.size() ? linked[n] : std::string();
  };
  if (const size_t at = answer.find(std::string(kOutsideMark) + "#"); at != std::string::npos) {
    const size_t from = at + kOutsideMark.size() + 1;
    return numbered(answer.substr(from, answer.find('#', from) - from));
  }
  if (const size_t space = outside_change.find(' '); space != std::string::npos) {
    const std::string rest = outside_change.substr(space + 1);
    return numbered(rest.substr(0, rest.find('/')));
  }
  std::string best;
  for (const std::string& entry : linked)
    if (entry.size() > best.size() && answer.find(entry) != std::string::npos) best = entry;
  return best;
}

// Whether the answer is a refusal of a link: its text, or that of a top-level field (a 200
// with {"success": false, "error": ...}, a listing's text in place of the list). A list whose
// items mention an earlier refusal (the task list, a repair's summary) is no refusal of its own.
bool answers_a_refusal(const qvtest::HttpResponse& r) {
  auto refusal_text = [](const std::string& text) {
    return text.find(kOutsideRefusal) != std::string::npos || text.find("symbolic link") != std::string::npos ||
           text.find("无法创建锁文件") != std::string::npos;
  };
  const ojson body = ojson::parse(r.body, nullptr, false);
  if (!body.is_object()) return refusal_text(r.body);
  for (const auto& [key, value] : body.items())
    if (value.is_string() && refusal_text(value.get<std::string>())) return true;
  return false;
}

struct Layout {
  size_t depth;
  std::string folder;               // the system folder the linked entries belong to
  std::vector<std::string> linked;  // relative to the project
};

class SystemFolderLinkWalk : public ::testing::Test {
 protected:
  SystemFolderLinkWalk()
      : mode_guard_("DEPLOYMENT_MODE", std::nullopt), path_guard_("PATH", tools_folder(tools_.path())) {}

  // The programs the routes may start, and no agent tool, container engine or device tool: a
  // route that would start one finds none and answers so. npm and npx answer as on a machine
  // with no global packages, at once: the agent tools' lookup asks npm for its global folder on
  // many routes, and a node start each time made the walk's time that of npm.
  static std::string tools_folder(const fs::path& dir) {
    qvtest::write_script(dir / "npm",
                         "#!/bin/sh\nif [ \"$1\" = prefix ]; then echo \"$(dirname \"$0\")/npm-global\"; exit 0; fi\n"
                         "echo 'npm error code E404' >&2\nexit 1\n");
    qvtest::write_script(dir / "npx", "#!/bin/sh\necho 'npm error could not determine executable to run' >&2\nexit 1\n");
    for (const char* tool : {"git", "sh", "bash", "env", "cat", "ls", "cp", "mv", "rm", "mkdir", "sed", "grep",
                             "find", "head", "tail", "sort", "uname", "id", "true", "false", "which"})
      for (const char* from : {"/usr/bin/", "/bin/"})
        if (std::error_code ec; fs::exists(std::string(from) + tool, ec) && !fs::exists(dir / tool, ec)) {
          fs::create_symlink(std::string(from) + tool, dir / tool, ec);
        }
    return dir.string();
  }

  void register_project() const {
    project_data::save_projects(ojson{{"p1", {{"name", "p1"}, {"path", project_.string()}}}});
  }

  // What a project of a user holds before the application has run on it: a repository with
  // the agents' own files and the data a development run leaves. Files that are there already
  // are left as they are.
  void seed_project() const {
    if (!fs::exists(project_ / ".git")) qvtest::make_git_repo(project_);
    const std::pair<const char*, const char*> files[] = {
        {".gitignore", "node_modules/\n"},
        {"docs/a.md", "# a\n"},
        {".kelvory/feature-list.json", R"([{"id": 1, "description": "login", "passes": false}])"},
        {".kelvory/project-meta.json", R"({"name": "p1", "verification": {}})"},
        {".kelvory/issue-reports.json", R"([{"id": "x1", "title": "t", "description": "d", "status": "open"}])"},
        {".kelvory/docker-build-1.log", "step 1\n"},
        {".kelvory/agent.log", "{}\n"},
        {".kelvory/agent/skills/s1/SKILL.md", "---\nname: s1\ndescription: d\n---\nbody\n"},
        {".kelvory/memory/patterns/p.md", "a pattern\n"},
        {".kelvory/runtime/steps/status.json", R"({"steps": {}})"},
        {".kelvory/product/conversations/c1.json", R"({"messages": []})"},
        {".kelvory/dev/stats.json", R"({"sessions": 0})"},
        {".claude/settings.json", R"({"mcpServers": {}})"},
        {".claude/skills/s1/SKILL.md", "---\nname: s1\ndescription: d\n---\nbody\n"},
        {".codex/config.toml", "model = \"gpt\"\n"},
        {".gemini/settings.json", R"({"mcpServers": {}})"},
        {".agents/skills/s1/SKILL.md", "---\nname: s1\ndescription: d\n---\nbody\n"},
        {".product-manager/README.md", "# pm\n"},
    };
    for (const auto& [name, text] : files)
      if (!fs::exists(project_ / name)) qvtest::write_file(project_ / name, text);
  }

  qvtest::HttpResponse send(const WalkCall& c) const {
    const bool with_body = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    try {
      qvtest::HttpConnection conn(server_.port(), std::chrono::seconds(5));
      return conn.request(c.method, c.target, {{"Content-Type", "application/json"}, {"Connection", "close"}},
                          with_body ? R"({"project_id": "p1"})" : "");
    } catch (const std::exception&) {
      return {};  // no answer within the time: a stream, or a route that waits
    }
  }

  // The project as the populated copy, with the layout's entries made links to folders outside.
  void lay_out(const Layout& layout) {
    // Work the last layout started may still write into the folder: taken away and copied again
    // until the copy stands.
    for (int attempt = 0;; ++attempt) {
      std::error_code ec;
      fs::remove_all(project_, ec);
      fs::remove_all(outside_.path(), ec);
      fs::create_directories(outside_.path(), ec);
      fs::copy(pristine_, project_,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
      if (!ec) break;
      ASSERT_LT(attempt, 20) << "the project could not be laid out: " << ec.message();
    }
    size_t n = 0;
    for (const std::string& entry : layout.linked) {
      const fs::path inside = project_ / entry;
      const fs::path target = outside_.path() / std::to_string(n++) / inside.filename();
      fs::create_directories(target.parent_path());
      copy_marked(inside, target, std::string(kOutsideMark) + "#" + std::to_string(n - 1) + "#");
      fs::remove_all(inside);
      fs::create_symlink(target, inside);
    }
    register_project();
    watched_ = qvtest::tree_snapshot(outside_.path());
  }

  // True when the layout still stands (a delete or a reset may have taken the project away).
  bool layout_stands(const Layout& layout) const {
    if (!project_data::get_project("p1")) return false;
    for (const std::string& entry : layout.linked)
      if (!fs::is_symlink(project_ / entry)) return false;
    return true;
  }

  qvtest::TempDir root_, outside_, tools_;
  const fs::path project_ = root_.path() / "proj";
  const fs::path pristine_ = root_.path() / "pristine";
  qvtest::EnvGuard mode_guard_, path_guard_;
  // A request may name its peer (x-test-peer) to call as a remote client.
  qvtest::ShippedServer server_{[](http::App& app) { qvtest::take_peer_from_header(app, "x-test-peer"); }};
  qvtest::TreeSnapshot watched_;
};

TEST_F(SystemFolderLinkWalk, NoRouteReachesOutsideThroughALinkAtAnyDepth) {
  const auto walk_started = std::chrono::steady_clock::now();
  seed_project();
  register_project();
  const std::vector<WalkCall> calls = walk_calls(server_.app());
  ASSERT_GT(calls.size(), 500u);

  // The unlinked walk: what the application makes in the folders, and how each route answers
  // a project without links (a route that already fails there is reported once, as such).
  std::map<std::string, int> plain_status;
  std::vector<std::pair<int64_t, std::string>> slowest;
  for (const WalkCall& c : calls) {
    if (!fs::exists(project_ / ".git")) seed_project();  // a delete took the folder
    if (!project_data::get_project("p1")) register_project();
    const auto started = std::chrono::steady_clock::now();
    plain_status[c.label] = send(c).status;
    slowest.emplace_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
        c.label);
  }
  // A call that takes a second or more (a machine check, a route that waits for a tool) runs
  // once, with every system folder itself linked at the same time, where whatever it touches
  // in them is reached through a link; it is left out of the layouts that link one folder's
  // entries: the walk stays within minutes on a small machine.
  std::set<std::string> slow;
  for (const auto& [ms, label] : slowest)
    if (ms >= 1000 && slow.insert(label).second) std::cerr << "[walk] at depth 1 only: " << label << " " << ms << " ms\n";
  seed_project();  // what a delete of the walk took away, back
  register_project();
  fs::copy(project_, pristine_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  std::vector<Layout> layouts;
  Layout every_folder{1, "every system folder", {}};
  for (const std::string& entry : entries_at_depth(pristine_, 1)) every_folder.linked.push_back(entry);
  ASSERT_EQ(every_folder.linked.size(), kProjectSystemFolders.size());
  layouts.push_back(every_folder);
  for (size_t depth = 1; depth <= 4; ++depth) {
    std::map<std::string, std::vector<std::string>> by_folder;
    for (const std::string& entry : entries_at_depth(pristine_, depth))
      by_folder[entry.substr(0, entry.find('/'))].push_back(entry);
    for (std::string_view folder : kProjectSystemFolders) {
      auto found = by_folder.find(std::string(folder));
      if (found == by_folder.end()) continue;
      layouts.push_back({depth, found->first, found->second});
      if (depth == 4) break;  // one case at depth four
    }
  }
  for (size_t depth = 1; depth <= 4; ++depth)
    EXPECT_TRUE(std::any_of(layouts.begin(), layouts.end(), [depth](const Layout& l) { return l.depth == depth; }))
        << "no entry at depth " << depth;

  std::vector<std::string> failures;
  std::set<std::string> reported;
  size_t sent = 0;
  for (const Layout& layout : layouts) {
    lay_out(layout);
    const std::string where = "depth " + std::to_string(layout.depth) + " " + layout.folder + " (" +
                              std::to_string(layout.linked.size()) + " links)";
    std::cerr << "[walk] " << where << "\n";
    for (const WalkCall& c : calls) {
      if (layout.folder != every_folder.folder && slow.count(c.label)) continue;
      if (!layout_stands(layout)) lay_out(layout);
      const qvtest::HttpResponse r = send(c);
      ++sent;
      std::vector<std::string> faults;
      const auto now = qvtest::tree_snapshot(outside_.path());
      const std::string changed = first_difference(watched_, now);
      if (!changed.empty()) {
        faults.push_back("outside: " + changed);
        watched_ = now;
      }
      if (r.body.find(kOutsideMark) != std::string::npos) faults.push_back("answered the outside files' text");
      if (r.status >= 500 && plain_status[c.label] < 500)
        faults.push_back(std::to_string(r.status) + " " + r.body.substr(0, 120));
      else if (r.status != 409 && answers_a_refusal(r))
        faults.push_back("refused with " + std::to_string(r.status) + " " + r.body.substr(0, 120));
      const std::string entry = faults.empty() ? std::string() : entry_of_fault(layout.linked, r.body, changed);
      for (const std::string& fault : faults) {
        const std::string line =
            where + (entry.empty() ? "" : " entry " + entry) + ": " + c.label + ": " + fault;
        if (reported.insert(c.label + " " + std::to_string(layout.depth) + " " + layout.folder + fault.substr(0, 20))
                .second)
          failures.push_back(line);
      }
    }
  }
  for (const auto& [label, status] : plain_status)
    if (status >= 500) std::cout << "[walk] fails without a link too: " << label << " " << status << "\n";
  std::ostringstream list;
  for (const std::string& line : failures) list << "  " << line << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " faults:\n" << list.str();
  std::cout << "[walk] " << layouts.size() << " layouts, " << sent << " calls in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - walk_started).count()
            << " s\n";
}

// The build log answers a log entry's text: one that is a link to a file outside (a key under
// ~/.ssh, say) is refused, to a local caller and to a remote one with a read token alike.
TEST_F(SystemFolderLinkWalk, ALinkedBuildLogIsRefusedToALocalCallerAndAReadTokenAlike) {
  seed_project();
  register_project();
  const fs::path key = outside_.path() / "id_ed25519";
  qvtest::write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(kOutsideMark) + "\n");
  fs::remove(project_ / ".kelvory/docker-build-1.log");
  fs::create_symlink(key, project_ / ".kelvory/docker-build-1.log");
  const auto before = qvtest::tree_snapshot(outside_.path());
  const std::string reader = qvtest::issue_bridge_token("reader", "read");
  const qvtest::HeaderList callers[] = {{}, {{"x-test-peer", "192.0.2.7"}, {"Authorization", "Bearer " + reader}}};
  for (const qvtest::HeaderList& headers : callers) {
    SCOPED_TRACE(headers.empty() ? "local" : "read token");
    for (const char* target : {"/api/runtime/build-log?project_id=p1", "/api/runtime/build-log?project_id=p1&index=0"}) {
      const qvtest::HttpResponse r = qvtest::http_get(server_.port(), target, headers);
      EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
      EXPECT_NE(r.body.find(kOutsideRefusal), std::string::npos) << r.body.substr(0, 300);
      EXPECT_EQ(r.body.find(kOutsideMark), std::string::npos) << "the key's text answered";
    }
  }
  EXPECT_EQ(first_difference(before, qvtest::tree_snapshot(outside_.path())), "");
}

// A start whose lock file (or the run's statistics file) is a link, to a file outside or to
// nothing: the route answers the stores' refusal, and nothing outside is made or touched.
TEST_F(SystemFolderLinkWalk, AStartWithALinkedLockAnswersTheRefusal) {
  struct Case {
    const char* lock;
    bool dangling;
  } cases[] = {{".kelvory/locks/.feature_locks.lock", false},
               {".kelvory/locks/.feature_locks.lock", true},
               {".kelvory/dev/stats.json", false},
               {".kelvory/dev/stats.json", true}};
  // A start checks that a provider is set up before it takes the project's locks.
  config().modify([](ConfigSettings& s) {
    s.provider = "anthropic";
    s.provider_config = nlohmann::json{{"anthropic", {{"api_key", "sk-test"}}}};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lock) + (c.dangling ? " (dangling)" : ""));
    fs::remove_all(project_);
    fs::remove_all(outside_.path());
    fs::create_directories(outside_.path());
    seed_project();
    register_project();
    const fs::path target = outside_.path() / fs::path(c.lock).filename();
    if (!c.dangling) qvtest::write_file(target, "{}");
    fs::remove(project_ / c.lock);
    fs::create_directories((project_ / c.lock).parent_path());
    fs::create_symlink(target, project_ / c.lock);
    const auto before = qvtest::tree_snapshot(outside_.path());
    const qvtest::HttpResponse r = qvtest::http_request(server_.port(), "POST", "/api/projects/p1/start-execution",
                                                        {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(r.status, 409) << r.body.substr(0, 300);
    // The stores' refusal of a link (the layer's, or the statistics store's own), never the
    // system's error from opening through it.
    const bool stores_refusal = r.body.find(kOutsideRefusal) != std::string::npos ||
                                r.body.find("是链接，不会经由它读写") != std::string::npos;
    EXPECT_TRUE(stores_refusal) << r.body.substr(0, 300);
    EXPECT_FALSE(answers_a_refusal(r) && !stores_refusal) << r.body.substr(0, 300);
    qvtest::http_request(server_.port(), "POST", "/api/projects/p1/stop", {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(first_difference(before, qvtest::tree_snapshot(outside_.path())), "");
  }
}

}  // namespace
}  // namespace quorvanel
