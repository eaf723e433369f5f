/*
 * Each check turns the state of a project's files into one CheckResult: it reads what it needs
 * afresh, collects issue texts in a vector and hands them to CheckResult::of, an empty vector
 * meaning nothing was found. JSON metadata comes through read_json_file, whose kind separates an
 * absent file from a broken one. Text files are split or searched as a whole. The checks share no
 * state beyond compiled patterns and do not rely on each other's results, so they can be called in
 * any order.
 */
#include "backend/orchestration/verification/project_file_checks.h"

#include <fnmatch.h>

#include <map>
#include <set>
#include <system_error>

#include "backend/foundation/ports/port_manager.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The check of a metadata file that is absent ("<file> 存在性") or does not read ("<file> 格式");
// nullopt when it read.
std::optional<CheckResult> metadata_file_failure(const JsonFileRead& read, const std::string& file) {
  // Only absence gets the "存在性" name. A file that exists but does not parse or read is reported
  // under "格式", the same name the content checks use afterwards.
  if (read.kind == JsonFileRead::Kind::kAbsent) return CheckResult::of(file + " 存在性", {file + " 不存在"});
  if (read.kind == JsonFileRead::Kind::kParseError) return CheckResult::of(file + " 格式", {"JSON 格式错误: " + read.error});
  if (read.kind == JsonFileRead::Kind::kReadError) return CheckResult::of(file + " 格式", {"读取失败: " + read.error});
  // kOk is the one kind left, so nullopt tells the caller that `read.value` holds a parsed
  // document.
  return std::nullopt;
}

}  // namespace

CheckResult check_project_meta_file(const fs::path& project_dir) {
  auto read = read_json_file(kelvory_file(project_dir, "project-meta.json"));
  if (auto failed = metadata_file_failure(read, "project-meta.json")) return *failed;
  const std::string name = "project-meta.json 格式";
  std::vector<std::string> issues;
  // Only the presence of the keys is tested, so a null value passes. A root that is not an object
  // lacks all of them: `[]` gives four issues.
  for (const char* key : {"tech_stack", "structure", "verification", "milestones"})
    if (!read.value.is_object() || !read.value.contains(key)) issues.push_back(std::string("缺少必要字段: ") + key);
  return CheckResult::of(name, std::move(issues));
}

// Collects the field issues of all records before it returns, with two exceptions that end it
// early: a root that is no array and a record that is no object.
CheckResult check_feature_list_file(const fs::path& project_dir) {
  auto read = read_json_file(kelvory_file(project_dir, "feature-list.json"));
  if (auto failed = metadata_file_failure(read, "feature-list.json")) return *failed;
  const std::string name = "feature-list.json 格式";
  if (!read.value.is_array()) return CheckResult::of(name, {"feature-list.json 必须是数组"});
  std::vector<std::string> issues;
  for (size_t i = 0; i < read.value.size(); ++i) {
    const auto& record = read.value[i];
    const std::string at = std::to_string(i);
    // Nothing below can be asked of a record that is no object, so the check stops here with this
    // single issue, and issues collected from earlier records are not part of the result.
    if (!record.is_object())
      return CheckResult::of(name, {"读取失败: Feature " + at + " 不是对象，而是" + json_kind_word(record)});
    // The id only labels the messages. A record at index 2 without one is reported as "Feature 2
    // (id=?)", and the loop below lists the missing id itself.
    const std::string id = record.contains("id") ? json_as_text(record["id"]) : "?";
    for (const char* key : {"id", "description", "steps", "category", "priority", "depends_on", "passes"})
      if (!record.contains(key)) issues.push_back("Feature " + at + " (id=" + id + "): 缺少字段 '" + key + "'");
    // Tested only when present, because an absent depends_on was already reported as a missing
    // field.
    if (record.contains("depends_on") && !record["depends_on"].is_array())
      issues.push_back("Feature " + at + ": depends_on 必须是数组，当前是 " + json_kind_word(record["depends_on"]));
    if (record.contains("steps")) {
      const auto& steps = record["steps"];
      // null, [], {}, false and 0 all count as having no steps. Booleans and numbers have tests of
      // their own because the JSON type's empty() is false for them.
      bool empty = steps.is_null() || ((steps.is_array() || steps.is_string() || steps.is_object()) && steps.empty()) ||
                   (steps.is_boolean() && !steps.get<bool>()) || (steps.is_number() && steps.get<double>() == 0);
      if (empty) issues.push_back("Feature " + at + ": steps 不能为空");
    }
  }
  return CheckResult::of(name, std::move(issues));
}

