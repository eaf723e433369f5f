// backend/runtime/failure_analysis/failure_classifier.cpp
//
// Every pattern of every list is found in one pass over the output with one automaton
// (Aho-Corasick over lower-case ASCII, upper-case letters folded in), which also records which
// patterns occur on which trimmed line; the rules then only look at those bits.
#include "backend/runtime/failure_analysis/failure_classifier.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace quorvanel {
namespace {

using std::string_view_literals::operator""sv;
namespace fp = failure_patterns;

// Sorts the output of a failed command into a category with a message, evidence lines and, for
// project faults, a repair candidate. One shared automaton, built on first use from the pattern
// lists, scans the joined output and yields a bit set for the whole text and one for each
// non-blank line. The rule table is then tried from the top, and the first rule whose required
// lists were all hit decides. The same bits choose the evidence lines and the reported patterns,
// so list numbers, pattern ids and mask bits must keep meaning the same thing throughout.
enum ClassifierList : int {
  kNetwork, kDocker, kMavenGradle, kNode, kPython, kGo, kRust, kPhpRuby, kMirrorMissing, kMirrorHosts,
  kToolchainPath, kIosHarmony, kEmbedded, kSourceCompile, kDepConflict, kListCount
};

// The lists hold 92 patterns, one bit each. With more than 128, bitset::set would throw
// std::out_of_range while the automaton is being constructed.
constexpr size_t kMaxClassifierPatterns = 128;
using PatternBits = std::bitset<kMaxClassifierPatterns>;

// One row of the decision table. Its views refer to string literals and the table is static, so a
// pointer to a row stays valid after the search loop.
struct ClassifierRule {
  std::string_view category;
  std::string_view message;
  std::vector<int> required;  // lists of which each must occur
  std::vector<int> evidence;  // lists whose patterns make evidence lines
  bool safe_retry = false;
  double confidence = 0.88;
  std::string_view repair_category;  // set for the project's own faults
};

// Row order is priority: output with "docker pull", "pip" and "timeout" satisfies both the Docker
// and the Python row and is reported as Docker. Project faults come last, so a compile error is
// reported only when no network or toolchain row holds.
const std::vector<ClassifierRule>& classifier_rules() {
  static const std::vector<ClassifierRule> rules = {
      {"network.docker_registry", "Docker 镜像源网络失败", {kDocker, kNetwork}, {kDocker}, true},
      {"network.maven_or_google", "Gradle/Maven/Google 源网络失败", {kMavenGradle, kNetwork}, {kMavenGradle}, true},
      {"network.node_registry", "Node 依赖源网络失败", {kNode, kNetwork}, {kNode}, true},
      {"network.python_index", "Python 依赖源网络失败", {kPython, kNetwork}, {kPython}, true},
      {"network.go_proxy", "Go 模块代理网络失败", {kGo, kNetwork}, {kGo}, true},
      {"network.rust_registry", "Rust crate 源网络失败", {kRust, kNetwork}, {kRust}, true},
      {"network.php_ruby_registry", "PHP/Ruby 依赖源网络失败", {kPhpRuby, kNetwork}, {kPhpRuby}, true},
      {"network.mirror_missing", "镜像源缺版本或同步延迟", {kMirrorMissing, kMirrorHosts}, {kMirrorMissing}, true},
      {"toolchain.embedded_missing", "嵌入式工具链路径缺失", {kToolchainPath, kEmbedded}, {kToolchainPath, kEmbedded}},
      {"toolchain.mobile_missing", "iOS/Harmony 工具链路径缺失", {kToolchainPath, kIosHarmony},
       {kToolchainPath, kIosHarmony}},
      {"harness.dependency_conflict", "项目依赖版本冲突", {kDepConflict}, {kDepConflict}, false, 0.82,
       "dependency_conflict"},
      {"harness.compile_error", "源码编译错误", {kSourceCompile}, {kSourceCompile}, false, 0.82, "compile_error"},
  };
  return rules;
}

// A pattern that must stand alone: digits not touching other digits, a short word not touching
// other letters.
bool classifier_pattern_is_bounded(std::string_view p) {
  bool digits = std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool letters = std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // all_of is true for an empty range, hence the explicit empty test. Four letters cover "pip",
  // "hdc", "yarn" and "pnpm"; "jlink" has five and "tsc " ends in a blank, so both match as plain
  // substrings.
  return !p.empty() && (digits || (letters && p.size() <= 4));
}

// Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61). Bytes from 0x80 up stay above 'z', so the bytes
// of non-ASCII UTF-8 characters never count as letters.
bool classifier_is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool classifier_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool classifier_is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

class PatternAutomaton {
 public:
  struct Pattern {
    std::string_view text;
    int list = 0;
    bool bounded = false;
  };

