/*
 * Turns a deliberation session, stored as JSON, into a final plan document based on one chosen
 * response. select_adopted_response picks that response; the preview builder uses it to report
 * open points and material it may not have seen. For the adoption itself, select_adoption_target
 * chooses the file, and build_adoption_context and build_adoption_prompt compose the text for a
 * model. snapshot_adoption_files must run before the model does, so that adoption_files_written
 * can tell its files from older ones. extract_adoption_document finds a document in plain output
 * text. Nothing here keeps state between calls; it travels in the arguments.
 */
#include "backend/deliberation/deliberation_adoption.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "backend/deliberation/deliberation_briefs.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {
namespace adoption_parts {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger adoption_log{"deliberation.adoption"};

// Compared with a lower-cased extension including its dot, so entries here must be lower case and
// start with a dot.
constexpr const char* kWritableExtensions[] = {".md", ".markdown", ".txt", ".json", ".yml", ".yaml"};

// A missing or non-integer number counts as 0, which sorts such a round before round 1 in the `n
// <= picked` comparisons below.
int64_t round_num_of(const oj& round) {
  auto it = round.find("round_num");
  return it != round.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Responses of phase "adoption" are refused even when completed, so the result of an earlier
// adoption is not itself picked as the response to adopt.
bool is_candidate(const oj& r, const AdoptionSelector& s) {
  if (text_field(r, "provider_id") != s.provider_id || text_field(r, "state") != "completed" ||
      text_field(r, "phase") == "adoption")
    return false;
  return !s.participant_id || text_field(r, "participant_id") == *s.participant_id;
}

// Adds the brief's text items under `key` to `seen`: trimmed, blank ones and repeats left out.
void text_items(const oj& brief, const char* key, std::vector<std::string>& seen, size_t limit) {
  // `limit` bounds the whole of `seen`, not this one call: with 6 items already there and a limit
  // of 8, a brief can add 2. `brief` must be an object, since value() throws on other JSON types.
  for (const auto& item : brief.value(key, oj::array())) {
    if (seen.size() >= limit) break;
    const std::string t = trim(json_text(item));
    if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
  }
}

std::string or_unknown(const std::string& s) { return s.empty() ? "unknown" : s; }

// Shared by both prompts of build_adoption_prompt, so a change here affects in-place updates and
// new documents alike.
const char* kAdoptionRules =
    "关键规则：\n"
    "1. 以用户点击采纳的 response 为主导，不要默认采用最新一轮。\n"
    "2. 如果被采纳的 response 只是局部回答了某个追问或分歧点，要把它的结论合并回完整方案，而不是只为这个局部点写方案。\n"
    "3. 其他轮次只作为背景、补充、风险和取舍；后续轮次与被采纳 response 冲突时，不能覆盖用户的选择。\n"
    "4. 输出的是最终执行方案，不是把讨论过程拼接起来。\n"
    "5. 任何轮次中与最终方案相关的 Mermaid 图和其他结构化设计产出（架构图、流程图、状态转换图、ER 图）都必须保留在方案中，"
    "并把后续修正合并进它的最终版本。";

// With a snapshot, a file counts as changed when it was absent from it or its time or size
// differs; the clock plays no part. Without one, the modification time must be at or after
// `started_at`, in seconds since the Unix epoch. A missing or unreadable file is unchanged.
bool file_changed(const fs::path& p, const std::optional<AdoptionFileState>& before, double started_at) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) return false;
  // The epoch of file_clock is unspecified, so the time is converted to the system clock before it
  // is compared with `started_at`. snapshot_adoption_files must compute it the same way, or
  // untouched files would look changed.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                         .count();
  const uintmax_t size = fs::file_size(p, ec);
  if (before) {
    auto it = before->find(p.string());
    return it == before->end() || it->second != std::make_pair(ns, size);
  }
  return static_cast<double>(ns) / 1e9 >= started_at;
}

// The folder's regular files whose names begin with `prefix` and do not end with ".json",
// in name order.
std::vector<fs::path> prefixed_files(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Searching backwards from position 0 can only match at the very start of the name.
    if (name.rfind(prefix, 0) != 0) continue;
    if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") continue;
    std::error_code fec;
    if (fs::is_regular_file(it->path(), fec)) out.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the order of the returned files
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace adoption_parts
}  // namespace

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace adoption_parts;

