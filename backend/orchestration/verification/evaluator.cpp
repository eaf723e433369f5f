/*
 * Has a model score a feature or a milestone over the Messages API and turns its JSON reply into a
 * verdict, issues and fix actions. An evaluation gathers facts from the project directory, builds
 * a prompt, sends it with retries, parses the reply, derives fix actions and last holds the
 * verdict to a score threshold. A failed call or an unusable reply becomes a passing result with
 * score -1, so an outage does not count as a failure. The work reads files, waits on the network
 * and sleeps between attempts, so it must run off the event loop; the async variants hand it to
 * http::run_blocking.
 */
#include "backend/orchestration/verification/evaluator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "backend/foundation/remote/vendor_api_client.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/provider_utils.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/http/task.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const NamedLogger evaluator_log{"independent_evaluator"};

// The max_tokens of a call. A reply cut at this limit can end inside its JSON; it then fails to
// parse and the evaluation is skipped, so a longer answer format needs a higher limit.
constexpr int kEvaluatorAnswerTokens = 2000;
// Serves twice for a milestone: the score its verdict must reach, and the score from which no fix
// actions are made. Reaching it exactly is enough for both.
constexpr double kMilestoneThreshold = 70.0;
constexpr double kSubScoreThreshold = 50.0;
// How much of an unusable reply is kept as `raw_response` in the details.
constexpr size_t kRawResponseChars = 500;

// A failure that is not worth another attempt (no key, a vendor that must not get the key, a
// reply without text).
struct EvaluatorStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Invalid UTF-8, as a file path may contain, is replaced instead of making dump throw, so a prompt
// can be built from such text.
std::string prompt_json(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// A field after its label: a text as written, anything else as JSON, "N/A" when absent.
std::string prompt_field(const ordered_json& record, const char* key) {
  // The is_object test comes first because contains and operator[] are then used on an object
  // only; a null value reads as absent.
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "N/A";
  const auto& value = record[key];
  return value.is_string() ? value.get<std::string>() : prompt_json(value);
}

// Gives a copy, so the result stays valid after `record` is gone. A null member yields the
// fallback just as a missing one does, and so does a record that is not an object.
ordered_json member_or(const ordered_json& record, const char* key, ordered_json fallback) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return fallback;
  return record[key];
}

const char* flag_text(bool flag) { return flag ? "True" : "False"; }

// Anything but an array gives an empty array, so the prompt builders can pass on unchecked input.
ordered_json first_n(const ordered_json& list, size_t n) {
  ordered_json out = ordered_json::array();
  if (!list.is_array()) return out;
  for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
  return out;
}

// A result that passes without having been judged. The score tells the cases apart: 100 for a
// feature that needs no evaluation, -1 when an evaluation was due but gave no usable answer.
EvaluationResult skip_result(double score, std::vector<std::string> suggestions, ordered_json details) {
  EvaluationResult r;
  r.passed = true;
  r.score = score;
  r.suggestions = std::move(suggestions);
  r.details = std::move(details);
  return r;
}

// For failures of the call, and for exceptions thrown while the reply is read; `reason` carries
// the exception text.
EvaluationResult unavailable_result(const std::string& reason) {
  return skip_result(-1.0, {"AI 评估暂不可用，已自动跳过"}, {{"skipped", true}, {"reason", reason}});
}

// For a reply that arrived but holds no usable result. The start of the reply goes into the
// details so that the cause can be seen there.
EvaluationResult parse_failure_result(const std::string& reason, const std::string& reply) {
  return skip_result(-1.0, {"AI 评估结果解析失败，已自动跳过"},
                     {{"skipped", true}, {"reason", reason}, {"raw_response", std::string(utf8_prefix(reply, kRawResponseChars))}});
}

// The Messages API endpoint a call uses and its key.
struct EvaluatorEndpoint {
  std::string key;
  // True when `key` is a claude instance's auth_token; it is passed on as key_is_bearer. An
  // api_key or a key from the options leaves it false.
  bool bearer = false;
  std::string base_url;
};

// Whether an instance of another type names an Anthropic-compatible endpoint: a path segment
// "anthropic" in its base_url (such as https://gateway.example/anthropic/v1).
bool anthropic_compatible_url(const std::string& base_url) {
  const std::string lower = to_lower(base_url);
  const size_t scheme = lower.find("://");
  if (scheme == std::string::npos) return false;
  // The search for the segment begins at the first slash after the host, so a host name containing
  // "anthropic" does not count. A URL without a scheme or without a path is refused.
  const size_t path = lower.find('/', scheme + 3);
  if (path == std::string::npos) return false;
  for (size_t at = lower.find("/anthropic", path); at != std::string::npos; at = lower.find("/anthropic", at + 1)) {
    const size_t end = at + 10;
    if (end == lower.size() || lower[end] == '/' || lower[end] == '?') return true;
  }
  return false;
}