  // Pattern ids follow the order of these calls, and matched patterns are reported by ascending
  // id, so moving a call reorders that result. build() reads patterns_ and must come last.
  PatternAutomaton() {
    add_list(kNetwork, fp::NETWORK_ERROR_PATTERNS);
    add_list(kDocker, fp::DOCKER_REGISTRY_PATTERNS);
    add_list(kMavenGradle, fp::MAVEN_GRADLE_PATTERNS);
    add_list(kNode, fp::NODE_PATTERNS);
    add_list(kPython, fp::PYTHON_PATTERNS);
    add_list(kGo, fp::GO_PATTERNS);
    add_list(kRust, fp::RUST_PATTERNS);
    add_list(kPhpRuby, fp::PHP_RUBY_PATTERNS);
    add_list(kMirrorMissing, fp::MIRROR_MISSING_PATTERNS);
    add_list(kMirrorHosts, fp::MIRROR_HOST_PATTERNS);
    add_list(kToolchainPath, fp::TOOLCHAIN_PATH_PATTERNS);
    add_list(kIosHarmony, fp::IOS_HARMONY_PATTERNS);
    add_list(kEmbedded, fp::EMBEDDED_PATTERNS);
    add_list(kSourceCompile, fp::SOURCE_COMPILE_PATTERNS);
    add_list(kDepConflict, fp::PROJECT_DEP_CONFLICT_PATTERNS);
    build();
  }

  const std::vector<Pattern>& patterns() const { return patterns_; }
  const PatternBits& list_mask(int list) const { return list_masks_[list]; }

  // The patterns found anywhere in `text`, and for each line (split at "\n", "\r\n" and "\r")
  // the patterns found inside it once trimmed; `lines` gets the trimmed lines' bounds.
  struct Scan {
    PatternBits found;
    struct Line {
      size_t begin = 0, end = 0;
      PatternBits found;
    };
    std::vector<Line> lines;
  };

  // Runs the automaton over each byte once. Hits are collected per line and assigned only when the
  // line closes, because the trimmed end is not known earlier.
  Scan scan(std::string_view text) const {
    Scan out;
    struct Hit {
      size_t begin, end;
      int id;
    };
    std::vector<Hit> line_hits;
    size_t line_begin = 0;
    auto close_line = [&](size_t line_end) {
      size_t b = line_begin, e = line_end;
      while (b < e && classifier_is_blank(text[b])) ++b;
      while (e > b && classifier_is_blank(text[e - 1])) --e;
      Scan::Line line{b, e, {}};
      // A hit must lie inside the trimmed bounds. "could not resolve " at the very end of a line
      // includes a trimmed blank, so it sets the bit for the whole text but not the one for the
      // line.
      for (const Hit& h : line_hits)
        if (h.begin >= b && h.end <= e) line.found.set(h.id);
      if (b < e) out.lines.push_back(line);
      line_hits.clear();
    };
    uint32_t state = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = bytes[i];
      if (c == '\n' || c == '\r') {
        close_line(i);
        // Skips the second half of "\r\n", which would otherwise close an extra, empty line.
        if (c == '\r' && i + 1 < text.size() && bytes[i + 1] == '\n') ++i;
        line_begin = i + 1;
        state = 0;  // no pattern spans a line break
        continue;
      }
      state = next_[state * kClasses + byte_class_[c]];
      if (outputs_[state].empty()) continue;
      for (int id : outputs_[state]) {
        const Pattern& p = patterns_[id];
        // A match ends at the current byte, so its start follows from its length: "503" completed
        // at i = 7 covers [5, 8).
        size_t begin = i + 1 - p.text.size(), end = i + 1;
        if (p.bounded && !stands_alone(bytes, text.size(), begin, end)) continue;
        out.found.set(id);
        line_hits.push_back({begin, end, id});
      }
    }
    // The last line may have no line break after it and still has to be closed.
    close_line(text.size());
    return out;
  }

