// The repository work done with libgit2: init, the index, commits, history, references and
// the configuration; and the structured status, read from `git status --porcelain=v2 -z`
// (faster than the library's status walk on large trees).
#include "backend/orchestration/git/git_ops.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <git2.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "backend/orchestration/git/detail/git_command.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/path_within.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

#include <dlfcn.h>

// libgit2 and what it pulls in (TLS, SSH, Kerberos) are opened on the first use of the
// library, not mapped and relocated at every start: each libgit2 function named below is
// looked up in the opened library once, where it is first called (the header gives the types
// and constants only). A library that cannot be opened, or lacks a function, makes that call
// throw std::runtime_error.
namespace quorvanel::git_ops {
namespace {

// The types and constants compiled in from git2.h must fit the library opened here, so this name
// and the header change together.
constexpr const char* kLibgit2Library = "libgit2.so.1.5";

// Opened once, and the result is kept even when it is null: a failed open is not tried again in
// this process. RTLD_NOW makes an unresolved dependency fail here and not in the middle of a later
// call; RTLD_LOCAL keeps the library's symbols out of the lookups of other modules.
void* libgit2_handle() {
  static void* const handle = ::dlopen(kLibgit2Library, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class Fn>
Fn libgit2_function(const char* name) {
  void* handle = libgit2_handle();
  if (!handle) {
    // dlerror hands out its text once, so a later call that finds the same null handle may get
    // null and names the library instead.
    const char* e = ::dlerror();
    throw std::runtime_error(std::string("libgit2 无法加载: ") + (e ? e : kLibgit2Library));
  }
  void* fn = ::dlsym(handle, name);
  if (!fn) throw std::runtime_error(std::string("libgit2 无法加载: ") + kLibgit2Library + " 缺少 " + name);
  return reinterpret_cast<Fn>(fn);
}

}  // namespace
}  // namespace quorvanel::git_ops

// Each place that uses the macro has its own lambda and its own static pointer, filled on the
// first pass; if the lookup throws, the static stays unset and the next pass tries again. decltype
// only reads the header's declaration and makes no link-time reference to the function. Inside its
// own expansion a macro name is not replaced again, so `::name` still means the declaration in
// git2.h.
#define QV_LIBGIT2(name)                                                                                  \
  (*[] {                                                                                                  \
    static const auto fn = ::quorvanel::git_ops::libgit2_function<decltype(&::name)>(#name);            \
    return fn;                                                                                            \
  }())
// These lines must follow the include of git2.h, or they would rewrite its declarations. A libgit2
// function newly used below needs a line here and an #undef at the end; without the line the call
// would need the library at link time.
#define git_blob_create_from_workdir QV_LIBGIT2(git_blob_create_from_workdir)
#define git_commit_author QV_LIBGIT2(git_commit_author)
#define git_commit_create QV_LIBGIT2(git_commit_create)
#define git_commit_free QV_LIBGIT2(git_commit_free)
#define git_commit_id QV_LIBGIT2(git_commit_id)
#define git_commit_lookup QV_LIBGIT2(git_commit_lookup)
#define git_commit_message QV_LIBGIT2(git_commit_message)
#define git_commit_time QV_LIBGIT2(git_commit_time)
#define git_commit_tree QV_LIBGIT2(git_commit_tree)
#define git_commit_tree_id QV_LIBGIT2(git_commit_tree_id)
#define git_config_free QV_LIBGIT2(git_config_free)
#define git_config_iterator_free QV_LIBGIT2(git_config_iterator_free)
#define git_config_iterator_glob_new QV_LIBGIT2(git_config_iterator_glob_new)
#define git_config_next QV_LIBGIT2(git_config_next)
#define git_error_last QV_LIBGIT2(git_error_last)
#define git_index_add QV_LIBGIT2(git_index_add)
#define git_index_add_all QV_LIBGIT2(git_index_add_all)
#define git_index_add_bypath QV_LIBGIT2(git_index_add_bypath)
#define git_index_free QV_LIBGIT2(git_index_free)
#define git_index_get_bypath QV_LIBGIT2(git_index_get_bypath)
#define git_index_new QV_LIBGIT2(git_index_new)
#define git_index_read_tree QV_LIBGIT2(git_index_read_tree)
#define git_index_remove_bypath QV_LIBGIT2(git_index_remove_bypath)
#define git_index_update_all QV_LIBGIT2(git_index_update_all)
#define git_index_write QV_LIBGIT2(git_index_write)
#define git_index_write_tree QV_LIBGIT2(git_index_write_tree)
#define git_index_write_tree_to QV_LIBGIT2(git_index_write_tree_to)
#define git_libgit2_init QV_LIBGIT2(git_libgit2_init)
#define git_oid_cpy QV_LIBGIT2(git_oid_cpy)
#define git_oid_equal QV_LIBGIT2(git_oid_equal)
#define git_oid_tostr QV_LIBGIT2(git_oid_tostr)
#define git_reference_free QV_LIBGIT2(git_reference_free)
#define git_reference_lookup QV_LIBGIT2(git_reference_lookup)
#define git_reference_name_to_id QV_LIBGIT2(git_reference_name_to_id)
#define git_reference_symbolic_target QV_LIBGIT2(git_reference_symbolic_target)
#define git_reference_type QV_LIBGIT2(git_reference_type)
#define git_remote_create QV_LIBGIT2(git_remote_create)
#define git_remote_free QV_LIBGIT2(git_remote_free)
#define git_remote_lookup QV_LIBGIT2(git_remote_lookup)
#define git_remote_set_url QV_LIBGIT2(git_remote_set_url)
#define git_remote_url QV_LIBGIT2(git_remote_url)
#define git_repository_config_snapshot QV_LIBGIT2(git_repository_config_snapshot)
#define git_repository_free QV_LIBGIT2(git_repository_free)
#define git_repository_index QV_LIBGIT2(git_repository_index)
#define git_repository_init QV_LIBGIT2(git_repository_init)
#define git_repository_open_ext QV_LIBGIT2(git_repository_open_ext)
#define git_repository_workdir QV_LIBGIT2(git_repository_workdir)
#define git_revwalk_free QV_LIBGIT2(git_revwalk_free)
#define git_revwalk_new QV_LIBGIT2(git_revwalk_new)
#define git_revwalk_next QV_LIBGIT2(git_revwalk_next)
#define git_revwalk_push_head QV_LIBGIT2(git_revwalk_push_head)
#define git_revwalk_sorting QV_LIBGIT2(git_revwalk_sorting)
#define git_signature_free QV_LIBGIT2(git_signature_free)
#define git_signature_now QV_LIBGIT2(git_signature_now)
#define git_tree_entry_bypath QV_LIBGIT2(git_tree_entry_bypath)
#define git_tree_entry_filemode QV_LIBGIT2(git_tree_entry_filemode)
#define git_tree_entry_free QV_LIBGIT2(git_tree_entry_free)
#define git_tree_entry_id QV_LIBGIT2(git_tree_entry_id)
#define git_tree_entry_type QV_LIBGIT2(git_tree_entry_type)
#define git_tree_free QV_LIBGIT2(git_tree_free)
#define git_tree_lookup QV_LIBGIT2(git_tree_lookup)

namespace quorvanel::git_ops {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const NamedLogger git_ops_log{"git_ops"};

// libgit2 must be initialised before any other of its functions is called. open_repo and git_init
// come through here first, and call_once makes that hold when several threads arrive together; if
// the library cannot be loaded, the exception leaves the flag unset and the next caller tries
// again.
void git_library_init() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// Owning pointers whose deleter is a captureless lambda type, so they carry no state beside the
// pointer. In the functions below the repository is declared first and therefore freed last, after
// the objects that were read from it.
#define QV_GIT_PTR(T, free_fn) std::unique_ptr<T, decltype([](T* p) { if (p) free_fn(p); })>
using RepoPtr = QV_GIT_PTR(git_repository, git_repository_free);
using IndexPtr = QV_GIT_PTR(git_index, git_index_free);
using TreePtr = QV_GIT_PTR(git_tree, git_tree_free);
using TreeEntryPtr = QV_GIT_PTR(git_tree_entry, git_tree_entry_free);
using CommitPtr = QV_GIT_PTR(::git_commit, git_commit_free);
using ReferencePtr = QV_GIT_PTR(git_reference, git_reference_free);
using ConfigPtr = QV_GIT_PTR(git_config, git_config_free);
using RemotePtr = QV_GIT_PTR(git_remote, git_remote_free);
using SignaturePtr = QV_GIT_PTR(git_signature, git_signature_free);
using RevwalkPtr = QV_GIT_PTR(git_revwalk, git_revwalk_free);
#undef QV_GIT_PTR

// A failure of the library, with its message.
struct GitLibraryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// libgit2 keeps its last error per thread and later calls may replace it, so this must be read
// directly after the failing call. The text is copied, so it outlives the clean-up that follows.
std::string git_last_error() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown error";
}

// libgit2 reports errors as negative numbers; zero and positive results pass. Codes that have a
// meaning of their own, such as GIT_ENOTFOUND, must be tested before the result is given to this
// function.
void git_check(int rc) {
  if (rc < 0) throw GitLibraryError(git_last_error());
}

std::string not_a_repo(const fs::path& folder) { return "目录 " + folder.string() + " 不是一个 Git 仓库"; }

// The repository of the folder itself (no search upwards).
RepoPtr open_repo(const fs::path& folder) {
  // Has to stay the first step, because the other calls here and in the callers rely on an
  // initialised library.
  git_library_init();
  if (!is_git_repo(folder)) throw GitLibraryError(not_a_repo(folder));
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
    throw GitLibraryError(not_a_repo(folder));
  return RepoPtr(repo);
}

// The returned pointer holds a reference to the repository's own index object. Changes to it stay
// in memory until git_index_write, so a caller that changes entries must end with that call.
IndexPtr open_index(git_repository* repo) {
  git_index* index = nullptr;
  git_check(git_repository_index(&index, repo));
  return IndexPtr(index);
}

// HEAD's commit, or null without commits.
CommitPtr head_commit(git_repository* repo) {
  git_oid oid;
  int rc = git_reference_name_to_id(&oid, repo, "HEAD");
  // A new repository has a HEAD that names a branch without commits. That is an ordinary state and
  // answers null; other failures throw in the line below.
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return nullptr;
  git_check(rc);
  ::git_commit* commit = nullptr;
  git_check(git_commit_lookup(&commit, repo, &oid));
  return CommitPtr(commit);
}

// The buffer has room for the full hex id and its terminating zero. The first 8 digits are for
// display and are not tested for being unique.
std::string short_id(const git_oid* oid) {
  char hex[GIT_OID_HEXSZ + 1] = {0};
  git_oid_tostr(hex, sizeof hex, oid);
  return std::string(hex).substr(0, 8);
}

// An empty path list stands for every path. The first pass adds new and changed files and leaves
// out ignored ones; the second visits only files the index already has. The index is written once,
// after both passes, so a failure in either leaves the one on disk unchanged.
void stage_everything(git_index* index) {
  git_strarray all{};
  git_check(git_index_add_all(index, &all, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr));
  // Deleted files leave the index too (git add -A).
  git_check(git_index_update_all(index, &all, nullptr, nullptr));
  git_check(git_index_write(index));
}

// ---- Ignore patterns of the structured status ----

std::vector<std::string> read_ignore_patterns(const fs::path& folder) {
  // Runs before the read so that a project without a .gitignore is judged by the default patterns.
  // Reading the status can therefore create that file.
  ensure_gitignore(folder);
  std::vector<std::string> patterns;
  // A cloned repository may ship its .gitignore as a link: one out of the project is refused.
  std::ifstream in(quorvanel::detail::project_relative_checked(folder, ".gitignore"), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    std::string p = trim(line);
    // Blank lines must be dropped: ignore_pattern_hides looks at the last character of a pattern,
    // which an empty one does not have.
    if (!p.empty() && p[0] != '#') patterns.push_back(std::move(p));
  }
  return patterns;
}

// Knows three forms of pattern. "build/" hides what lies in a folder of that name at any depth:
// "/build/" is found in "/src/build/a.o" but not in "/src/rebuild/a.o". A pattern with "*" is
// compared with the last part of the path, so "*.log" hides "logs/run.log". Any other pattern is a
// path from the project root and hides itself and what lies below it, as ".env" does with
// ".env/a". The pattern must not be empty.
bool ignore_pattern_hides(const std::string& pattern, const std::string& path) {
  if (pattern.back() == '/') {
    // The slash put in front of both strings makes the match begin at a folder boundary, also for
    // a folder at the root.
    const std::string folder = "/" + pattern;
    return ("/" + path).find(folder) != std::string::npos;
  }
  if (pattern.find('*') != std::string::npos) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return fnmatch(pattern.c_str(), last.c_str(), 0) == 0;
  }
  return path == pattern || path.starts_with(pattern + "/");
}

bool ignore_patterns_hide(const std::vector<std::string>& patterns, const std::string& path) {
  for (const auto& p : patterns)
    if (ignore_pattern_hides(p, path)) return true;
  return false;
}

// Turns one letter of git's two-letter state into the word used in the answer. A changed file type
// and an unmerged state count as "modified". Null, as for the "." of an unchanged side, tells the
// caller to add no entry.
const char* status_kind(char code) {
  switch (code) {
    case 'A': return "added";
    case 'D': return "deleted";
    case 'M': case 'T': case 'U': return "modified";
    default: return nullptr;
  }
}

// Has the same three lists as a successful status, so a reader can go through them without a
// check; the "error" key is what tells the two apart.
json empty_status(const std::string& error) {
  json out = {{"error", error}, {"staged", json::array()}, {"unstaged", json::array()}, {"untracked", json::array()}};
  return out;
}

// The n-th field (0-based) of a porcelain v2 line and everything after it.
std::string porcelain_rest(const std::string& line, int fields_before_path) {
  // Moves past one space per field and returns the rest uncut, so spaces in a path survive: with 2
  // fields, "a b my file.txt" gives "my file.txt". A line with too few fields gives an empty
  // string, which the status reader skips.
  size_t at = 0;
  for (int i = 0; i < fields_before_path && at != std::string::npos; ++i) {
    at = line.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : line.substr(at);
}

}  // namespace

// The text is written by ensure_gitignore and read back by read_ignore_patterns, so a pattern
// added here has to be one of the forms ignore_pattern_hides understands.
const std::string& default_gitignore() {
  static const std::string text =
      "# Python\n__pycache__/\n*.py[cod]\n*$py.class\n*.so\n.Python\nenv/\nvenv/\n.venv/\n*.egg-info/\ndist/\nbuild/\n.eggs/\n"
      "\n# Node\nnode_modules/\nnpm-debug.log*\nyarn-debug.log*\nyarn-error.log*\n"
      "\n# IDE\n.idea/\n.vscode/\n*.swp\n*.swo\n*~\n"
      "\n# OS\n.DS_Store\nThumbs.db\n"
      "\n# Environment\n.env\n.env.local\n.env.*.local\n"
      "\n# Build output\n*.log\ncoverage/\nhtmlcov/\n.pytest_cache/\n.mypy_cache/\n";
  return text;
}

void ensure_gitignore(const fs::path& folder) {
  std::error_code ec;
  const fs::path file = quorvanel::detail::project_relative_checked(folder, ".gitignore");
  // symlink_status does not follow links, so a .gitignore that is a dangling link counts as
  // present and is not replaced.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return;  // there, or unreadable
  try {
    // A failed write is logged and not passed on, so the init or status that asked for the file
    // carries on without it.
    write_file_atomic(file, default_gitignore());
  } catch (const std::exception& e) {
    git_ops_log()->error("写入 .gitignore 失败 {}: {}", folder.string(), e.what());
  }
}

// Each variable falls back separately, and an empty value counts as unset: with only the name set,
// the commit has that name and the default address. libgit2 refuses a signature with an empty name
// or email, so neither may come out empty. The environment is read again for each commit.
std::pair<std::string, std::string> commit_identity() {
  const char* name = std::getenv("QUORVANEL_GIT_AUTHOR_NAME");
  const char* email = std::getenv("QUORVANEL_GIT_AUTHOR_EMAIL");
  return {name && *name ? name : "Quorvanel Agent", email && *email ? email : "agent@quorvanel.local"};
}

// Only a `.git` directory counts. A linked worktree or a submodule, where `.git` is a file,
// answers false, and so does a folder that cannot be read, without throwing.
bool is_git_repo(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / ".git", ec);
}

std::string get_current_branch(const fs::path& folder) {
  try {
    RepoPtr repo = open_repo(folder);
    git_reference* head = nullptr;
    // The lookup does not follow HEAD to a commit, so a branch that has no commits yet is still
    // named.
    if (git_reference_lookup(&head, repo.get(), "HEAD") < 0) return "unknown";
    ReferencePtr head_ref(head);
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) {
      const std::string target = git_reference_symbolic_target(head);
      // "refs/heads/" is 11 characters long, so "refs/heads/feature/login" gives "feature/login".
      if (target.starts_with("refs/heads/")) return target.substr(11);
      return target;
    }
    // HEAD points straight at a commit: no branch is checked out.
    return "HEAD";
  } catch (const std::exception& e) {
    git_ops_log()->debug("读取当前分支失败 {}: {}", folder.string(), e.what());
    return "unknown";
  }
}