// Trimmed, so a value of blanks alone counts as empty in the key checks of pick_endpoint.
std::string instance_text(const nlohmann::json& instance, const char* key) { return trim(text_field(instance, key)); }

// Chooses in a fixed order: a key in the options, then the provider instance the project uses for
// "verification". Each way out either returns a non-empty key together with the base_url that
// belongs to it, or throws EvaluatorStop, which ends the evaluation without a retry.
EvaluatorEndpoint pick_endpoint(const EvaluatorOptions& options, const fs::path& project_dir) {
  // A key in the options wins over the project's settings and goes with the base_url of the
  // options, never with that of an instance.
  if (options.api_key && !options.api_key->empty()) return {*options.api_key, false, options.base_url};
  if (!project_dir.empty()) {
    const auto id = ProjectConfig(project_dir).get_effective_provider_instance_id("verification");
    if (id && !id->empty()) {
      if (auto instance = provider_instances().get_provider_instance(*id)) {
        const std::string type = provider_utils::instance_type(*instance);
        const std::string base_url = instance_text(*instance, "base_url");
        if (type == "claude") {
          const std::string token = instance_text(*instance, "auth_token");
          // auth_token is preferred to api_key, and `bearer` follows from which of the two was
          // taken. With both empty, control falls through to the "no key" stop at the end.
          const std::string key = token.empty() ? instance_text(*instance, "api_key") : token;
          if (!key.empty()) return {key, !token.empty(), base_url};
        } else if (anthropic_compatible_url(base_url)) {
          const std::string key = instance_text(*instance, "api_key");
          if (!key.empty()) return {key, false, base_url};
        } else {
          // Thrown before any request is built, so the key of an instance for another kind of API
          // is not sent to a Messages endpoint.
          throw EvaluatorStop("provider 实例 " + *id + " 的类型 " + type +
                              " 不支持 Anthropic Messages API，未发送评估请求");
        }
      }
    }
  }
  // Reached when there is no project directory, no configured or known instance, or an instance
  // whose key is empty.
  throw EvaluatorStop(kEvaluatorNoKey);
}

// Status 0 is a failure without an HTTP status, which error_kind words as a connection failure or
// timeout. Every status from 400 up is tried again, so 401 is repeated just like 429 or 503.
bool retryable(const VendorApiError& e) { return e.status() == 0 || e.status() >= 400; }

std::string error_kind(const VendorApiError& e) {
  if (e.status() == 429) return "速率限制 HTTP 429";
  if (e.status() >= 400) return "HTTP " + std::to_string(e.status());
  return "连接失败或超时";
}

// The default wait between attempts, used when the options supply none. It blocks the calling
// thread, one more reason to stay off the event loop.
void steady_wait(std::chrono::milliseconds delay) {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
}

// For the log line only; whole seconds print without a fraction, so 2000 ms gives "2".
std::string delay_seconds(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(static_cast<double>(ms) / 1000.0);
}