// Selects by response id if given, else by round number, else the newest candidate. A preview
// accepts a response with empty output; an actual adoption does not, as there would be nothing to
// adopt. `session` must hold "rounds" and each round "responses", because operator[] on const JSON
// does not supply missing keys.
std::optional<AdoptedResponse> select_adopted_response(const oj& session, const AdoptionSelector& s, bool for_preview) {
  const oj& rounds = session["rounds"];
  auto pick = [&](const oj& r, const oj& round) {
    AdoptedResponse a{r, round_num_of(round), text_field(r, "participant_id")};
    // A response that names no participant takes the selector's, and stays empty when the selector
    // has none either.
    if (a.participant_id.empty()) a.participant_id = s.participant_id.value_or("");
    return a;
  };
  std::optional<AdoptedResponse> found;
  if (s.response_id) {
    for (const auto& round : rounds)
      for (const auto& r : round["responses"])
        if (!found && is_candidate(r, s) && text_field(r, "response_id") == *s.response_id) found = pick(r, round);
  } else if (s.round_num) {
    // Only the first round with that number is searched, and its first candidate wins, in contrast
    // to the newest-first search below.
    for (const auto& round : rounds) {
      if (round_num_of(round) != *s.round_num) continue;
      for (const auto& r : round["responses"])
        if (!found && is_candidate(r, s)) found = pick(r, round);
      break;
    }
  } else {
    // Only the last candidate of each round is considered. If round 3 ends with an empty one, an
    // adoption moves on to round 2 rather than to an earlier response of round 3, while a preview
    // stops at the empty one.
    for (auto round = rounds.rbegin(); round != rounds.rend() && !found; ++round)
      for (auto r = (*round)["responses"].rbegin(); r != (*round)["responses"].rend(); ++r) {
        if (!is_candidate(*r, s)) continue;
        if (for_preview || !text_field(*r, "output").empty()) found = pick(*r, *round);
        break;
      }
  }
  // Applies to the id and round searches, which do not look at the output: an explicit choice with
  // no text yields nothing instead of falling back to another response.
  if (found && !for_preview && text_field(found->response, "output").empty()) return std::nullopt;
  return found;
}

oj empty_adoption_preview() {
  return oj{{"referenced_brief_rounds", oj::array()}, {"unresolved_differences", oj::array()},
            {"unanswered_questions", oj::array()},    {"missing_context_hints", oj::array()},
            {"context_audit", oj::object()}};
}

// Looks only at rounds up to the picked one, since later rounds cannot have informed the response.
// Briefs give the open points; the hints are warnings computed from the cross history and the
// response's audit.
oj build_adoption_preview(const oj& session, const std::string& provider_id, const AdoptedResponse& picked) {
  const int64_t r = picked.round_num;
  oj brief_rounds = oj::array();
  std::vector<std::string> differences, questions;
  std::set<int64_t> answered;
  for (const auto& round : session["rounds"]) {
    const int64_t n = round_num_of(round);
    if (n > r) continue;
    const oj brief = round.value("brief", oj(nullptr));
    if (brief.is_object() && text_field(brief, "status") == "completed") {
      brief_rounds.push_back(n);
      // The 8 places are shared by the rounds in stored order, so points from earlier briefs take
      // precedence over later ones.
      text_items(brief, "differences", differences, 8);
      text_items(brief, "unanswered_questions", questions, 8);
    }
    // Collects rounds answered by any participant; those the picked participant was sent through
    // the cross history are then struck out. With answers in rounds 1, 2 and 3, round 3 picked and
    // round 1 sent, only round 2 is left for the hint.
    for (const auto& resp : round["responses"])
      if (counts_as_answer(resp)) answered.insert(n);
  }
  const std::string participant = text_field(picked.response, "participant_id");
  for (const auto& item : session.value("cross_history", oj::array())) {
    const oj targets = item.value("target_participant_ids", oj::array());
    // An entry whose target list is not an array, or does not name this participant, proves
    // nothing about what it saw and removes no round.
    if (!targets.is_array() || std::find(targets.begin(), targets.end(), oj(participant)) == targets.end()) continue;
    for (const auto& n : item.value("round_nums", oj::array()))
      if (n.is_number_integer()) answered.erase(n.get<int64_t>());
  }
  // The picked response's own round is not material it could have missed.
  answered.erase(r);
  oj hints = oj::array();
  if (!answered.empty()) {
    std::vector<std::string> nums;
    for (auto n : answered) nums.push_back(std::to_string(n));
    hints.push_back("该 provider 可能未通过 Cross Packet 看过 Round " + join(nums, ", ") + " 的压缩材料。");
  }
  const oj audit = picked.response.value("context_audit", oj::object());
  const oj info = session.value("source_context_info", oj::object());
  // An audit that is not an object counts as not marking the main context. The hint then appears
  // only if the session records a main context of non-zero length.
  const bool includes_main = audit.is_object() && json_truthy(audit.value("includes_main_context", oj(false)));
  if (!includes_main && info.is_object() && json_truthy(info.value("char_count", oj(0))))
    hints.push_back("该 response 的审计中未标记主窗口上下文，采纳前请确认是否仍符合原始语境。");
  oj diff_list = oj::array(), question_list = oj::array();
  for (const auto& d : differences) diff_list.push_back(d);
  for (const auto& q : questions) question_list.push_back(q);
  return oj{{"provider_id", provider_id},
            {"provider_name", text_field(picked.response, "provider_name")},
            {"participant_id", picked.participant_id},
            {"round_num", r},
            {"response_id", text_field(picked.response, "response_id")},
            {"referenced_brief_rounds", brief_rounds},
            {"unresolved_differences", diff_list},
            {"unanswered_questions", question_list},
            {"missing_context_hints", hints},
            {"context_audit", audit.is_object() ? audit : oj::object()}};
}