json get_remotes(const fs::path& folder) {
  json remotes = json::array();
  try {
    RepoPtr repo = open_repo(folder);
    git_config* cfg = nullptr;
    // A snapshot stays the same while it is iterated, even if the configuration is changed
    // meanwhile.
    git_check(git_repository_config_snapshot(&cfg, repo.get()));
    ConfigPtr config(cfg);
    git_config_iterator* it = nullptr;
    git_check(git_config_iterator_glob_new(&it, cfg, "^remote\\..*\\.url$"));
    std::unique_ptr<git_config_iterator, decltype([](git_config_iterator* i) { if (i) git_config_iterator_free(i); })> iter(it);
    git_config_entry* entry = nullptr;
    std::vector<std::string> seen;
    while (git_config_next(&entry, it) == 0) {
      std::string key = entry->name;  // remote.<name>.url
      // Cuts the 7 characters of "remote." and the 4 of ".url": "remote.origin.url" has 17
      // characters, and the 6 from position 7 on are "origin". A dot inside the name does no harm.
      std::string name = key.substr(7, key.size() - 7 - 4);
      // A remote with several urls has one entry for each, and configuration files at different
      // levels can repeat one; the first entry is enough.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      remotes.push_back({{"name", name}, {"url", get_remote_url(folder, name)}});
    }
  } catch (const std::exception& e) {
    git_ops_log()->debug("读取远程仓库失败 {}: {}", folder.string(), e.what());
    // A failure part of the way gives an empty list, not the remotes found so far.
    return json::array();
  }
  return remotes;
}