 private:
  static constexpr size_t kClasses = 64;

  template <size_t N>
  void add_list(int list, const std::array<std::string_view, N>& items) {
    for (std::string_view p : items) {
      // The size before push_back is the id the new pattern is about to get, which ties the mask
      // bit to its index in patterns_.
      list_masks_[list].set(patterns_.size());
      patterns_.push_back({p, list, classifier_pattern_is_bounded(p)});
    }
  }

  // Checks only the two neighbouring bytes, and only for the same kind of character. "503" fails
  // in "1503", while "pip" passes in "pip3" because a digit is not a letter.
  static bool stands_alone(const unsigned char* s, size_t n, size_t begin, size_t end) {
    auto same_kind = [](unsigned char edge, unsigned char neighbour) {
      return classifier_is_digit(edge) ? classifier_is_digit(neighbour) : classifier_is_letter(neighbour);
    };
    if (begin > 0 && same_kind(s[begin], s[begin - 1])) return false;
    if (end < n && same_kind(s[end - 1], s[end])) return false;
    return true;
  }

  void build() {
    // Byte classes: one per character the patterns use (upper-case letters share the class of
    // their lower-case form), class 0 for every other byte.
    byte_class_.fill(0);
    uint8_t classes = 1;
    for (const Pattern& p : patterns_)
      for (char ch : p.text) {
        auto c = static_cast<unsigned char>(ch);
        if (byte_class_[c] == 0) {
          byte_class_[c] = classes;
          // Folding happens here, once, so scan needs no lower-casing. It relies on the patterns
          // being written in lower case.
          if (c >= 'a' && c <= 'z') byte_class_[c - 0x20] = classes;
          // Class numbers index rows of kClasses entries, so they must stay below 64; running out
          // stops construction instead of overflowing a row.
          if (++classes == kClasses) throw std::logic_error("classifier patterns use too many characters");
        }
      }
    // The trie.
    std::vector<std::array<int32_t, kClasses>> go(1);
    // -1 marks a missing edge. State 0 is the root and never a child, so later tests can use "> 0"
    // for a real edge.
    go[0].fill(-1);
    std::vector<std::vector<int>> out(1);
    for (size_t id = 0; id < patterns_.size(); ++id) {
      size_t s = 0;
      for (char ch : patterns_[id].text) {
        uint8_t cls = byte_class_[static_cast<unsigned char>(ch)];
        if (go[s][cls] < 0) {
          go[s][cls] = static_cast<int32_t>(go.size());
          go.emplace_back().fill(-1);
          out.emplace_back();
        }
        // States are held as indexes, since emplace_back may move the rows.
        s = static_cast<size_t>(go[s][cls]);
      }
      // A state keeps a list of ids, so the same text in two lists still sets both bits.
      out[s].push_back(static_cast<int>(id));
    }
    // Failure links, breadth first, turned into a full transition table.
    std::vector<uint32_t> fail(go.size(), 0);
    next_.assign(go.size() * kClasses, 0);
    std::deque<uint32_t> queue;
    for (size_t cls = 0; cls < kClasses; ++cls) {
      if (go[0][cls] > 0) {
        next_[cls] = static_cast<uint32_t>(go[0][cls]);
        fail[go[0][cls]] = 0;
        queue.push_back(static_cast<uint32_t>(go[0][cls]));
      }
    }
    // Breadth-first order is essential: a failure state is shallower than its state, so its
    // outputs and its row of next_ are complete before they are read here.
    while (!queue.empty()) {
      uint32_t s = queue.front();
      queue.pop_front();
      // Adds the patterns that are suffixes of this one. On reaching the end of "xcodebuild:
      // command not found", "command not found" and "not found" are reported as well.
      out[s].insert(out[s].end(), out[fail[s]].begin(), out[fail[s]].end());
      for (size_t cls = 0; cls < kClasses; ++cls) {
        int32_t t = go[s][cls];
        if (t > 0) {
          fail[t] = next_[fail[s] * kClasses + cls];
          next_[s * kClasses + cls] = static_cast<uint32_t>(t);
          queue.push_back(static_cast<uint32_t>(t));
        } else {
          // A missing edge borrows the target of the failure state, so scan needs a single lookup
          // per byte and never walks failure links.
          next_[s * kClasses + cls] = next_[fail[s] * kClasses + cls];
        }
      }
    }
    // Class 0 (a byte no pattern has) always leads back to the root.
    for (size_t s = 0; s < go.size(); ++s) next_[s * kClasses] = 0;
    outputs_ = std::move(out);
  }