// Forbidden file name characters are dropped before trimming, so spaces they leave at the ends go
// too. Each remaining blank becomes one dash: "a/b: c d" gives "ab-c-d". A name with nothing left
// becomes "adoption".
std::string adoption_safe_name(const std::string& session_name) {
  std::string kept;
  for (char c : session_name)
    if (std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos) kept += c;
  kept = trim(kept);
  std::string out;
  for (char c : kept) out += (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? '-' : c;
  return out.empty() ? "adoption" : out;
}

// Exactly one writable referenced document means updating it in place; none or several means a new
// file under deliberation-docs. The folder is created here but the file is not, so the returned
// path may not exist yet.
AdoptionTarget select_adoption_target(const fs::path& project_dir, const oj& session) {
  std::error_code ec;
  // The root is resolved like the document paths below, so that a project reached through a
  // symbolic link still contains its own documents.
  const fs::path root = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
  std::vector<fs::path> writable;
  for (const auto& entry : session.value("referenced_docs", oj::array())) {
    if (!entry.is_string() || entry.get<std::string>().empty()) continue;
    fs::path p(entry.get<std::string>());
    if (p.is_relative()) p = project_dir / p;
    std::error_code rec;
    // Links and ".." are resolved before the containment check; testing the raw text would let a
    // path inside the project point outside it.
    const fs::path resolved = fs::weakly_canonical(p, rec);
    if (rec || !path_is_within(root, resolved)) {
      adoption_log()->warn("referenced doc path escapes project: {}", entry.get<std::string>());
      continue;
    }
    if (!fs::is_regular_file(resolved, rec)) continue;
    const std::string ext = to_lower(resolved.extension().string());
    if (std::none_of(std::begin(kWritableExtensions), std::end(kWritableExtensions),
                     [&](const char* e) { return ext == e; }))
      continue;
    // Comparing resolved paths lets "plan.md" and "./plan.md" count as one document, which keeps
    // the in-place choice.
    if (std::find(writable.begin(), writable.end(), resolved) == writable.end()) writable.push_back(resolved);
  }
  if (writable.size() == 1) return {writable[0], true};
  if (writable.size() > 1) {
    std::vector<std::string> names;
    for (const auto& w : writable) names.push_back(w.string());
    adoption_log()->info("multiple writable referenced docs found; falling back to generated adoption doc: {}",
                         join(names, ", "));
  }
  const fs::path folder = root / "deliberation-docs";
  fs::create_directories(folder, ec);
  const std::string safe = adoption_safe_name(text_field(session, "name"));
  fs::path candidate = folder / (safe + ".md");
  // Existing files are not reused: with "plan.md" and "plan-1.md" present, the result is
  // "plan-2.md".
  for (int i = 1; fs::exists(candidate, ec); ++i) candidate = folder / (safe + "-" + std::to_string(i) + ".md");
  return {candidate, false};
}

// Orders the text from the original question to the full record. The chosen participant's timeline
// stops at the picked round, whereas the round-by-round record includes later rounds too, as
// background.
std::string build_adoption_context(const oj& session, const AdoptedResponse& picked, const std::string& main_context) {
  std::vector<std::string> blocks;
  const std::string question = trim(text_field(session, "question"));
  blocks.push_back("## 原始用户需求\n" +
                   (question.empty() ? std::string("未提供明确原始问题，需结合主窗口上下文和博弈记录判断。") : question));
  if (!main_context.empty()) blocks.push_back("## 主窗口最近上下文\n" + main_context);
  const std::string selected_id = text_field(picked.response, "response_id");
  blocks.push_back("## 用户本次点击采纳的具体 response\n- provider: " + text_field(picked.response, "provider_name") +
                   "\n- participant_id: " + or_unknown(picked.participant_id) +
                   "\n- round_num: " + std::to_string(picked.round_num) + "\n- response_id: " + or_unknown(selected_id) +
                   "\n\n" + trim(text_field(picked.response, "output")));
  std::vector<std::string> timeline, rounds_text;
  for (const auto& round : session["rounds"]) {
    const int64_t n = round_num_of(round);
    const std::string ns = std::to_string(n);
    std::string message;
    if (auto it = round.find("user_message"); it != round.end() && it->is_string()) message = trim(it->get<std::string>());
    std::vector<std::string> sections;
    if (!message.empty()) sections.push_back("### 用户追问\n" + message);
    // A negative picked round lifts the limit. With round 2 picked out of 4, rounds 1 and 2 enter
    // the timeline.
    const bool in_timeline = picked.round_num < 0 || n <= picked.round_num;
    if (in_timeline && !message.empty()) timeline.push_back("### Round " + ns + " 用户追问\n" + message);
    for (const auto& r : round["responses"]) {
      if (!counts_as_answer(r)) continue;
      const std::string id = text_field(r, "response_id");
      // Without the check for an empty id, a picked response lacking one would mark each other
      // response lacking one as selected.
      const bool selected = !selected_id.empty() && id == selected_id;
      const std::string output = trim(text_field(r, "output"));
      if (in_timeline && text_field(r, "participant_id") == picked.participant_id)
        timeline.push_back("### Round " + ns + " " + text_field(r, "provider_name") + " " + text_field(r, "phase") + " " +
                           (selected ? "（被采纳）" : "") + "\nresponse_id: " + id + "\n\n" + output);
      std::string target;
      if (r.contains("target_provider_id") && r["target_provider_id"].is_string() &&
          !r["target_provider_id"].get<std::string>().empty()) {
        const std::string tid = r["target_provider_id"].get<std::string>();
        // The id itself is shown when no participant with that instance id has a name.
        std::string tname = tid;
        for (const auto& p : session.value("participants", oj::array()))
          if (text_field(p, "provider_instance_id") == tid && !text_field(p, "provider_name").empty()) {
            tname = text_field(p, "provider_name");
            break;
          }
        target = " -> " + tname;
      }
      sections.push_back("### " + text_field(r, "provider_name") + " (" + text_field(r, "phase") + target + ")" +
                         (selected ? " [USER_SELECTED]" : "") + "\nparticipant_id: " +
                         or_unknown(text_field(r, "participant_id")) + "\nresponse_id: " + id + "\n\n" + output);
    }
    if (!sections.empty()) rounds_text.push_back("## Round " + ns + "\n" + join(sections, "\n\n"));
  }
  if (!timeline.empty())
    blocks.push_back("## 被采纳 participant 到采纳轮次的完整时间线\n" + join(timeline, "\n\n---\n\n"));
  if (!rounds_text.empty()) blocks.push_back("## 每轮用户追问与各模型回复\n" + join(rounds_text, "\n\n---\n\n"));
  return join(blocks, "\n\n");
}

// The extra-file rule given to the model, same folder and the target's stem followed by a dash, is
// the pattern adoption_files_written searches for; change both together.
std::string build_adoption_prompt(const AdoptionTarget& target, const std::string& context) {
  const std::string path = target.path.string();
  if (target.in_place)
    return "你是执行方案总结器：请基于下面结构化的博弈上下文，围绕用户最初提出的需求，直接更新一份已有的可编辑设计/计划文档（Markdown）。\n\n" +
           std::string(kAdoptionRules) + "\n\n必须直接修改原文档：`" + path +
           "`\n不要创建新的 deliberation-docs 文档，不要写入 ~/.claude/plans，也不要另存为新文件。\n\n"
           "更新要求：\n"
           "1. 保留仍然有效的背景、约束和历史记录。\n"
           "2. 把采纳的方案合并进文档，更新当前目标、设计图、需修改的文件、实施步骤、验证和风险。\n"
           "3. 保留并更新所有相关的 Mermaid 图，合并后续修正。\n"
           "4. 更新状态或进度字段；文档中有 plan-metadata JSON 块时，同步维护其中的 `iteration`、`files_to_touch` 和 "
           "`open_findings`/`resolved_findings`。\n"
           "5. 在文档的执行历史或变更记录中追加本次采纳。\n\n" +
           context;
  const std::string folder = target.path.parent_path().string();
  const std::string stem = target.path.stem().string();
  return "你是执行方案总结器：请基于下面结构化的博弈上下文，围绕用户最初提出的需求，产出一份最终完整的方案文档（Markdown）。\n\n" +
         std::string(kAdoptionRules) + "\n\n请将文档写入：`" + path + "`\n如果需要多个文件，都放在 `" + folder +
         "/` 目录下，文件名以 `" + stem +
         "-` 开头。\n\n"
         "文档必须包含以下全部章节，不得省略：\n"
         "## 1. 问题描述\n问题或需求、影响范围与严重程度、直接原因。\n"
         "## 2. 方案设计\n方案思路与技术选型理由；架构图、流程图或状态图（Mermaid 代码块）；关键决策与取舍；为什么在博弈的方案中选择这一个。\n"
         "## 3. 实施方案\n需修改的文件及每个文件的具体改动；按执行顺序编号的步骤及每步的预期结果；依赖与前置条件。\n"
         "## 4. 验证方案\n单元测试与集成测试计划；手动验证步骤及预期结果；回归范围；可直接在 shell 中运行的验证命令。\n"
         "## 5. 风险与注意事项\n风险与缓解措施；向后兼容；回滚方案。\n"
         "## 6. 参考资料\n博弈中引用的外部文档、API 与规范；相关 issue、pull request 与设计文档；否则列出项目代码路径。\n\n" +
         context;
}

// Must cover the same files under the same path strings as adoption_files_written, because a file
// missing from the snapshot is later reported as written. An absent file is simply not recorded,
// so its creation counts as a change.
AdoptionFileState snapshot_adoption_files(const AdoptionTarget& target, const std::string& session_id) {
  AdoptionFileState state;
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return;
    const auto mtime = fs::last_write_time(p, ec);
    if (ec) return;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                           .count();
    state[p.string()] = {ns, fs::file_size(p, ec)};
  };
  add(target.path);
  if (!target.in_place) {
    const fs::path folder = target.path.parent_path();
    for (const auto& p : prefixed_files(folder, target.path.stem().string() + "-")) add(p);
    // Session-named files are recorded too, as adoption_files_written falls back to them.
    for (const auto& p : prefixed_files(folder, session_id)) add(p);
  }
  return state;
}