std::string get_remote_url(const fs::path& folder, const std::string& remote) {
  // A leading "-" would read as an option on a git command line; such a name answers like an
  // unknown remote.
  if (remote.empty() || remote[0] == '-') return "";
  try {
    RepoPtr repo = open_repo(folder);
    git_remote* r = nullptr;
    if (git_remote_lookup(&r, repo.get(), remote.c_str()) < 0) return "";
    RemotePtr owned(r);
    const char* url = git_remote_url(r);
    // The url text belongs to the remote object. It is copied into the returned string before
    // `owned` frees that object.
    return url ? url : "";
  } catch (const std::exception&) {
    return "";
  }
}

GitResult add_remote(const fs::path& folder, const std::string& name, const std::string& url) {
  try {
    RepoPtr repo = open_repo(folder);
    git_remote* r = nullptr;
    // Fails when a remote of that name exists or the name is not valid; the library's text then
    // goes into the result. The new object is not needed, only the configuration entry made with
    // it, so it is freed at once.
    git_check(git_remote_create(&r, repo.get(), name.c_str(), url.c_str()));
    git_remote_free(r);
    return {true, "已添加远程仓库 " + name};
  } catch (const std::exception& e) {
    git_ops_log()->error("添加远程仓库失败 {} {}: {}", folder.string(), name, e.what());
    return {false, std::string("添加远程仓库失败: ") + e.what()};
  }
}

