#include "backend/utils/project_system_files.h"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/file_tail.h"
#include "backend/utils/fs_util.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// Every entry below `root` with its bytes (a link as its target, a folder as "<dir>").
std::map<std::string, std::string> system_files_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = qvtest::read_file(it->path());
  }
  return out;
}

struct SystemOp {
  const char* name;
  std::function<void(const SystemPath& file)> run;  // on ".kelvory/a/b/c.json"
  bool opens_the_file = true;                       // false: only its folder
};

const std::vector<SystemOp>& system_ops() {
  static const std::vector<SystemOp> ops = {
      {"read", [](const SystemPath& f) { (void)system_files::read(f); }},
      {"read prefix", [](const SystemPath& f) { (void)system_files::read_prefix(f, 4); }},
      {"write", [](const SystemPath& f) { system_files::write(f, "new"); }},
      {"write json", [](const SystemPath& f) { system_files::write_json(f, nlohmann::json{{"k", 1}}); }},
      {"append", [](const SystemPath& f) { system_files::append(f, "line\n"); }},
      {"exists", [](const SystemPath& f) { (void)system_files::exists(f); }},
      {"size", [](const SystemPath& f) { (void)system_files::file_size(f); }},
      {"list the folder", [](const SystemPath& f) { (void)system_files::list(f.parent()); }, false},
      {"make the folder", [](const SystemPath& f) { system_files::create_directories(f.parent().child("new")); }, false},
      {"remove", [](const SystemPath& f) { (void)system_files::remove(f); }},
      {"remove all", [](const SystemPath& f) { (void)system_files::remove_all(f); }},
      {"rename", [](const SystemPath& f) { system_files::rename(f, f.sibling("d.json")); }},
      {"lock", [](const SystemPath& f) { (void)system_files::lock(f, std::chrono::milliseconds(100)); }, false},
      {"new file", [](const SystemPath& f) {
         (void)system_files::write_new(f.parent(), [](size_t n) { return "n" + std::to_string(n); }, "x");
       }, false},
  };
  return ops;
}

// A link out of the project at each depth of ".kelvory/a/b/c.json", to a folder that holds
// entries of the same names: every operation that passes through it refuses it (the stores'
// 409; an operation on the folder of a file that is such a link passes it by), and the outside
// folder is left exactly as it was.
TEST(ProjectSystemFiles, ALinkOutAtAnyDepthIsRefusedByEveryOperation) {
  const char* linked[] = {".kelvory", ".kelvory/a", ".kelvory/a/b", ".kelvory/a/b/c.json"};
  for (const char* entry : linked) {
    for (const SystemOp& op : system_ops()) {
      SCOPED_TRACE(std::string(entry) + " / " + op.name);
      qvtest::TempDir project, outside;
      const fs::path link = project / entry;
      const fs::path below = fs::path(".kelvory/a/b/c.json").lexically_relative(entry);
      // The outside folder mirrors what lies below the link.
      const bool file_link = std::string(entry).ends_with(".json");
      if (file_link) {
        qvtest::write_file(outside / "c.json", "secret");
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside / "c.json", link);
      } else {
        qvtest::write_file(outside / below, "secret");
        qvtest::write_file(outside / below.parent_path() / "c.json.lock", "");
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside.path(), link);
      }
      const auto before = system_files_tree(outside.path());
      if (file_link && !op.opens_the_file) op.run(SystemPath::data(project.path(), "a/b/c.json"));
      else EXPECT_THROW(op.run(SystemPath::data(project.path(), "a/b/c.json")), ProjectFolderOutsideError);
      EXPECT_EQ(system_files_tree(outside.path()), before);
    }
  }
}

// The same operations on a project whose entries are plain, or links that stay inside it.
TEST(ProjectSystemFiles, PlainEntriesAndLinksInsideTheProjectWork) {
  for (bool linked_inside : {false, true}) {
    SCOPED_TRACE(linked_inside ? "link inside" : "plain");
    qvtest::TempDir project;
    if (linked_inside) {
      fs::create_directories(project / "real/b");
      fs::create_directories(project / ".kelvory/a");
      fs::create_symlink("../../real/b", project / ".kelvory/a/b");
    }
    const SystemPath file = SystemPath::data(project.path(), "a/b/c.json");
    system_files::write(file, "one");
    system_files::append(file, "two");
    EXPECT_EQ(system_files::read(file), "onetwo");
    EXPECT_EQ(system_files::read_prefix(file, 3), "one");
    EXPECT_EQ(system_files::file_size(file), 6u);
    {
      auto held = system_files::lock(file, std::chrono::milliseconds(100));
      EXPECT_TRUE(system_files::exists(system_files::lock_file_of(file)));
    }
    const auto entries = system_files::list(file.parent());
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"c.json", "c.json.lock"}));
    system_files::rename(file, file.sibling("d.json"));
    EXPECT_FALSE(system_files::exists(file));
    EXPECT_TRUE(system_files::remove(file.sibling("d.json")));
    if (linked_inside) {
      EXPECT_TRUE(fs::exists(project / "real/b/c.json.lock"));
    }
  }
}

