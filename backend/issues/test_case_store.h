// backend/issues/test_case_store.h: the test cases, test scripts, groups, plans and
// generation metadata of one user project (TestCaseManager).
//
// Files in `.kelvory/testing` of the project, each written whole (UTF-8, non-ASCII kept,
// 2-space indentation):
//   test-cases.json {"test_cases": [...]}, test-scripts.json {"test_scripts": [...]},
//   test-groups.json {"test_groups": [...]}, test-plans.json {"test_plans": [...], newest first},
//   generation-metadata.json {"last_full_generation": time|null, "modules": {key: {hash, updated_at}}}.
// A missing file, or one without its list key, holds no records. Ids are a prefix ("TC", "TS",
// "GRP", "TP") and a number of at least three digits: the record count plus one, stepped up
// until free. Times are local ISO 8601 without a zone.
//
// Every change is a read, change and atomic replace of one file under that file's lock (one
// per file, across threads and processes: lock_path_for of the file). Operations that change
// two files take the locks in the order scripts, cases, groups, and write in that order too
// (deleting a group writes the cases, then the groups). A file that holds no store (not JSON, the list not a list, over
// kTestStoreMaxFileBytes) fails the operation with TestCaseStoreError and is never written
// over: the user's cases are not regenerable, so the store refuses instead of starting anew.
//
// Threads: any thread but the event loop (every operation reads and writes files). The object
// holds only paths; make one per request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

// A store file larger than this is refused as damaged (reads stay bounded).
inline constexpr size_t kTestStoreMaxFileBytes = 64 * 1024 * 1024;
// The longest script source the store writes (record and file).
inline constexpr size_t kTestScriptMaxCodeBytes = 4 * 1024 * 1024;

// A store file that exists but does not hold its store, or that could not be read; nothing
// was changed.
class TestCaseStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The module hash of the project scanner: 16 hex digits, or "" for a module without files.
using TestModuleHashFn = std::function<std::string(const std::filesystem::path& project_dir,
                                                   std::string_view module_key)>;

struct TestCaseStoreOptions {
  // The backend's installation root (the folder that holds its `backend` code folder); the
  // generated-tests folder is `tests/generated/<project id>` under it. Empty: no
  // generated-tests folder even with a project id.
  std::filesystem::path install_root;
  // The module hash for get_changed_modules; without one that operation throws
  // std::logic_error (it never reports modules it could not look at).
  TestModuleHashFn module_hash;
};

struct TestCaseFilters {
  std::optional<std::string> module, priority, status;
  std::optional<bool> automated;
};

// The module keys of the generation metadata, in the order get_changed_modules looks at them.
inline constexpr std::string_view kTestModuleKeys[] = {"backend_api", "frontend", "backend_core"};

class TestCaseManager {
 public:
  using ojson = nlohmann::ordered_json;

  // Creates `.kelvory/testing` (and, with a project id and an install root, the
  // generated-tests folder). A project id must be one plain path component
  // (std::invalid_argument otherwise); a folder that can't be made throws
  // std::filesystem::filesystem_error.
  explicit TestCaseManager(std::filesystem::path project_dir, std::optional<std::string> project_id = std::nullopt,
                           TestCaseStoreOptions options = {});

  // Cases. Data and updates must be objects (std::invalid_argument). Caller data whose `id` is
  // already in the file is refused (std::invalid_argument): ids stay unique. Updates never
  // change `id`.
  ojson get_test_cases(const TestCaseFilters& filters = {}) const;
  std::optional<ojson> get_test_case(std::string_view case_id) const;
  ojson create_test_case(const ojson& data);
  std::optional<ojson> update_test_case(std::string_view case_id, const ojson& updates);
  bool delete_test_case(std::string_view case_id);
  // All entries in one write; one refused entry stores none.
  ojson batch_create_test_cases(const ojson& items);
  bool has_existing_cases() const;
  std::set<std::string> get_module_case_ids(std::string_view module_key) const;
  void clear_module_cases(std::string_view module_key);

  // Scripts. With `code` and a generated-tests folder the code is also written (atomically,
  // replacing a file or link of that name) to the final component of `file_name`, or to
  // "test_<id in lower case>.py"; a name with no plain final component is refused
  // (std::invalid_argument), as is code over kTestScriptMaxCodeBytes. The covered cases get
  // `automated` and `script_file` in one write of the case file; deleting the script removes
  // its file and clears them again.
  ojson get_test_scripts() const;
  ojson create_test_script(const ojson& data);
  bool delete_test_script(std::string_view script_id);
  ojson get_scripts_by_case_ids(const std::vector<std::string>& case_ids) const;

  // Groups, with live `case_count`, sorted by `order` (missing: 999), ties in file order.
  // Updates never change `id` or `case_count`.
  ojson get_test_groups() const;
  std::optional<ojson> get_test_group(std::string_view group_id) const;
  ojson create_test_group(const ojson& data);
  bool update_test_group(std::string_view group_id, const ojson& updates);
  // Moves the group's cases to `move_to` (or out of any group), in one write of the case
  // file, then removes the group. Moving into the group itself, or into a group that does not
  // exist while there are cases to move, throws std::invalid_argument before any change.
  bool delete_test_group(std::string_view group_id, std::optional<std::string> move_to = std::nullopt);

  // Plans, newest first.
  ojson get_test_plans() const;
  std::optional<ojson> get_test_plan(std::string_view plan_id) const;
  ojson create_test_plan(const ojson& data);
  bool delete_test_plan(std::string_view plan_id);
  std::optional<ojson> get_plan_with_cases(std::string_view plan_id) const;

  // Generation metadata.
  ojson get_metadata() const;
  void update_module_hash(std::string_view module_key, std::string_view hash);
  std::vector<std::string> get_changed_modules() const;

  const SystemPath& testing_dir() const { return testing_dir_; }
  const std::optional<std::filesystem::path>& generated_dir() const { return generated_dir_; }
  SystemPath cases_file() const { return testing_dir_.child("test-cases.json"); }
  SystemPath scripts_file() const { return testing_dir_.child("test-scripts.json"); }
  SystemPath groups_file() const { return testing_dir_.child("test-groups.json"); }
  SystemPath plans_file() const { return testing_dir_.child("test-plans.json"); }
  SystemPath metadata_file() const { return testing_dir_.child("generation-metadata.json"); }

 private:
  std::filesystem::path project_dir_;
  std::optional<std::string> project_id_;
  TestCaseStoreOptions options_;
  SystemPath testing_dir_;
  std::optional<std::filesystem::path> generated_dir_;
};

// A record list file read whole: the list under `key` ([] when the file is missing or lacks
// the key); TestCaseStoreError for a file that holds no such store. For writers that keep the
// lock order above (the group de-duplication).
nlohmann::ordered_json read_test_store_list(const SystemPath& file, std::string_view key);
// {key: items} replaced atomically; the caller holds the file's lock.
void write_test_store_list(const SystemPath& file, std::string_view key, nlohmann::ordered_json items);

// "TC001": `prefix` and the smallest number from the list's size plus one whose id is free.
std::string next_test_store_id(const nlohmann::ordered_json& items, std::string_view prefix);

}  // namespace quorvanel