GitResult set_remote_url(const fs::path& folder, const std::string& name, const std::string& url) {
  try {
    RepoPtr repo = open_repo(folder);
    // Changes the configuration and not remote objects already loaded. get_remote_url opens the
    // repository afresh and so answers the new url on its next call.
    git_check(git_remote_set_url(repo.get(), name.c_str(), url.c_str()));
    return {true, "已更新远程仓库 " + name + " 的 URL"};
  } catch (const std::exception& e) {
    git_ops_log()->error("更新远程仓库 URL 失败 {} {}: {}", folder.string(), name, e.what());
    return {false, std::string("更新远程仓库 URL 失败: ") + e.what()};
  }
}

bool has_uncommitted_changes(const fs::path& folder) {
  json status = git_diff_structured(folder);
  if (status.contains("error")) return false;
  // Untracked files count, so one new file is enough to hold back creating, switching or merging a
  // branch. Paths hidden by the ignore patterns are in none of the lists.
  return !status["staged"].empty() || !status["unstaged"].empty() || !status["untracked"].empty();
}

std::optional<std::string> head_commit_sha(const fs::path& folder) {
  try {
    // A folder without a repository is an expected case here and answers nullopt without an
    // exception or a log line.
    if (!is_git_repo(folder)) return std::nullopt;
    RepoPtr repo = open_repo(folder);
    CommitPtr commit = head_commit(repo.get());
    if (!commit) return std::nullopt;
    char hex[GIT_OID_HEXSZ + 1] = {0};
    git_oid_tostr(hex, sizeof hex, git_commit_id(commit.get()));
    return std::string(hex);
  } catch (const std::exception& e) {
    git_ops_log()->debug("读取 HEAD 提交失败 {}: {}", folder.string(), e.what());
    return std::nullopt;
  }
}