  std::vector<Pattern> patterns_;
  std::array<PatternBits, kListCount> list_masks_{};
  std::array<uint8_t, 256> byte_class_{};
  std::vector<uint32_t> next_;
  std::vector<std::vector<int>> outputs_;
};

// Initialisation of a local static is thread-safe and the object is const afterwards, so
// concurrent callers can share it.
const PatternAutomaton& classifier_automaton() {
  static const PatternAutomaton automaton;
  return automaton;
}

// File references of a compile error: a run of letters, digits, "_", ".", "/" and "-" ending in
// a dot and a source extension (the longest such run), then up to two ":" + digits.
std::vector<std::string> suspected_source_files(std::string_view text) {
  // The first extension that fits wins, so longer ones precede their prefixes: with "ts" ahead of
  // "tsx", "App.tsx" would be cut to "App.ts".
  static constexpr std::array kExtensions = {"tsx"sv, "ts"sv, "jsx"sv, "js"sv, "kt"sv, "java"sv,
                                             "cpp"sv, "cc"sv, "c"sv, "hpp"sv, "h"sv, "gradle"sv};
  auto in_run = [](unsigned char c) {
    return classifier_is_letter(c) || classifier_is_digit(c) || c == '_' || c == '.' || c == '/' || c == '-';
  };
  auto extension_at = [&](size_t pos) -> size_t {
    for (std::string_view ext : kExtensions)
      if (text.substr(pos, ext.size()) == ext) return ext.size();
    return 0;
  };
  std::vector<std::string> files;
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  while (pos < text.size() && files.size() < 10) {
    if (!in_run(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      continue;
    }
    size_t run_end = pos;
    while (run_end < text.size() && in_run(static_cast<unsigned char>(text[run_end]))) ++run_end;
    // The last dot of the run (after its first character) that a source extension follows.
    size_t match_end = 0;
    // Searches backwards for the last usable dot: "main.c.o" has no extension at ".o" and yields
    // "main.c". A dot in first position is never tried, so a bare ".ts" is no file.
    for (size_t dot = run_end; dot-- > pos + 1;) {
      if (text[dot] != '.') continue;
      if (size_t ext = extension_at(dot + 1)) {
        match_end = dot + 1 + ext;
        break;
      }
    }
    if (match_end == 0) {
      pos = run_end;
      continue;
    }
    // Takes line and column if present. In "src/App.tsx:12:5: error" match_end moves from 11 to 14
    // and then 16, giving "src/App.tsx:12:5". A colon without digits ends the loop.
    for (int part = 0; part < 2; ++part) {
      size_t digits = match_end + 1;
      while (digits < text.size() && classifier_is_digit(static_cast<unsigned char>(text[digits]))) ++digits;
      if (match_end < text.size() && text[match_end] == ':' && digits > match_end + 1)
        match_end = digits;
      else
        break;
    }
    std::string ref(text.substr(pos, match_end - pos));
    // Duplicates are judged with their position, so "a.c:3" and "a.c:7" are both kept, in order of
    // appearance.
    if (seen.insert(ref).second) files.push_back(std::move(ref));
    pos = match_end;
  }
  return files;
}

}  // namespace