std::vector<fs::path> adoption_files_written(const AdoptionTarget& target, const std::string& session_id,
                                             const std::optional<AdoptionFileState>& before, double started_at) {
  std::vector<fs::path> found;
  auto take = [&](const fs::path& p) {
    if (file_changed(p, before, started_at) && std::find(found.begin(), found.end(), p) == found.end())
      found.push_back(p);
  };
  if (target.in_place) {
    take(target.path);
    return found;
  }
  // The target comes first, then its "<stem>-" companions. Files starting with the session id are
  // considered only when neither has changed.
  const fs::path folder = target.path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return found;
  take(target.path);
  for (const auto& p : prefixed_files(folder, target.path.stem().string() + "-")) take(p);
  if (found.empty())
    for (const auto& p : prefixed_files(folder, session_id)) take(p);
  return found;
}

// The document runs from the first heading of level 1 to 3 to the end of the output, dropping any
// introduction before it. The hashes must start the line and be followed by a blank and some text,
// so "#tag", "####" and a bare "##" do not qualify.
std::optional<std::string> extract_adoption_document(const std::string& output) {
  size_t pos = 0;
  while (pos <= output.size()) {
    const size_t end = output.find('\n', pos);
    const std::string_view line(output.data() + pos, (end == std::string::npos ? output.size() : end) - pos);
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 3 && hashes < line.size() && std::isspace(static_cast<unsigned char>(line[hashes])) &&
        !trim(line.substr(hashes)).empty()) {
      std::string doc = trim(std::string_view(output).substr(pos));
      // Too short a document ends the search: starting from a later heading could only give a
      // shorter one.
      if (utf8_length(doc) < 200) return std::nullopt;
      return doc;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace quorvanel