// An empty object stands for both no commits and a failed read; only the failure is logged.
json get_last_commit(const fs::path& folder) {
  try {
    RepoPtr repo = open_repo(folder);
    CommitPtr commit = head_commit(repo.get());
    if (!commit) return json::object();
    const git_signature* author = git_commit_author(commit.get());
    std::string who = std::string(author->name) + " <" + author->email + ">";
    // Commit text can be in any encoding, and nlohmann::json by default throws when it writes out
    // a string that is not valid UTF-8, hence the conversions.
    return {{"hash", short_id(git_commit_id(commit.get()))},
            {"author", to_valid_utf8(who)},
            {"message", trim(to_valid_utf8(git_commit_message(commit.get())))}};
  } catch (const std::exception& e) {
    git_ops_log()->debug("读取最近提交失败 {}: {}", folder.string(), e.what());
    return json::object();
  }
}

// Success and failure both come back as a message for the user, and the failure is also logged. An
// existing repository is opened again and keeps its commits.
std::string git_init(const fs::path& folder) {
  try {
    // Called directly because there is no repository yet for open_repo to open.
    git_library_init();
    fs::create_directories(folder);
    git_repository* repo = nullptr;
    git_check(git_repository_init(&repo, folder.c_str(), 0));
    git_repository_free(repo);
    // Written at the start so that the first git_add_all already leaves out what the patterns
    // name.
    ensure_gitignore(folder);
    return "已在 " + folder.string() + " 初始化 Git 仓库";
  } catch (const std::exception& e) {
    git_ops_log()->error("初始化 Git 仓库失败 {}: {}", folder.string(), e.what());
    return std::string("初始化 Git 仓库失败: ") + e.what();
  }
}

// Like git_init, answers with text for both outcomes and does not throw for a failed add.
std::string git_add_all(const fs::path& folder) {
  try {
    RepoPtr repo = open_repo(folder);
    IndexPtr index = open_index(repo.get());
    stage_everything(index.get());
    return "已添加所有文件到暂存区";
  } catch (const std::exception& e) {
    git_ops_log()->error("添加文件失败 {}: {}", folder.string(), e.what());
    return std::string("添加文件失败: ") + e.what();
  }
}