FailureAnalysis classify_failure(const FailureContext& context) {
  const std::string output = context.combined_output();
  const PatternAutomaton& automaton = classifier_automaton();
  const PatternAutomaton::Scan scan = automaton.scan(output);

  const ClassifierRule* rule = nullptr;
  // Required lists may be hit on different lines. "java: command not found" alone hits the
  // toolchain list but no embedded or mobile pattern, so no row holds and the result is "unknown".
  for (const ClassifierRule& r : classifier_rules()) {
    bool holds = std::all_of(r.required.begin(), r.required.end(),
                             [&](int list) { return (scan.found & automaton.list_mask(list)).any(); });
    if (holds) {
      rule = &r;
      break;
    }
  }

  FailureAnalysis analysis;
  PatternBits evidence_mask;
  if (rule) {
    analysis.category = std::string(rule->category);
    analysis.user_message = std::string(rule->message);
    analysis.confidence = rule->confidence;
    analysis.safe_auto_retry = rule->safe_retry;
    for (int list : rule->evidence) evidence_mask |= automaton.list_mask(list);
    // The lists' order is the patterns' order.
    for (size_t id = 0; id < automaton.patterns().size(); ++id)
      if (evidence_mask.test(id) && scan.found.test(id))
        analysis.matched_patterns.emplace_back(automaton.patterns()[id].text);
  } else {
    analysis.category = "unknown";
    analysis.user_message = "未能通过确定性规则识别失败原因";
    analysis.confidence = 0.2;
    evidence_mask.set();  // every line is evidence
  }

  std::vector<const PatternAutomaton::Scan::Line*> kept;
  for (const auto& line : scan.lines) {
    if (!rule || (line.found & evidence_mask).any()) kept.push_back(&line);
    // Keeps the earliest six lines, as the first errors come before their consequences in the
    // output order.
    if (kept.size() == 6) break;
  }
  // A rule can hold without any evidence line, when its pattern touches a trimmed blank; the last
  // six non-blank lines then stand in.
  if (kept.empty()) {
    size_t from = scan.lines.size() > 6 ? scan.lines.size() - 6 : 0;
    for (size_t i = from; i < scan.lines.size(); ++i) kept.push_back(&scan.lines[i]);
  }
  for (const auto* line : kept) analysis.evidence.push_back(output.substr(line->begin, line->end - line->begin));

  if (rule && !rule->repair_category.empty()) {
    // Only rows with a repair category get here. The evidence must already be filled, because the
    // candidate copies it, whereas the suspected files are taken from the whole output.
    analysis.outcome = FailureOutcome::kSentToHarness;
    RuntimeRepairCandidate candidate;
    candidate.project_id = context.project_id;
    candidate.runtime_kind = context.runtime_kind;
    candidate.operation = context.operation;
    candidate.command = context.command;
    candidate.cwd = context.cwd;
    candidate.exit_code = context.exit_code;
    candidate.source_root = context.project_path;
    candidate.error_category = std::string(rule->repair_category);
    candidate.evidence = analysis.evidence;
    candidate.suspected_files = suspected_source_files(output);
    candidate.raw_log_ref = "runtime:" + context.project_id + ":" + context.operation_id;
    candidate.suggested_prompt = "修复 " + context.runtime_kind + " " + context.operation + " 的" +
                                 analysis.user_message + "。请基于 evidence 和命令上下文定位源码或构建脚本问题。";
    analysis.harness_repair_candidate = std::move(candidate);
  }
  return analysis;
}

}  // namespace quorvanel