// The JSON text of a reply: the first ```json fence, else the first ``` fence (an unclosed
// fence runs to the end), else the whole reply.
std::string reply_json_text(const std::string& reply) {
  // A fence marked json wins even when a plain fence comes before it. For "```json\n{}\n```" start
  // is 7 and the closing fence is at 11, so the text between them trims to "{}".
  size_t start = std::string::npos;
  if (size_t at = reply.find("```json"); at != std::string::npos) start = at + 7;
  else if (size_t plain = reply.find("```"); plain != std::string::npos) start = plain + 3;
  if (start == std::string::npos) return trim(reply);
  const size_t end = reply.find("```", start);
  return trim(reply.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Items that are not strings are kept as their JSON text instead of being dropped, so the
// positions still line up between issues, issue_codes and suggestions. A value that is not an
// array gives an empty list.
std::vector<std::string> text_list(const ordered_json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// A sub-score of `details` (0 when absent); throws when it is not a number.
const ordered_json& sub_score(const ordered_json& details, const char* key) {
  // Static because the function returns a reference, which must outlive the call.
  static const ordered_json zero = 0;
  if (!details.contains(key)) return zero;
  const auto& value = details[key];
  // A null member is present but not a number, so it throws here, whereas member_or would treat it
  // as absent.
  if (!value.is_number()) throw std::runtime_error(std::string("details.") + key + " 不是数字");
  return value;
}

// The reference points into `result`, which must outlive it and the sub-scores taken from it. A
// throw from here or from sub_score makes the whole evaluation an unavailable result.
const ordered_json& details_object(const EvaluationResult& result) {
  if (!result.details.is_object()) throw std::runtime_error("评估结果的 details 不是对象");
  return result.details;
}

// The reply's verdict must also reach the threshold; a result that was not evaluated keeps
// its pass.
void apply_threshold(EvaluationResult& result, double threshold) {
  // Against a threshold of 70, a reply with passed true and score 69.5 ends as failed, and one
  // with passed false and score 95 stays failed. Reaching the threshold exactly passes.
  if (!result.not_evaluated()) result.passed = result.passed && result.score >= threshold;
}

// Decides whether a feature is evaluated at all. The text "P0" and the integer 1 count; "P1", 0
// and 1.0 do not.
bool is_p0(const ordered_json& priority) {
  if (priority.is_string()) return priority.get<std::string>() == "P0";
  return priority.is_number_integer() && priority.get<int64_t>() == 1;
}

// Files below `root` whose name ends in one of `suffixes`, newest first, at most `limit`.
ordered_json recent_files(const fs::path& root, const std::vector<std::string>& suffixes, size_t limit,
                          size_t max_entries) {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  // `ec` belongs to the walk: an error ends it and what was found so far is still used. A root
  // that cannot be opened gives an empty list.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // `seen` counts every entry visited, directories and non-matching files too, which bounds the
  // time spent in a huge tree. When the bound is hit, the result is the newest of the entries
  // seen, not of the whole tree.
  for (size_t seen = 0; !ec && it != end && seen < max_entries; it.increment(ec), ++seen) {
    // Separate from `ec`, so that one unreadable entry is passed over without ending the walk.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    if (std::none_of(suffixes.begin(), suffixes.end(), [&](const std::string& s) { return name.ends_with(s); }))
      continue;
    const auto when = it->last_write_time(entry_ec);
    if (entry_ec) continue;  // vanished meanwhile
    found.emplace_back(when, it->path().string());
  }
  // Stable, so files with equal write times keep the order of the walk.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ordered_json out = ordered_json::array();
  for (size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(found[i].second);
  return out;
}

// Test files anywhere below the project, grouped by pattern in the order test_*.py,
// *.test.ts, *.test.tsx, *.spec.ts.
ordered_json test_files(const fs::path& project_dir, size_t max_entries) {
  // One list per pattern. The walk mixes the kinds, and only the joined lists give the grouped
  // order: a.spec.ts found before test_b.py still comes after it. As the prompt shows just the
  // first five paths, this order decides which are shown.
  std::vector<std::string> groups[4];
  std::error_code ec;
  fs::recursive_directory_iterator it(project_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (size_t seen = 0; !ec && it != end && seen < max_entries; it.increment(ec), ++seen) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    int group = -1;
    // The first match wins, so a file is listed once. Names ending in ".test.tsx" do not end in
    // ".test.ts", so those two cases cannot overlap.
    if (name.starts_with("test_") && name.ends_with(".py")) group = 0;
    else if (name.ends_with(".test.ts")) group = 1;
    else if (name.ends_with(".test.tsx")) group = 2;
    else if (name.ends_with(".spec.ts")) group = 3;
    if (group >= 0) groups[group].push_back(it->path().string());
  }
  ordered_json out = ordered_json::array();
  for (auto& group : groups)
    for (auto& path : group) out.push_back(std::move(path));
  return out;
}

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// absent.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Shared by both prompts and left open at the end: each prompt must append its own example codes
// directly after it.
const char* const kIssueCodeFormat = "- 格式为 `大类:具体标识`，例如 ";

}  // namespace

ordered_json FixAction::to_json() const {
  return {{"skill", skill}, {"reason", reason}, {"priority", priority}, {"params", params}};
}

ordered_json EvaluationResult::to_dict() const {
  ordered_json out = ordered_json::object();
  out["passed"] = passed;
  out["score"] = score;
  out["issues"] = issues;
  out["suggestions"] = suggestions;
  out["details"] = details;
  out["fix_actions"] = ordered_json::array();
  for (const auto& fix : fix_actions) out["fix_actions"].push_back(fix.to_json());
  out["issue_codes"] = issue_codes;
  return out;
}

// Only the text "P1" lowers the threshold to 50. Anything else, numbers and null included, gets
// 70.
double priority_threshold(const ordered_json& priority) {
  if (priority.is_string() && priority.get<std::string>() == "P1") return 50.0;
  return 70.0;
}

IndependentEvaluator::IndependentEvaluator() : IndependentEvaluator(EvaluatorOptions{}) {}
IndependentEvaluator::IndependentEvaluator(EvaluatorOptions options) : options_(std::move(options)) {}

EvaluationResult IndependentEvaluator::evaluate_feature(const fs::path& project_dir, const ordered_json& feature,
                                                        const std::string& project_id) const {
  // A feature without a priority is not evaluated either.
  const ordered_json priority = member_or(feature, "priority", nullptr);
  // This return comes before the thread check and before any file access, so a feature that is not
  // P0 may be passed in from any thread.
  if (!is_p0(priority)) return skip_result(100.0, {}, {{"skipped", "非 P0/P1 feature，跳过评估"}});
  // Thrown outside the try below, so calling from the event loop surfaces as an exception and does
  // not turn into a skipped evaluation. The same holds for exceptions while the context is
  // gathered, such as an unreadable project-meta.json.
  if (http::on_loop_thread()) throw std::logic_error("IndependentEvaluator blocks: call it off the event loop");
  const ordered_json context = _gather_feature_context(project_dir);
  const std::string prompt = _build_feature_evaluation_prompt(feature, context);
  try {
    // From here on every std::exception becomes a passing "unavailable" result: no key, retries
    // used up, a score that is not a number, or malformed sub-scores.
    EvaluationResult result = _parse_evaluation_response(_call_api_with_retry(prompt, project_dir, project_id));
    // Fix actions depend on the score and its details, not on `passed`, so a reply that calls
    // itself failed but scores 85 gets none.
    result.fix_actions = _generate_fix_actions(result, feature);
    apply_threshold(result, priority_threshold(priority));
    return result;
  } catch (const std::exception& e) {
    evaluator_log()->warn("Feature 评估 API 调用失败（重试耗尽）: {}", e.what());
    return unavailable_result(e.what());
  }
}

EvaluationResult IndependentEvaluator::evaluate_milestone(const fs::path& project_dir, const ordered_json& milestone,
                                                          const ordered_json& completed_features,
                                                          const ordered_json& failed_features,
                                                          const std::string& project_id) const {
  // Unlike for features there is no priority gate, so each milestone call needs a thread that may
  // block.
  if (http::on_loop_thread()) throw std::logic_error("IndependentEvaluator blocks: call it off the event loop");
  const ordered_json context = _gather_milestone_context(project_dir, milestone);
  const ordered_json failed = failed_features.is_array() ? failed_features : ordered_json::array();
  const std::string prompt = _build_milestone_evaluation_prompt(milestone, completed_features, failed, context);
  try {
    EvaluationResult result = _parse_evaluation_response(_call_api_with_retry(prompt, project_dir, project_id));
    result.fix_actions = _generate_fix_actions_for_milestone(result, milestone);
    // A milestone has one fixed threshold and no priority; the same constant decides above whether
    // fix actions are made.
    apply_threshold(result, kMilestoneThreshold);
    return result;
  } catch (const std::exception& e) {
    evaluator_log()->warn("里程碑评估 API 调用失败（重试耗尽）: {}", e.what());
    return unavailable_result(e.what());
  }
}

http::Task<EvaluationResult> IndependentEvaluator::evaluate_feature_async(fs::path project_dir, ordered_json feature,
                                                                        std::string project_id) const {
  // The job holds its own copies of the evaluator and the arguments, so the worker thread does not
  // depend on objects that the caller may change or destroy while it runs.
  auto job = [self = *this, project_dir, feature, project_id] {
    return self.evaluate_feature(project_dir, feature, project_id);
  };
  co_return co_await http::run_blocking(job);
}

http::Task<EvaluationResult> IndependentEvaluator::evaluate_milestone_async(fs::path project_dir, ordered_json milestone,
                                                                          ordered_json completed_features,
                                                                          ordered_json failed_features,
                                                                          std::string project_id) const {
  auto job = [self = *this, project_dir, milestone, completed_features, failed_features, project_id] {
    return self.evaluate_milestone(project_dir, milestone, completed_features, failed_features, project_id);
  };
  co_return co_await http::run_blocking(job);
}

ordered_json IndependentEvaluator::_gather_feature_context(const fs::path& project_dir) const {
  std::string frontend_root = "frontend", backend_root = "backend";
  const fs::path meta_file = kelvory_file(project_dir, "project-meta.json");
  if (file_exists(meta_file)) {
    JsonFileRead meta = read_json_file(meta_file);
    // A missing file keeps the default roots, but one that exists and cannot be read throws. This
    // runs outside the try in evaluate_feature, so the exception reaches the caller.
    if (!meta.ok()) throw std::runtime_error("project-meta.json 无法读取: " + meta.error);
    const ordered_json structure = member_or(meta.value, "structure", ordered_json::object());
    if (structure.is_object()) {
      if (structure.contains("frontend_root") && structure["frontend_root"].is_string())
        frontend_root = structure["frontend_root"].get<std::string>();
      if (structure.contains("backend_root") && structure["backend_root"].is_string())
        backend_root = structure["backend_root"].get<std::string>();
    }
  }
  // "Changed" means most recently written: up to 10 frontend files, then up to 10 backend files,
  // each group newest first. No version control is consulted.
  ordered_json changed = ordered_json::array();
  // The roots come from the project's own metadata, so they pass through confined_path first. A
  // root that yields no path or is not a directory adds no files.
  if (auto root = confined_path(project_dir, frontend_root); root && fs::is_directory(*root))
    for (auto& f : recent_files(*root, {".tsx", ".ts", ".jsx", ".js"}, 10, options_.max_walk_entries)) changed.push_back(f);
  if (auto root = confined_path(project_dir, backend_root); root && fs::is_directory(*root))
    for (auto& f : recent_files(*root, {".py", ".js", ".ts"}, 10, options_.max_walk_entries)) changed.push_back(f);
  ordered_json context = ordered_json::object();
  context["changed_files"] = std::move(changed);
  context["test_files"] = test_files(project_dir, options_.max_walk_entries);
  context["has_readme"] = file_exists(project_dir / "README.md");
  return context;
}

ordered_json IndependentEvaluator::_gather_milestone_context(const fs::path& project_dir,
                                                             const ordered_json& milestone) const {
  ordered_json context = ordered_json::object();
  context["smoke_tests"] = member_or(milestone, "smoke_tests", ordered_json::array());
  context["validation_coverage"] = member_or(milestone, "validation_coverage", ordered_json::object());
  context["has_docker_compose"] = file_exists(project_dir / "docker-compose.yml");
  context["has_readme"] = file_exists(project_dir / "README.md");
  // Any one of the three files is enough.
  context["has_api_docs"] = file_exists(project_dir / "docs/API.md") || file_exists(project_dir / "docs/api.md") ||
                            file_exists(project_dir / "backend/README.md");
  return context;
}

std::string IndependentEvaluator::_build_feature_evaluation_prompt(const ordered_json& feature,
                                                                   const ordered_json& context) {
  const ordered_json changed = member_or(context, "changed_files", ordered_json::array());
  const ordered_json tests = member_or(context, "test_files", ordered_json::array());
  // Kept as real JSON and parsed, so a typing error in the example throws here instead of reaching
  // the model. The names under `details` must match those _generate_fix_actions reads, because a
  // sub-score under another name counts as 0 there.
  const ordered_json example = ordered_json::parse(R"({
  "passed": true,
  "score": 85.0,
  "issue_codes": ["MISSING_UNIT_TEST:auth_service", "CODE_SMELL:duplicated_validation"],
  "issues": ["auth_service 缺少单元测试", "表单校验逻辑重复"],
  "suggestions": ["为 auth_service 补充单元测试", "抽取公共校验函数"],
  "details": {"code_quality": 25, "test_coverage": 20, "documentation": 18, "functionality": 20}
})");
  std::string p;
  p += "你是一名资深的代码审查专家，负责评估一个 Feature 的实现质量。\n\n";
  p += "# Feature 信息\n";
  p += "**ID**: " + prompt_field(feature, "id") + "\n";
  p += "**描述**: " + prompt_field(feature, "description") + "\n";
  p += "**类别**: " + prompt_field(feature, "category") + "\n";
  p += "**优先级**: " + prompt_field(feature, "priority") + "\n";
  p += "**实现步骤**:\n" + prompt_json(member_or(feature, "steps", ordered_json::array())) + "\n\n";
  p += "# 上下文信息\n";
  // The heading gives the size of the gathered list and the block its first five paths: with 7
  // frontend and 3 backend files it says 10 and shows five frontend files.
  p += "**修改的文件** (" + std::to_string(changed.size()) + " 个):\n" + prompt_json(first_n(changed, 5)) + "\n";
  p += "**测试文件** (" + std::to_string(tests.size()) + " 个):\n" + prompt_json(first_n(tests, 5)) + "\n";
  p += std::string("**README 更新**: ") + flag_text(member_or(context, "has_readme", false) == true) + "\n\n";
  p += "# 评估任务\n请从以下 4 个维度为该 Feature 打分（总分 0-100）:\n";
  p += "1. **代码质量** (30 分): 可读性、最佳实践、无明显代码异味\n";
  p += "2. **测试覆盖** (30 分): 单元测试、集成测试、关键路径覆盖\n";
  p += "3. **文档完整性** (20 分): 注释、README、API 文档是否更新\n";
  p += "4. **功能完整性** (20 分): 是否实现了所有步骤，无遗漏\n\n";
  p += "# 输出格式\n请以 JSON 格式输出评估结果（放在 ```json 代码块中），格式如下:\n```json\n" + prompt_json(example) +
       "\n```\n其中 issues 与 issue_codes 一一对应，suggestions 与 issues 一一对应。\n\n";
  p += "**issue_codes 规则**:\n- 每个 issue 必须对应一个 issue_code，数量与 issues 相同\n";
  p += std::string(kIssueCodeFormat) + "`MISSING_API:/api/auth/login`、`MISSING_TEST:user_service`、`NO_README`\n";
  p += "- 同一问题在每次评估中必须给出相同的 code，与措辞无关\n";
  p += "- 常用大类: MISSING_API, MISSING_TEST, MISSING_DOC, CODE_SMELL, SECURITY_ISSUE, NO_README, INCOMPLETE_FEATURE\n\n";
  p += "**评分标准**:\n- 90-100: 优秀，passed=true\n- 70-89: 良好，passed=true\n- 50-69: 合格，passed=true，仍有改进空间\n"
       "- 0-49: 不合格，passed=false\n\n";
  p += "请开始评估。\n";
  return p;
}

std::string IndependentEvaluator::_build_milestone_evaluation_prompt(const ordered_json& milestone,
                                                                     const ordered_json& completed,
                                                                     const ordered_json& failed,
                                                                     const ordered_json& context) {
  // Keeps the prompt short: at most ten items, each cut down to the named keys. A missing key is
  // written as null, so the entries all have the same shape.
  auto pick = [](const ordered_json& list, std::initializer_list<const char*> keys) {
    ordered_json out = ordered_json::array();
    for (const auto& item : first_n(list, 10)) {
      ordered_json entry = ordered_json::object();
      for (const char* key : keys) entry[key] = member_or(item, key, nullptr);
      out.push_back(std::move(entry));
    }
    return out;
  };
  // Totals are taken from the full lists, so 14 completed features are announced as 14 although
  // ten are listed. Input that is not an array counts as 0.
  const size_t completed_count = completed.is_array() ? completed.size() : 0;
  const size_t failed_count = failed.is_array() ? failed.size() : 0;
  // The names under `details` are read back by _generate_fix_actions_for_milestone; change both
  // together.
  const ordered_json example = ordered_json::parse(R"({
  "passed": true,
  "score": 80.0,
  "issue_codes": ["MISSING_API:/api/v1/workflow/start", "MISSING_DOCKER_SERVICE:celery"],
  "issues": ["缺少启动工作流的 API", "docker-compose 缺少 celery 服务"],
  "suggestions": ["实现 /api/v1/workflow/start", "在 docker-compose.yml 中加入 celery 服务"],
  "details": {"functionality": 32, "integration": 24, "testing": 15, "documentation": 9}
})");
  std::string p;
  p += "你是一名资深的项目经理，负责评估一个里程碑的完成度。\n\n";
  p += "# 里程碑信息\n";
  p += "**名称**: " + prompt_field(milestone, "name") + "\n";
  p += "**描述**: " + prompt_field(milestone, "description") + "\n";
  p += "**Smoke Tests**:\n" + prompt_json(member_or(milestone, "smoke_tests", ordered_json::array())) + "\n\n";
  p += "# 已完成的 Features\n总计: " + std::to_string(completed_count) + " 个\n" +
       prompt_json(pick(completed, {"id", "description"})) + "\n\n";
  p += "# 验证失败的 Features\n总计: " + std::to_string(failed_count) + " 个\n" +
       prompt_json(pick(failed, {"id", "description", "status", "last_validation_errors"})) + "\n\n";
  p += "# 业务验证覆盖\n" + prompt_json(member_or(context, "validation_coverage", ordered_json::object())) + "\n\n";
  p += "# 上下文信息\n";
  p += std::string("- **Docker Compose 存在**: ") + flag_text(member_or(context, "has_docker_compose", false) == true) + "\n";
  p += std::string("- **README 存在**: ") + flag_text(member_or(context, "has_readme", false) == true) + "\n";
  p += std::string("- **API 文档存在**: ") + flag_text(member_or(context, "has_api_docs", false) == true) + "\n\n";
  p += "# 评估任务\n请从以下 4 个维度为该里程碑打分（总分 0-100）:\n";
  p += "1. **功能完整性** (40 分): 所有 Feature 是否完成，无遗漏，行为符合预期\n";
  p += "2. **集成质量** (30 分): 前后端是否集成，容器配置是否完整，服务能否启动\n";
  p += "3. **测试覆盖** (20 分): 是否定义了 smoke tests，关键路径是否覆盖\n";
  p += "4. **文档完整性** (10 分): README 是否更新，API 文档是否完整，部署文档是否清晰\n\n";
  p += "# 输出格式\n请以 JSON 格式输出评估结果（放在 ```json 代码块中），格式如下:\n```json\n" + prompt_json(example) +
       "\n```\n其中 issues 与 issue_codes 一一对应，suggestions 与 issues 一一对应。\n\n";
  p += "**issue_codes 规则**:\n- 每个 issue 必须对应一个 issue_code，数量与 issues 相同\n";
  p += std::string(kIssueCodeFormat) + "`MISSING_API:/api/auth/login`、`MISSING_WS:/ws/tasks`、`MISSING_DOCKER_SERVICE:redis`\n";
  p += "- 同一问题在每次评估中必须给出相同的 code，与措辞无关\n";
  p += "- 常用大类: MISSING_API, MISSING_WS, MISSING_FRONTEND_ROUTE, MISSING_DOCKER_SERVICE, MISSING_TEST, MISSING_DOC, "
       "NO_README, INCOMPLETE_FEATURE, INTEGRATION_BROKEN\n\n";
  p += "**评分标准**:\n- 90-100: 优秀，passed=true\n- 70-89: 良好，passed=true\n- 50-69: 合格，passed=true，仍有改进空间\n"
       "- 0-49: 不合格，passed=false\n\n";
  p += "请开始评估。\n";
  return p;
}

// Separates two kinds of bad reply. Text that is not a JSON object, or a negative score, returns a
// parse-failure result with an excerpt of the reply; a score that is not a number throws, and the
// evaluate methods turn that into an unavailable result. Neither is sent again, since retries end
// once a reply has text.
EvaluationResult IndependentEvaluator::_parse_evaluation_response(const std::string& reply) {
  const std::string text = reply_json_text(reply);
  ordered_json data;
  try {
    data = ordered_json::parse(text, nullptr, true, false);
  } catch (const std::exception& e) {
    return parse_failure_result(std::string("回复不是 JSON: ") + e.what(), reply);
  }
  if (!data.is_object()) return parse_failure_result("回复不是 JSON 对象", reply);
  EvaluationResult result;
  // A missing or null verdict counts as true, which leaves the decision to the score threshold.
  // The text "true" is not a boolean and does not pass.
  const ordered_json verdict = member_or(data, "passed", true);
  // A verdict that is not true or false does not pass.
  result.passed = verdict.is_boolean() && verdict.get<bool>();
  // A missing score becomes 0, which is below both thresholds, so such a reply fails instead of
  // being skipped.
  const ordered_json score = member_or(data, "score", 0.0);
  if (!score.is_number()) throw std::runtime_error("评估结果的 score 不是数字: " + score.dump());
  const double value = score.get<double>();
  // Negative scores are refused, so a reply cannot produce the -1 that marks skipped results.
  if (std::isnan(value) || value < 0) return parse_failure_result("评估结果的 score 超出范围: " + score.dump(), reply);
  // Scores above the scale are capped, so 120 becomes 100.
  result.score = std::min(value, 100.0);
  result.issues = text_list(member_or(data, "issues", ordered_json::array()));
  result.suggestions = text_list(member_or(data, "suggestions", ordered_json::array()));
  result.issue_codes = text_list(member_or(data, "issue_codes", ordered_json::array()));
  result.details = member_or(data, "details", ordered_json::object());
  return result;
}

std::vector<FixAction> IndependentEvaluator::_generate_fix_actions(const EvaluationResult& result,
                                                                   const ordered_json& feature) {
  const double threshold = priority_threshold(member_or(feature, "priority", "P0"));
  // Returns before the details are looked at, so malformed details matter only for a score below
  // the threshold; at 85 they are ignored.
  if (result.not_evaluated() || result.score >= threshold) return {};
  const ordered_json& details = details_object(result);
  const ordered_json feature_id = member_or(feature, "id", nullptr);
  std::vector<FixAction> out;
  // All three sub-scores are read before any action is made; one that is not a number throws, and
  // the reply's score is discarded with it. They stay JSON values so that dump prints them as
  // numbers without padding, 12 and not 12.000000.
  const auto& tests = sub_score(details, "test_coverage");
  const auto& docs = sub_score(details, "documentation");
  const auto& quality = sub_score(details, "code_quality");
  if (tests.get<double>() < kSubScoreThreshold)
    out.push_back({"test-generator", "测试覆盖率不足 (" + tests.dump() + "/30 分)，需要补充测试用例", 1,
                   {{"feature_id", feature_id},
                    {"feature_description", member_or(feature, "description", nullptr)},
                    {"category", member_or(feature, "category", nullptr)}}});
  if (docs.get<double>() < kSubScoreThreshold)
    out.push_back({"refactor-documenter", "文档完整性不足 (" + docs.dump() + "/20 分)，需要补充代码注释和文档", 2,
                   {{"feature_id", feature_id}, {"task", "add_documentation"}}});
  if (quality.get<double>() < kSubScoreThreshold)
    out.push_back({"simplify", "代码质量不足 (" + quality.dump() + "/30 分)，需要重构优化", 3,
                   {{"feature_id", feature_id}, {"focus", "quality"}}});
  std::stable_sort(out.begin(), out.end(), [](const FixAction& a, const FixAction& b) { return a.priority < b.priority; });
  return out;
}

// Works like _generate_fix_actions, but with the fixed milestone threshold, the milestone's
// sub-scores and its name in place of the feature id.
std::vector<FixAction> IndependentEvaluator::_generate_fix_actions_for_milestone(const EvaluationResult& result,
                                                                                 const ordered_json& milestone) {
  if (result.not_evaluated() || result.score >= kMilestoneThreshold) return {};
  const ordered_json& details = details_object(result);
  const ordered_json name = member_or(milestone, "name", nullptr);
  std::vector<FixAction> out;
  const auto& testing = sub_score(details, "testing");
  const auto& docs = sub_score(details, "documentation");
  const auto& integration = sub_score(details, "integration");
  if (testing.get<double>() < kSubScoreThreshold)
    out.push_back({"test-engineer", "里程碑测试覆盖不足 (" + testing.dump() + "/20 分)，需要补充集成测试", 1,
                   {{"milestone", name}, {"task", "add_integration_tests"}}});
  if (docs.get<double>() < kSubScoreThreshold)
    out.push_back({"refactor-documenter", "里程碑文档不完整 (" + docs.dump() + "/10 分)，需要更新 README 和 API 文档", 2,
                   {{"milestone", name}, {"task", "update_milestone_docs"}}});
  if (integration.get<double>() < kSubScoreThreshold)
    out.push_back({"fullstack-integrator", "集成质量不足 (" + integration.dump() + "/30 分)，需要验证前后端集成", 1,
                   {{"milestone", name}, {"task", "verify_integration"}}});
  // The order matters here: the pushes above carry priorities 1, 2, 1. With all three present the
  // result is test-engineer, fullstack-integrator, refactor-documenter, the two of priority 1
  // keeping their push order.
  std::stable_sort(out.begin(), out.end(), [](const FixAction& a, const FixAction& b) { return a.priority < b.priority; });
  return out;
}

// Makes one call plus one more per entry in retry_delays. With two delays, attempts 0 and 1 are
// followed by a wait, and a failure of attempt 2 is thrown to the caller.
std::string IndependentEvaluator::_call_api_with_retry(const std::string& prompt, const fs::path& project_dir,
                                                       const std::string& project_id) const {
  const auto& delays = options_.retry_delays;
  for (size_t attempt = 0;; ++attempt) {
    // Chosen anew for each attempt, so a key or instance changed in the settings during a wait is
    // used by the next call.
    const EvaluatorEndpoint endpoint = pick_endpoint(options_, project_dir);
    VendorRequest call;
    call.type = "claude";
    call.model = model_;
    call.api_key = endpoint.key;
    call.key_is_bearer = endpoint.bearer;
    call.base_url = endpoint.base_url;
    call.prompt = prompt;
    call.max_tokens = kEvaluatorAnswerTokens;
    call.connect_timeout = options_.connect_timeout;
    call.total_timeout = options_.total_timeout;
    try {
      VendorReply reply = call_vendor(call);
      // Usage is recorded before the text is checked, so a reply without text is still counted. A
      // failure to record is only logged and does not cost the caller the answer.
      if (!project_id.empty()) {
        try {
          usage_db::record_sdk_usage(project_id, reply.body, model_, "independent_evaluator");
        } catch (const std::exception& e) {
          evaluator_log()->debug("记录评估用量失败: {}", e.what());
        }
      }
      // EvaluatorStop is not a VendorApiError, so the handler below does not catch it and the loop
      // ends without another attempt.
      if (reply.text.empty()) throw EvaluatorStop("评估回复中没有文本内容");
      return reply.text;
    } catch (const VendorApiError& e) {
      // Tested before delays[attempt] is read, which keeps the index in range; an empty delay list
      // means a single attempt.
      if (!retryable(e) || attempt >= delays.size()) throw;
      const auto delay = delays[attempt];
      evaluator_log()->warn("AI 评估 API 错误（{}），{}s 后重试 ({}/{})...", error_kind(e), delay_seconds(delay),
                            attempt + 1, delays.size());
      (options_.wait ? options_.wait : steady_wait)(delay);
    }
  }
}

namespace {

// Adapts the evaluator to the engine's interface by giving its results as JSON. It adds no thread
// change: the calls block, and the evaluator's check against the event loop applies here too.
class EngineEvaluator final : public IndependentEvaluatorApi {
 public:
  explicit EngineEvaluator(std::shared_ptr<const IndependentEvaluator> evaluator) : evaluator_(std::move(evaluator)) {}
  ordered_json evaluate_feature(const fs::path& project_dir, const ordered_json& task,
                                const std::string& project_id) override {
    return evaluator_->evaluate_feature(project_dir, task, project_id).to_dict();
  }
  ordered_json evaluate_milestone(const fs::path& project_dir, const ordered_json& milestone,
                                  const ordered_json& completed, const ordered_json& failed,
                                  const std::string& project_id) override {
    return evaluator_->evaluate_milestone(project_dir, milestone, completed, failed, project_id).to_dict();
  }

 private:
  // Shared and const, so one evaluator can serve several owners. It must not be null, as both
  // methods dereference it unchecked.
  std::shared_ptr<const IndependentEvaluator> evaluator_;
};

}  // namespace

std::unique_ptr<IndependentEvaluatorApi> make_engine_evaluator(std::shared_ptr<const IndependentEvaluator> evaluator) {
  return std::make_unique<EngineEvaluator>(std::move(evaluator));
}

}  // namespace quorvanel