TEST(ProjectSystemFiles, OnlyPlainNamesAndKnownFoldersMakePlaces) {
  qvtest::TempDir project;
  const SystemPath data = SystemPath::data(project.path());
  for (const char* bad : {"", "..", "a/../b", "./a", "/etc", "a//b", "a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)data.child(bad), InvalidInputError);
  }
  EXPECT_THROW((void)SystemPath::folder(project.path(), "src"), InvalidInputError);
  EXPECT_THROW((void)data.child("a").sibling("b/c"), InvalidInputError);
  const SystemPath skill = SystemPath::folder(project.path(), ".claude", "skills/x/SKILL.md");
  EXPECT_EQ(skill.relative(), ".claude/skills/x/SKILL.md");
  EXPECT_EQ(skill.parent().parent().parent().parent(), SystemPath::folder(project.path(), ".claude"));
  EXPECT_EQ(skill.name(), "SKILL.md");
  EXPECT_EQ(skill.resolved(), project.path() / ".claude/skills/x/SKILL.md");
}

// A link inside the project, relative or absolute, on the way or at the file: every operation
// goes through it to the place it names, and a write at the file itself keeps the link only when
// asked to follow it.
TEST(ProjectSystemFiles, AbsoluteAndRelativeLinksInsideTheProjectAreFollowed) {
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    qvtest::TempDir project;
    qvtest::write_file(project / "real/b/c.json", "old");
    fs::create_directories(project / ".kelvory");
    fs::create_symlink(absolute ? project / "real" : fs::path("../real"), project / ".kelvory/a");
    const SystemPath file = SystemPath::data(project.path(), "a/b/c.json");
    EXPECT_EQ(system_files::read(file), "old");
    system_files::write(file, "new");
    EXPECT_EQ(qvtest::read_file(project / "real/b/c.json"), "new");
    EXPECT_TRUE(system_files::is_directory(file.parent()));
    // A file that is a link inside: followed for reading; written through only when asked.
    const SystemPath linked = SystemPath::project_file(project.path(), "CLAUDE.md");
    fs::create_symlink(absolute ? project / "real/b/c.json" : fs::path("real/b/c.json"), project / "CLAUDE.md");
    EXPECT_EQ(system_files::read(linked), "new");
    system_files::write(linked, "through", {.follow_links = true});
    EXPECT_TRUE(fs::is_symlink(project / "CLAUDE.md"));
    EXPECT_EQ(qvtest::read_file(project / "real/b/c.json"), "through");
    system_files::write(linked, "replaced");
    EXPECT_FALSE(fs::is_symlink(project / "CLAUDE.md"));
    EXPECT_EQ(qvtest::read_file(project / "real/b/c.json"), "through");
  }
}

// A write many folders deep makes every folder on the way, and a chain of links inside the
// project is followed up to the bound of links (a longer one is refused).
TEST(ProjectSystemFiles, DeepFoldersAndChainsOfLinksAreWalked) {
  qvtest::TempDir project;
  std::string deep;
  for (int n = 0; n < 30; ++n) deep += "d" + std::to_string(n) + "/";
  const SystemPath file = SystemPath::data(project.path(), deep + "f.txt");
  system_files::write(file, "deep");
  EXPECT_EQ(system_files::read(file), "deep");
  qvtest::write_file(project / ".kelvory/l0/x.txt", "end");
  for (int n = 1; n <= 30; ++n)
    fs::create_symlink("l" + std::to_string(n - 1), project / ".kelvory" / ("l" + std::to_string(n)));
  EXPECT_EQ(system_files::read(SystemPath::data(project.path(), "l30/x.txt")), "end");
  for (int n = 31; n <= 45; ++n)
    fs::create_symlink("l" + std::to_string(n - 1), project / ".kelvory" / ("l" + std::to_string(n)));
  EXPECT_THROW((void)system_files::read(SystemPath::data(project.path(), "l45/x.txt")), ProjectFolderOutsideError);
}