// Works in three passes over the allocation: each port's range, ports shared by services, then
// what project-meta.json declares and what its smoke tests call. The last pass needs `allocated`
// filled by the second.
CheckResult check_port_consistency(const fs::path& project_dir) {
  const std::string name = "端口一致性";
  const fs::path ports_file = kelvory_file(project_dir, "allocated-ports.json");
  std::error_code ec;
  // Without an allocation there is nothing to compare, so the check is marked skipped instead of
  // failed.
  if (!fs::exists(ports_file, ec)) return CheckResult::skipped_because(name, "allocated-ports.json 不存在");
  std::vector<std::string> issues;
  // Whatever is thrown inside becomes one more issue at the end. Issues found before the throw
  // stay in the vector, so a broken project-meta.json does not hide a duplicate port.
  try {
    auto read = read_json_file(ports_file);
    if (!read.ok()) throw std::runtime_error("allocated-ports.json: " + read.error);
    if (!read.value.is_object()) throw std::runtime_error("allocated-ports.json 不是对象");
    std::map<int64_t, std::string> first_owner;
    std::set<int64_t> allocated;
    for (const auto& [service, port] : read.value.items()) {
      // Entries that are not JSON integers, such as "3000" in quotes, are passed over here and in
      // the next loop, so they do not enter `allocated`.
      if (!port.is_number_integer()) continue;
      int64_t p = port.get<int64_t>();
      if (p < PROJECT_PORT_MIN || p > PROJECT_PORT_MAX)
        issues.push_back("服务 '" + service + "' 的端口 " + std::to_string(p) + " 超出合法范围 (" +
                         std::to_string(PROJECT_PORT_MIN) + "-" + std::to_string(PROJECT_PORT_MAX) + ")");
    }
    for (const auto& [service, port] : read.value.items()) {
      if (!port.is_number_integer()) continue;
      int64_t p = port.get<int64_t>();
      allocated.insert(p);
      // emplace leaves the first owner in place. If a, b and c all hold 3000, the result is two
      // issues, a with b and a with c.
      auto [it, fresh] = first_owner.emplace(p, service);
      if (!fresh)
        issues.push_back("端口 " + std::to_string(p) + " 被多个服务使用: '" + it->second + "' 和 '" + service + "'");
    }
    auto meta = read_json_file(kelvory_file(project_dir, "project-meta.json"));
    // An absent project-meta.json only leaves out this pass, since check_project_meta_file reports
    // the absence. One that exists but does not read ends the check through the catch below.
    if (meta.kind != JsonFileRead::Kind::kAbsent) {
      if (!meta.ok()) throw std::runtime_error("project-meta.json: " + meta.error);
      // Only the service names are compared, not the port numbers the two files give them.
      if (meta.value.is_object() && meta.value.contains("ports") && meta.value["ports"].is_object())
        for (const auto& [service, _] : meta.value["ports"].items())
          if (!read.value.contains(service))
            issues.push_back("project-meta.json 声明了服务 '" + service + "'，但 allocated-ports.json 中缺少对应端口分配");
      static const Pattern localhost_port(R"(localhost:(\d+))");
      // value() throws on anything but an object, hence the test before it. A `milestones` of
      // another type is dropped by the is_array test that follows.
      const ordered_json milestones =
          meta.value.is_object() ? meta.value.value("milestones", ordered_json::array()) : ordered_json::array();
      if (milestones.is_array()) {
        for (const auto& milestone : milestones) {
          if (!milestone.is_object()) continue;
          for (const auto& test : normalize_smoke_tests(milestone.value("smoke_tests", ordered_json()))) {
            auto url_it = test.find("url");
            if (url_it == test.end() || !url_it->is_string() || url_it->get<std::string>().empty()) continue;
            const std::string url = to_valid_utf8(url_it->get<std::string>());
            auto m = localhost_port.search(url);
            if (!m) continue;
            int64_t port = 0;
            // A digit run too long for 64 bits makes stoll throw. Catching it here keeps one odd
            // URL from ending the whole check. The lookup then uses -1, while the message shows
            // the digits as written.
            try {
              port = std::stoll((*m)[1]);
            } catch (const std::exception&) {
              port = -1;
            }
            if (!allocated.count(port)) issues.push_back("smoke_test 使用了未分配端口 " + (*m)[1] + ": " + url);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    issues.push_back(std::string("端口检查失败: ") + e.what());
  }
  return CheckResult::of(name, std::move(issues));
}

// Looks for business keywords in the descriptions of features whose milestone_domain is exactly
// "Milestone 1". It reads the feature list itself, so it does not need check_feature_list_file to
// have passed.
CheckResult check_milestone1_scope(const fs::path& project_dir) {
  const std::string name = "Milestone 1 scope";
  auto read = read_json_file(kelvory_file(project_dir, "feature-list.json"));
  // Holds the reason the list cannot be used, so that absent, unreadable and wrongly shaped files
  // share one message format. Empty means the list is a usable array.
  std::string failure;
  if (read.kind == JsonFileRead::Kind::kAbsent) failure = "feature-list.json 不存在";
  else if (!read.ok()) failure = read.error;
  else if (!read.value.is_array()) failure = "feature-list.json 必须是数组";
  if (!failure.empty()) return CheckResult::of(name, {"Milestone 1 scope 检查失败: " + failure});
  static const char* const kKeywords[] = {"登录", "注册", "认证", "auth", "login", "register", "CRUD", "增删改查", "用户管理"};
  std::vector<std::string> issues;
  for (const auto& record : read.value) {
    // Records that are no objects are left to check_feature_list_file, which reports them.
    if (!record.is_object()) continue;
    auto domain = record.find("milestone_domain");
    if (domain == record.end() || !domain->is_string() || *domain != "Milestone 1") continue;
    std::string description;
    if (auto d = record.find("description"); d != record.end() && !d->is_null()) description = json_as_text(*d);
    // Description and keyword are both lowered, so "CRUD" in the table also finds "crud". The
    // match is by substring: "auth" is found in "OAuth" too. The message quotes the description in
    // its own case.
    const std::string lowered = utf8_lower(to_valid_utf8(description));
    for (const char* keyword : kKeywords) {
      if (lowered.find(utf8_lower(keyword)) == std::string::npos) continue;
      issues.push_back("Milestone 1 不应包含业务逻辑。Feature " + json_as_text(record.value("id", ordered_json("?"))) +
                       ": '" + description + "' 包含关键词 '" + keyword +
                       "'。Milestone 1 应仅包含：项目脚手架、依赖安装、健康检查、容器启动。");
      // One issue per feature is enough. "register and login" is reported for 'login' alone,
      // because that keyword stands earlier in the table.
      break;
    }
  }
  return CheckResult::of(name, std::move(issues));
}

// One manifest is enough, whatever the stack. Only the project root is looked at, and a path that
// cannot be examined counts as absent.
CheckResult check_dependency_files(const fs::path& project_dir) {
  std::error_code ec;
  for (const char* manifest : {"package.json", "requirements.txt", "pom.xml", "build.gradle", "go.mod"})
    if (fs::exists(project_dir / manifest, ec)) return CheckResult::of("依赖文件存在性", {});
  return CheckResult::of("依赖文件存在性",
                         {"未找到任何依赖文件（package.json, requirements.txt, pom.xml, build.gradle, go.mod）。项目可能未正确初始化。"});
}

namespace {

// Whether one `.gitignore` line ignores the root entry `entry` (already lower-cased).
bool gitignore_line_covers(std::string line, const std::string& entry) {
  line = trim(line);
  if (line.empty() || line[0] == '#' || line[0] == '!') return false;
  if (line.rfind("**/", 0) == 0) line = line.substr(3);
  if (line[0] == '/') line = line.substr(1);
  while (line.size() > 3 && line.compare(line.size() - 3, 3, "/**") == 0) line.resize(line.size() - 3);
  while (!line.empty() && line.back() == '/') line.pop_back();
  if (line.empty()) return false;
  // With FNM_PATHNAME a slash has to match a slash, so "frontend/node_modules" does not cover the
  // root entry. FNM_PERIOD is not set, so a leading "*" also matches the dot of ".env".
  return ::fnmatch(line.c_str(), entry.c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

CheckResult check_gitignore(const fs::path& project_dir) {
  const std::string name = ".gitignore 检查";
  const fs::path file = project_dir / ".gitignore";
  std::error_code ec;
  if (!fs::exists(file, ec)) return CheckResult::of(name, {".gitignore 不存在，可能导致敏感文件被提交"});
  std::string error;
  auto text = read_project_text(file, &error);
  if (!text) return CheckResult::of(name, {".gitignore 读取失败: " + error});
  std::vector<std::string> lines;
  // The whole text is lowered once, and the entries below are written in lower case, so the match
  // ignores case.
  std::string lowered = utf8_lower(to_valid_utf8(*text));
  // `pos <= size` lets the last piece through when the file has no final newline. An empty file
  // yields one empty line, which covers nothing, so all three entries are reported.
  for (size_t pos = 0; pos <= lowered.size();) {
    size_t end = lowered.find('\n', pos);
    if (end == std::string::npos) end = lowered.size();
    lines.push_back(lowered.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::string> issues;
  const std::pair<const char*, const char*> entries[] = {{"node_modules", "node_modules 未被忽略"},
                                                         {".env", ".env 文件未被忽略，可能泄露密钥"},
                                                         {"__pycache__", "__pycache__ 未被忽略"}};
  for (const auto& [entry, message] : entries) {
    bool covered = false;
    for (const auto& line : lines) covered = covered || gitignore_line_covers(line, entry);
    if (!covered) issues.push_back(message);
  }
  return CheckResult::of(name, std::move(issues));
}

// Counts credential-like assignments in the `.env*` files of the project root. The issues carry
// the file name and the number of hits, not the matched text, so a found credential is not copied
// into the result.
CheckResult check_sensitive_files(const fs::path& project_dir) {
  // Needs at least 20 key characters after the equals sign: `API_KEY=abcdefghijklmnopqrst` counts,
  // `API_KEY=short` does not.
  static const Pattern api_key(R"((?i)(?:sk|pk|api[_-]?key)[_-]?\w*\s*=\s*["']?[A-Za-z0-9_\-]{20,})");
  // Needs at least 8 characters, and the lookahead rejects a value followed by or containing a
  // placeholder word: `PASSWORD=abcd1234` counts, `PASSWORD=changeme123` does not.
  static const Pattern password(
      R"((?i)(?:password|passwd|secret)\s*=\s*["']?(?!.*(?:changeme|placeholder|example|your_))[A-Za-z0-9!@#$%^&*]{8,})");
  const std::pair<const Pattern*, const char*> patterns[] = {{&api_key, "疑似真实 API 密钥"},
                                                             {&password, "疑似真实密码（非占位符）"}};
  std::vector<std::string> issues;
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing. Subfolders are not
  // entered.
  for (fs::directory_iterator it(project_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file_name = it->path().filename().string();
    // A prefix test, so ".env.local" and ".env.example" are searched as well as ".env".
    if (file_name.rfind(".env", 0) != 0) continue;
    auto text = read_project_text(it->path());
    if (!text || !is_valid_utf8(*text)) continue;
    for (const auto& [pattern, message] : patterns) {
      PatternCounter counter(*pattern);
      auto count = counter.count(*text);
      // No count means the match limit was hit. That is reported as an issue of its own so an
      // unfinished search is not mistaken for zero hits.
      if (!count) issues.push_back(file_name + ": " + message + "检查超出匹配限制，未能完成");
      else if (*count > 0) issues.push_back(file_name + ": " + message + " (发现 " + std::to_string(*count) + " 处)");
    }
  }
  return CheckResult::of("敏感文件检查", std::move(issues));
}

}  // namespace quorvanel