json git_add_file(const fs::path& folder, const std::string& path) {
  try {
    RepoPtr repo = open_repo(folder);
    IndexPtr index = open_index(repo.get());
    std::error_code ec;
    // Adding reads the file from disk and fails when it is gone. Staging a deleted file therefore
    // means taking its entry out of the index.
    if (fs::exists(folder / path, ec)) git_check(git_index_add_bypath(index.get(), path.c_str()));
    else git_check(git_index_remove_bypath(index.get(), path.c_str()));
    git_check(git_index_write(index.get()));
    return {{"ok", true}};
  } catch (const std::exception& e) {
    git_ops_log()->error("暂存文件失败 {} {}: {}", folder.string(), path, e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Puts the index entry of one path back to what HEAD has and leaves the file on disk alone. A file
// HEAD has gets its committed id and mode again, whether it was staged as changed or as deleted. A
// file HEAD does not have leaves the index and becomes untracked again. Before the first commit,
// every file falls under the second case.
json git_unstage_file(const fs::path& folder, const std::string& path) {
  try {
    RepoPtr repo = open_repo(folder);
    IndexPtr index = open_index(repo.get());
    CommitPtr commit = head_commit(repo.get());
    TreeEntryPtr committed;
    if (commit) {
      git_tree* tree = nullptr;
      git_check(git_commit_tree(&tree, commit.get()));
      TreePtr owned(tree);
      // One folder level at a time: a folder missing on the way means the file is new.
      git_tree_entry* entry = nullptr;
      int rc = git_tree_entry_bypath(&entry, tree, path.c_str());
      // From here `committed` owns the entry. GIT_ENOTFOUND leaves it null, which means a new
      // file, and any other code throws.
      if (rc == 0) committed.reset(entry);
      else if (rc != GIT_ENOTFOUND) git_check(rc);
    }
    // Asks for stage 0, the normal entry. A path in conflict has only stages 1 to 3 and gives null
    // here.
    const git_index_entry* staged = git_index_get_bypath(index.get(), path.c_str(), 0);
    if (committed && git_tree_entry_type(committed.get()) == GIT_OBJECT_BLOB) {
      if (staged) {
        git_index_entry back = *staged;
        git_oid_cpy(&back.id, git_tree_entry_id(committed.get()));
        back.mode = git_tree_entry_filemode(committed.get());
        git_check(git_index_add(index.get(), &back));
        git_check(git_index_write(index.get()));
      } else {
        // Staged as deleted: the committed version goes back into the index.
        git_index_entry back{};
        // git_index_add makes its own copy of the entry with its path, so pointing at the caller's
        // string is enough.
        back.path = path.c_str();
        back.mode = git_tree_entry_filemode(committed.get());
        git_oid_cpy(&back.id, git_tree_entry_id(committed.get()));
        git_check(git_index_add(index.get(), &back));
        git_check(git_index_write(index.get()));
      }
    } else {
      // When neither HEAD nor the index has the path there is nothing to take out, and the answer
      // is still ok.
      if (staged) git_check(git_index_remove_bypath(index.get(), path.c_str()));
      git_check(git_index_write(index.get()));
    }
    return {{"ok", true}};
  } catch (const std::exception& e) {
    git_ops_log()->error("取消暂存失败 {} {}: {}", folder.string(), path, e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

namespace {

// A commit of the tree `tree_id` on HEAD (its parent `parent`, null for the first commit) under
// the system's agent identity; answers its first 8 hex digits.
std::string commit_tree_on_head(git_repository* repo, const git_oid& tree_id, const ::git_commit* parent,
                                const std::string& message) {
  // The tree must already be in the object database; both callers write it just before.
  git_tree* tree = nullptr;
  git_check(git_tree_lookup(&tree, repo, &tree_id));
  TreePtr owned_tree(tree);
  const auto [name, email] = commit_identity();
  git_signature* sig = nullptr;
  git_check(git_signature_now(&sig, name.c_str(), email.c_str()));
  SignaturePtr owned_sig(sig);
  // For the first commit the array holds a null and the count passed below is 0, so the library
  // does not look at it.
  const ::git_commit* parents[1] = {parent};
  git_oid id;
  // Naming "HEAD" moves the checked-out branch to the new commit. libgit2 refuses if the branch
  // tip is no longer the first parent, so a commit made in between by another process is not lost.
  git_check(git_commit_create(&id, repo, "HEAD", sig, sig, nullptr, message.c_str(), tree, parent ? 1 : 0, parents));
  return short_id(&id);
}

}  // namespace

// With add_all false only what is already staged is committed. With it true the index is staged
// and written first, so the files stay staged even if the commit then fails.
std::string git_commit(const fs::path& folder, const std::string& message, bool add_all) {
  try {
    RepoPtr repo = open_repo(folder);
    IndexPtr index = open_index(repo.get());
    if (add_all) stage_everything(index.get());
    git_oid tree_id;
    // Fails while the index holds unresolved conflicts, which ends in the failure text below and
    // makes no commit.
    git_check(git_index_write_tree(&tree_id, index.get()));
    CommitPtr parent = head_commit(repo.get());
    return "已提交: " + commit_tree_on_head(repo.get(), tree_id, parent.get(), message);
  } catch (const std::exception& e) {
    git_ops_log()->error("提交失败 {}: {}", folder.string(), e.what());
    return std::string("提交失败: ") + e.what();
  }
}

// Commits one file and nothing else that may be staged. The new tree is HEAD's tree with this one
// entry replaced, built in a scratch index in memory. With a.txt staged and b.txt passed here, the
// commit changes b.txt only and a.txt remains staged. Answers beginning with "未提交" mean that no
// commit was made for an expected reason; errors begin with "提交失败".
std::string git_commit_path(const fs::path& folder, const fs::path& file, const std::string& message) {
  try {
    RepoPtr repo = open_repo(folder);
    const char* workdir_text = git_repository_workdir(repo.get());
    if (!workdir_text) return "未提交: 仓库没有工作目录";
    // Both paths are resolved the same way before they are compared; otherwise a project reached
    // through a link would seem to lie outside its own repository.
    const fs::path workdir = fs::weakly_canonical(fs::path(workdir_text));
    const fs::path target = fs::weakly_canonical(file);
    if (!path_is_within(workdir, target) || target == workdir) return "未提交: 文件不在项目的 Git 仓库中";
    const std::string rel = target.lexically_relative(workdir).generic_string();
    // Git's own files lie inside the working directory and pass the check above, so they are
    // refused by name.
    if (rel == ".git" || rel.starts_with(".git/")) return "未提交: 文件不在项目的 Git 仓库中";
    struct stat st{};
    // Directories and other special files are refused as well as missing ones.
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw GitLibraryError("文件不存在: " + rel);

    git_oid blob_id;
    // Stores the content as git add would, with the line-ending and other filters configured for
    // the path. It needs the path relative to the working directory.
    git_check(git_blob_create_from_workdir(&blob_id, repo.get(), rel.c_str()));
    git_index* scratch_raw = nullptr;
    git_check(git_index_new(&scratch_raw));
    IndexPtr scratch(scratch_raw);
    CommitPtr parent = head_commit(repo.get());
    if (parent) {
      git_tree* parent_tree = nullptr;
      git_check(git_commit_tree(&parent_tree, parent.get()));
      TreePtr owned_parent_tree(parent_tree);
      // Loads the whole committed tree first. Without this step the new commit would hold the one
      // file alone and record every other file as deleted.
      git_check(git_index_read_tree(scratch.get(), parent_tree));
    }
    git_index_entry entry{};
    // The owner's execute bit is the only permission carried over; git keeps just these two modes
    // for regular files.
    entry.mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    entry.id = blob_id;
    entry.path = rel.c_str();
    git_check(git_index_add(scratch.get(), &entry));
    git_oid tree_id;
    // The scratch index belongs to no repository, so the one to receive the tree objects is named
    // here.
    git_check(git_index_write_tree_to(&tree_id, scratch.get(), repo.get()));
    // Same tree id, same content: the commit would be empty and is not made.
    if (parent && git_oid_equal(&tree_id, git_commit_tree_id(parent.get()))) return "未提交: 文件与最新提交相同";

    const std::string id = commit_tree_on_head(repo.get(), tree_id, parent.get(), message);
    // The index now agrees with HEAD for this file; what else it holds stays as it was.
    IndexPtr index = open_index(repo.get());
    // Without this step the index would still hold the file's old version, and the status would
    // show the file just committed as a staged change back to it.
    git_check(git_index_add_bypath(index.get(), rel.c_str()));
    git_check(git_index_write(index.get()));
    return "已提交: " + id;
  } catch (const std::exception& e) {
    git_ops_log()->error("提交失败 {}: {}", folder.string(), e.what());
    return std::string("提交失败: ") + e.what();
  }
}

// Runs git status and sorts its records into three lists: staged, unstaged and untracked. A file
// changed again after staging is in both of the first two. A failure gives the empty lists with an
// "error" text and does not look like a tree without changes to a reader who tests that key.
json git_diff_structured(const fs::path& folder) {
  if (!is_git_repo(folder)) return empty_status(not_a_repo(folder));
  const std::vector<std::string> patterns = read_ignore_patterns(folder);
  // With renames off, a moved file shows as one deleted and one added. Untracked files are listed
  // one by one and not as a folder, so the patterns can judge each path. GIT_OPTIONAL_LOCKS=0
  // keeps this read from taking the index lock and getting in the way of another git command. The
  // output stays raw because records are split at zero bytes before any text is converted.
  detail::GitRun run = detail::run_git(
      folder, {"status", "--porcelain=v2", "-z", "--no-renames", "--untracked-files=all", "--ignore-submodules=dirty"},
      {.timeout = std::chrono::seconds(60), .env = {{"GIT_OPTIONAL_LOCKS", "0"}}, .raw_output = true});
  if (!run.ok()) {
    std::string why = !run.started ? run.error : run.timed_out ? "git status 超时" : run.output();
    git_ops_log()->debug("读取状态失败 {}: {}", folder.string(), why);
    return empty_status(why.empty() ? "git status failed" : why);
  }
  // Three groups, so that the joined list shows added files first, then modified, then deleted,
  // each in git's order.
  json staged[3] = {json::array(), json::array(), json::array()};  // added, modified, deleted
  json unstaged = json::array();
  json untracked = json::array();
  // Picks the group by the first letter of the word from status_kind: "added" 0, "modified" 1,
  // "deleted" 2.
  auto stage_slot = [](const char* kind) { return kind[0] == 'a' ? 0 : kind[0] == 'm' ? 1 : 2; };
  size_t at = 0;
  const std::string& out = run.out;
  while (at < out.size()) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.size() < 3) continue;
    const char type = line[0];
    if (type == '?') {
      // The record is "? " and the path, so the path starts at position 2.
      std::string path = to_valid_utf8(line.substr(2));
      if (!ignore_patterns_hide(patterns, path)) untracked.push_back(std::move(path));
      continue;
    }
    if (type != '1' && type != 'u' && type != '2') continue;
    // A changed record starts like "1 MD": position 2 is the staged state and position 3 the one
    // in the working tree. Here the file is staged as modified and then deleted on disk, so it
    // gets one entry in each list.
    const char x = line[2];
    const char y = line.size() > 3 ? line[3] : '.';
    // The number of fields before the path depends on the record: 8 for an ordinary change, 9 for
    // a rename, which adds a score, and 10 for a conflict, which lists three versions.
    std::string path = to_valid_utf8(porcelain_rest(line, type == '1' ? 8 : type == '2' ? 9 : 10));
    if (type == '2' && at < out.size()) at = out.find('\0', at) + 1;  // the original path
    // git leaves ignored files out of the untracked records only. This test also hides tracked
    // files that match a pattern.
    if (path.empty() || ignore_patterns_hide(patterns, path)) continue;
    if (type == 'u') {
      // A file in conflict is listed once, as unstaged, whatever its two letters say: it still has
      // to be resolved and added.
      unstaged.push_back({{"path", path}, {"status", "modified"}});
      continue;
    }
    if (const char* kind = status_kind(x)) staged[stage_slot(kind)].push_back({{"path", path}, {"status", kind}});
    if (const char* kind = status_kind(y)) unstaged.push_back({{"path", path}, {"status", kind}});
  }
  json all_staged = json::array();
  for (auto& group : staged)
    for (auto& e : group) all_staged.push_back(std::move(e));
  return {{"staged", std::move(all_staged)}, {"unstaged", std::move(unstaged)}, {"untracked", std::move(untracked)}};
}

// Gives at most `count` commits reachable from HEAD; zero or less gives an empty list. The
// "commits" key is there after a failure too, next to "error".
json git_log_structured(const fs::path& folder, int count) {
  try {
    RepoPtr repo = open_repo(folder);
    json commits = json::array();
    // A repository without commits is answered here, since starting the walk at HEAD would fail.
    if (!head_commit(repo.get())) return {{"commits", commits}};
    git_revwalk* walk = nullptr;
    git_check(git_revwalk_new(&walk, repo.get()));
    RevwalkPtr owned(walk);
    // Newest first by commit time; the order must be set before the walk begins.
    git_revwalk_sorting(walk, GIT_SORT_TIME);
    git_check(git_revwalk_push_head(walk));
    git_oid oid;
    while (static_cast<int>(commits.size()) < count && git_revwalk_next(&oid, walk) == 0) {
      ::git_commit* c = nullptr;
      git_check(git_commit_lookup(&c, repo.get(), &oid));
      // Owned within the loop body, so each commit is freed before the next is loaded. The message
      // and author texts point into it and are copied before that.
      CommitPtr commit(c);
      std::string message = trim(to_valid_utf8(git_commit_message(c)));
      // Keeps the first line. The trim before it removes leading blank lines, and a message of one
      // line is kept whole, because a search without a hit gives npos.
      message = message.substr(0, message.find('\n'));
      std::string author = trim(to_valid_utf8(git_commit_author(c)->name));
      author = trim(author.substr(0, author.find('<')));
      std::time_t when = static_cast<std::time_t>(git_commit_time(c));
      std::tm tm{};
      // The time is shown in UTC and without a year: 1700000000 gives "11-14 22:13". gmtime_r
      // fills the local `tm`, so threads do not share a buffer.
      gmtime_r(&when, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%m-%d %H:%M", &tm);
      commits.push_back({{"hash", short_id(&oid)}, {"message", trim(message)}, {"author", author}, {"time", stamp}});
    }
    return {{"commits", std::move(commits)}};
  } catch (const std::exception& e) {
    git_ops_log()->debug("读取提交历史失败 {}: {}", folder.string(), e.what());
    return {{"error", e.what()}, {"commits", json::array()}};
  }
}

}  // namespace quorvanel::git_ops

// The names stay this file's own (unity batches put other files after it).
#undef git_blob_create_from_workdir
#undef git_commit_author
#undef git_commit_create
#undef git_commit_free
#undef git_commit_id
#undef git_commit_lookup
#undef git_commit_message
#undef git_commit_time
#undef git_commit_tree
#undef git_commit_tree_id
#undef git_config_free
#undef git_config_iterator_free
#undef git_config_iterator_glob_new
#undef git_config_next
#undef git_error_last
#undef git_index_add
#undef git_index_add_all
#undef git_index_add_bypath
#undef git_index_free
#undef git_index_get_bypath
#undef git_index_new
#undef git_index_read_tree
#undef git_index_remove_bypath
#undef git_index_update_all
#undef git_index_write
#undef git_index_write_tree
#undef git_index_write_tree_to
#undef git_libgit2_init
#undef git_oid_cpy
#undef git_oid_equal
#undef git_oid_tostr
#undef git_reference_free
#undef git_reference_lookup
#undef git_reference_name_to_id
#undef git_reference_symbolic_target
#undef git_reference_type
#undef git_remote_create
#undef git_remote_free
#undef git_remote_lookup
#undef git_remote_set_url
#undef git_remote_url
#undef git_repository_config_snapshot
#undef git_repository_free
#undef git_repository_index
#undef git_repository_init
#undef git_repository_open_ext
#undef git_repository_workdir
#undef git_revwalk_free
#undef git_revwalk_new
#undef git_revwalk_next
#undef git_revwalk_push_head
#undef git_revwalk_sorting
#undef git_signature_free
#undef git_signature_now
#undef git_tree_entry_bypath
#undef git_tree_entry_filemode
#undef git_tree_entry_free
#undef git_tree_entry_id
#undef git_tree_entry_type
#undef git_tree_free
#undef git_tree_lookup
#undef QV_LIBGIT2