// A file of the project itself (outside the system folders) that is a link out: read, write
// (following links or not), append and lock refuse it, and its target is never touched.
TEST(ProjectSystemFiles, AProjectFileThatLinksOutIsNeitherReadNorReplaced) {
  for (const char* name : {"CLAUDE.md", ".gitignore", "sub/.env"}) {
    SCOPED_TRACE(name);
    qvtest::TempDir project, outside;
    qvtest::write_file(outside / "id_key", "secret");
    fs::create_directories((project / name).parent_path());
    fs::create_symlink(outside / "id_key", project / name);
    const SystemPath file = SystemPath::project_file(project.path(), name);
    const auto before = system_files_tree(outside.path());
    EXPECT_THROW((void)system_files::exists(file), ProjectFolderOutsideError);
    EXPECT_THROW((void)system_files::read(file), ProjectFolderOutsideError);
    EXPECT_THROW(system_files::write(file, "x", {.follow_links = true}), ProjectFolderOutsideError);
    EXPECT_THROW(system_files::write(file, "x"), ProjectFolderOutsideError);
    EXPECT_THROW(system_files::append(file, "x"), ProjectFolderOutsideError);
    EXPECT_TRUE(fs::is_symlink(project / name));
    EXPECT_EQ(system_files_tree(outside.path()), before);
  }
}

// A fifo (or a socket or device) where a file is read, appended to or locked, or where a folder
// is asked for on the way of a write, is refused with a refusal of its own, at once: nothing
// waits for a writer, and the fifo stays.
TEST(ProjectSystemFiles, OnlyRegularFilesAreOpened) {
  qvtest::TempDir project;
  fs::create_directories(project / ".kelvory/real");
  ASSERT_EQ(::mkfifo((project / ".kelvory/list.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((project / ".kelvory/real/pipe").c_str(), 0644), 0);
  fs::create_symlink("real/pipe", project / ".kelvory/linked.json");
  ASSERT_EQ(::mkfifo((project / ".kelvory/x.json.lock").c_str(), 0644), 0);
  for (const char* name : {"list.json", "linked.json"}) {
    SCOPED_TRACE(name);
    const SystemPath fifo = SystemPath::data(project.path(), name);
    for (const auto& op : std::vector<std::function<void()>>{
             [&] { (void)system_files::read(fifo); },
             [&] { (void)system_files::read_prefix(fifo, 4); },
             [&] { (void)system_files::is_damaged_json_object(fifo); },
             [&] { system_files::create_directories(fifo.child("sub")); },
             // A folder asked for on the way of a write, an append, a lock or a new file.
             [&] { system_files::write(fifo.child("x.json"), "x"); },
             [&] { system_files::append(fifo.child("x.log"), "x"); },
             [&] { (void)system_files::lock(fifo.child("x.json"), std::chrono::milliseconds(100)); },
             [&] { (void)system_files::write_new(fifo, [](size_t n) { return "n" + std::to_string(n); }, "x"); },
             // An append never opens a link at all (the link refusal): the fifo itself only.
             [&] { system_files::append(SystemPath::data(fifo.project_dir(), "list.json"), "x"); },
         }) {
      try {
        op();
        ADD_FAILURE() << "not refused";
      } catch (const ProjectEntryKindError& e) {
        EXPECT_EQ(std::string(e.what()).find("指向项目之外"), std::string::npos) << e.what();
      }
    }
    EXPECT_TRUE(system_files::exists(fifo));
    EXPECT_FALSE(system_files::is_regular_file(fifo));
  }
  EXPECT_THROW((void)system_files::lock(SystemPath::data(project.path(), "x.json"), std::chrono::milliseconds(100)),
               ProjectEntryKindError);
  // The plain reads of any path do not wait either.
  int error = 0;
  EXPECT_FALSE(read_text_file(project / ".kelvory/list.json", &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(read_file_prefix(project / ".kelvory", 10, nullptr, &error));
  EXPECT_EQ(error, EISDIR);
  EXPECT_FALSE(read_tail_window(project / ".kelvory/list.json", 10, &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(fs::symlink_status(project / ".kelvory/list.json").type(), fs::file_type::fifo);
}

// A lock file that is a link is refused as a link out, whether it leads inside, out or nowhere.
TEST(ProjectSystemFiles, ALockFileThatIsALinkIsRefused) {
  for (const char* target : {"inside.txt", "/nonexistent/gone", "../../outside"}) {
    SCOPED_TRACE(target);
    qvtest::TempDir project;
    qvtest::write_file(project / ".kelvory/inside.txt", "");
    fs::create_symlink(target, project / ".kelvory/x.json.lock");
    EXPECT_THROW((void)system_files::lock(SystemPath::data(project.path(), "x.json"), std::chrono::milliseconds(100)),
                 ProjectFolderOutsideError);
  }
}

// A tree copied in merges with what is there, and never writes through a link below the target.
TEST(ProjectSystemFiles, ATreeCopiedInNeverWritesThroughALinkBelowIt) {
  qvtest::TempDir project, outside, source;
  qvtest::write_file(source / "one/SKILL.md", "one");
  qvtest::write_file(source / "two/SKILL.md", "two");
  qvtest::write_file(project / ".claude/skills/keep.md", "kept");
  system_files::copy_tree_in(source.path(), SystemPath::folder(project.path(), ".claude", "skills"));
  EXPECT_EQ(qvtest::read_file(project / ".claude/skills/two/SKILL.md"), "two");
  EXPECT_EQ(qvtest::read_file(project / ".claude/skills/keep.md"), "kept");

  fs::remove_all(project / ".claude/skills/two");
  fs::create_symlink(outside.path(), project / ".claude/skills/two");
  EXPECT_THROW(system_files::copy_tree_in(source.path(), SystemPath::folder(project.path(), ".claude", "skills")),
               ProjectFolderOutsideError);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The links of the source are left out, or followed when asked (a loop back up left out), and
// the names it skips are left out at any depth.
TEST(ProjectSystemFiles, ATreeCopiedInFollowsTheSourceLinksOnlyWhenAsked) {
  qvtest::TempDir project, source, shared;
  qvtest::write_file(shared / "SKILL.md", "shared");
  qvtest::write_file(source / "own/SKILL.md", "own");
  qvtest::write_file(source / "own/node_modules/x.js", "x");
  fs::create_symlink(shared.path(), source / "linked");
  fs::create_symlink(source.path(), source / "own/loop");
  const auto skipped = [](std::string_view name) { return name == "node_modules"; };
  const struct {
    const char* name;
    system_files::TreeCopyInOptions options;
    std::map<std::string, std::string> copied;
  } cases[] = {
      {"links left out", {}, {{"own", "<dir>"}, {"own/SKILL.md", "own"}, {"own/node_modules", "<dir>"},
                               {"own/node_modules/x.js", "x"}}},
      {"links followed, a name skipped", {.follow_links = true, .skip_name = skipped},
       {{"linked", "<dir>"}, {"linked/SKILL.md", "shared"}, {"own", "<dir>"}, {"own/SKILL.md", "own"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project / ".claude");
    system_files::copy_tree_in(source.path(), SystemPath::folder(project.path(), ".claude", "skills"), c.options);
    EXPECT_EQ(system_files_tree(project / ".claude/skills"), c.copied);
  }
}

// A damaged JSON file is recognised and set aside beside itself; a link out is refused first.
TEST(ProjectSystemFiles, ADamagedFileIsSetAsideBesideItself) {
  qvtest::TempDir project, outside;
  const SystemPath file = SystemPath::data(project.path(), "a/b.json");
  qvtest::write_file(project / ".kelvory/a/b.json", "{oops");
  ASSERT_TRUE(system_files::is_damaged_json_object(file));
  const SystemPath aside = system_files::set_damaged_aside(file);
  EXPECT_EQ(aside.parent(), file.parent());
  EXPECT_EQ(qvtest::read_file(aside.display()), "{oops");
  EXPECT_FALSE(system_files::exists(file));

  qvtest::write_file(outside / "b.json", "{oops");
  fs::create_symlink(outside / "b.json", project / ".kelvory/a/b.json");
  EXPECT_THROW((void)system_files::is_damaged_json_object(file), ProjectFolderOutsideError);
  EXPECT_THROW((void)system_files::set_damaged_aside(file), ProjectFolderOutsideError);
  EXPECT_EQ(qvtest::read_file(outside / "b.json"), "{oops");
}

}  // namespace
}  // namespace quorvanel
