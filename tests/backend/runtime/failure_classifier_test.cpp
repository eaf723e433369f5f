// The rule-first failure classifier: the rule table in order, word-bound status codes and
// tool words, evidence lines, suspected files and the repair candidate.
#include "backend/runtime/failure_analysis/failure_classifier.h"

#include <gtest/gtest.h>

#include "tests/support/runtime_failure.h"

namespace quorvanel {
namespace {

using qvtest::android_build_failure;

// matched is compared as an ordered list, so it must name the patterns in the order the classifier
// reports them.
struct ClassifyCase {
  const char* name;
  std::string output;
  std::string category;
  bool safe_retry;
  std::vector<std::string> matched;
};

TEST(FailureClassifier, RulesInOrder) {
  // The first rule that fits decides, and only its patterns are reported: the Docker case also
  // holds a Gradle message, which is missing from its list. Patterns come in the rule's order, not
  // the text's, so pip follows files.pythonhosted.org although it is printed first. Overlapping
  // patterns both count, as with registry-1.docker.io and docker.io. A tool or host name alone is
  // not enough for a network category, nor is a timeout alone.
  const ClassifyCase cases[] = {
      {"docker registry", "docker: failed to solve: ... i/o timeout", "network.docker_registry", true,
       {"failed to solve"}},
      {"docker before maven", "Get https://registry-1.docker.io/v2/: net/http: TLS handshake timeout\n"
                              "Could not resolve all files",
       "network.docker_registry", true, {"registry-1.docker.io", "docker.io"}},
      {"gradle", "Could not resolve all files for configuration ':app:debugRuntimeClasspath'.\n"
                 "   > Read timed out",
       "network.maven_or_google", true, {"could not resolve all files", "could not resolve "}},
      {"node", "npm ERR! network request to https://registry.npmjs.org/react failed, reason: ETIMEDOUT\n"
               "npm ERR! network timeout",
       "network.node_registry", true, {"registry.npmjs.org", "npm err! network"}},
      {"python", "pip._vendor.urllib3.exceptions.ReadTimeoutError: HTTPSConnectionPool(host='files.pythonhosted.org')",
       "network.python_index", true, {"files.pythonhosted.org", "pip", "readtimeout"}},
      {"go", "go: module github.com/x/y: Get \"https://proxy.golang.org/...\": dial tcp: i/o timeout",
       "network.go_proxy", true, {"proxy.golang.org", "go: module"}},
      {"rust", "warning: spurious network error: failed to download from `https://static.crates.io/...`: timed out",
       "network.rust_registry", true, {"crates.io", "static.crates.io", "failed to download"}},
      {"php", "composer install\n  curl error 28 while downloading https://repo.packagist.org: Operation timed out",
       "network.php_ruby_registry", true, {"packagist.org", "composer"}},
      {"regional npm mirror 404", "npm ERR! 404 Not Found - GET https://registry.npmmirror.com/left-pad2",
       "network.mirror_missing", true, {"404", "not found"}},
      {"public npm 404", "npm ERR! 404 Not Found - GET https://registry.npmjs.org/left-pad2", "unknown", false, {}},
      {"embedded", "/bin/sh: idf.py: command not found", "toolchain.embedded_missing", false,
       {"idf.py: command not found", "command not found", "idf.py"}},
      {"mobile, not embedded", "xcrun: command not found", "toolchain.mobile_missing", false,
       {"xcrun: command not found", "command not found", "xcrun"}},
      {"dependency conflict", "npm ERR! ERESOLVE could not resolve\nnpm ERR! peer dependency conflict",
       "harness.dependency_conflict", false, {"peer dependency conflict"}},
      {"compile", "> Task :app:compileDebugKotlin FAILED\ne: Main.kt: compilation failed", "harness.compile_error",
       false, {"compilation failed"}},
      {"nothing known", "something went wrong\nbye", "unknown", false, {}},
      {"empty", "", "unknown", false, {}},
      // Status codes and short tool words stand alone.
      {"pip inside pipeline", "pipeline step 3 timeout", "unknown", false, {}},
      {"line 1503 is no HTTP 503", "src/App.ts:1503:7: error: missing semicolon\nyarn run v1.22", "harness.compile_error",
       false, {": error:"}},
      {"HTTP 503 is", "yarn install\nerror An unexpected error occurred: Request failed \"503 Service Unavailable\"",
       "network.node_registry", true, {"yarn"}},
      {"pip3 is pip", "pip3 install flask\nReadTimeout", "network.python_index", true, {"pip", "readtimeout"}},
      {"status 404 inside a number", "maven.aliyun.com: error 14041", "unknown", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailureAnalysis a = classify_failure(android_build_failure(c.output));
    EXPECT_EQ(a.category, c.category);
    EXPECT_EQ(a.safe_auto_retry, c.safe_retry);
    EXPECT_EQ(a.matched_patterns, c.matched);
    EXPECT_EQ(a.analysis_method, AnalysisMethod::kRules);
    // Whether a repair is expected follows from the category prefix, so a new harness case in the
    // table needs no extra field.
    bool repair = c.category.starts_with("harness.");
    // There are three confidence levels: 0.2 when no rule fits, 0.82 for harness categories and
    // 0.88 for the rest, network and toolchain alike.
    EXPECT_DOUBLE_EQ(a.confidence, c.category == "unknown" ? 0.2 : repair ? 0.82 : 0.88);
    // Even a failure marked as fit for an automatic retry comes back as not retried. The
    // classifier only gives the verdict and does not run the command again.
    EXPECT_EQ(a.outcome, repair ? FailureOutcome::kSentToHarness : FailureOutcome::kNotRetried);
    // The candidate must be present for harness categories and absent otherwise, so a caller has
    // to test for it before reading it.
    EXPECT_EQ(a.harness_repair_candidate.has_value(), repair);
  }
}

TEST(FailureClassifier, UpperCaseOutputMatches) {
  // The expected patterns elsewhere in these tests are lower case, so matching has to ignore the
  // case of the output.
  EXPECT_EQ(classify_failure(android_build_failure("DOCKER PULL FAILED: TIMEOUT")).category, "network.docker_registry");
}

TEST(FailureClassifier, CombinedOutputJoinsBothTails) {
  // The Maven pattern is on stdout, the network error on stderr.
  FailureAnalysis a = classify_failure(android_build_failure("Could not resolve com.x:y:1.0", "Connection timed out"));
  EXPECT_EQ(a.category, "network.maven_or_google");
  // The timeout on stderr helps to pick the rule but is not listed as evidence; only the line with
  // a matched pattern is.
  EXPECT_EQ(a.evidence, std::vector<std::string>{"Could not resolve com.x:y:1.0"});
}

TEST(FailureClassifier, EvidenceLines) {
  {
    SCOPED_TRACE("nine unknown lines: the first six");
    std::string out;
    // The spaces around each line and the blank line after it check that evidence is trimmed and
    // that empty lines do not use up any of the six places.
    for (int i = 1; i <= 9; ++i) out += "  line " + std::to_string(i) + "  \n\n";
    FailureAnalysis a = classify_failure(android_build_failure(out));
    EXPECT_EQ(a.category, "unknown");
    EXPECT_EQ(a.evidence, (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5", "line 6"}));
  }
  {
    SCOPED_TRACE("eight matching lines among others: the first six matching");
    std::string out = "start\r\n";
    // The CRLF endings must not leave a carriage return in the evidence, and the noise lines in
    // between must not take a place.
    for (int i = 1; i <= 8; ++i) out += "failed to solve " + std::to_string(i) + "\r\nnoise\r\n";
    out += "i/o timeout";
    FailureAnalysis a = classify_failure(android_build_failure(out));
    ASSERT_EQ(a.evidence.size(), 6u);
    EXPECT_EQ(a.evidence.front(), "failed to solve 1");
    EXPECT_EQ(a.evidence.back(), "failed to solve 6");
  }
  {
    SCOPED_TRACE("\"tsc \" only at a line's end: trimmed away, so the last six lines");
    std::string out = "a\nb\nc\nd\ne\nf\ng\nrunning tsc \nh";
    // The pattern with its trailing space is found in the whole output, which sets the category,
    // but no trimmed line contains it. The evidence then falls back to the end of the output: of
    // nine lines, d to h remain. An unknown failure falls back to the beginning instead.
    FailureAnalysis a = classify_failure(android_build_failure(out));
    EXPECT_EQ(a.category, "harness.compile_error");
    EXPECT_EQ(a.evidence, (std::vector<std::string>{"d", "e", "f", "g", "running tsc", "h"}));
  }
}

TEST(FailureClassifier, RepairCandidateWithSuspectedFiles) {
  FailureContext c = android_build_failure("$ npx tsc --noEmit\nsrc/App.tsx:12:5 - error TS2322: Type mismatch");
  c.project_path = "/work/p1";
  // The working folder differs from the project path so that a mix-up of source_root and cwd in
  // the candidate would show.
  c.cwd = "/work/p1/web";
  c.exit_code = 2;
  FailureAnalysis a = classify_failure(c);
  EXPECT_EQ(a.category, "harness.compile_error");
  // The command echoed in the first line supplies the only match. The compiler's own message has a
  // dash before the word error, so the pattern with the colon does not fit it.
  EXPECT_EQ(a.matched_patterns, std::vector<std::string>{"tsc "});
  // The reference below is taken from the optional, so the test has to end here when there is no
  // candidate.
  ASSERT_TRUE(a.harness_repair_candidate);
  const RuntimeRepairCandidate& r = *a.harness_repair_candidate;
  // The reference is kept as printed, relative and with line and column; it is not joined to the
  // working folder.
  EXPECT_EQ(r.suspected_files, std::vector<std::string>{"src/App.tsx:12:5"});
  EXPECT_EQ(r.raw_log_ref, "runtime:p1:android-build-42");
  // The candidate carries the category without its harness prefix.
  EXPECT_EQ(r.error_category, "compile_error");
  EXPECT_EQ(r.source_root, "/work/p1");
  EXPECT_EQ(r.cwd, "/work/p1/web");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.command, c.command);
  EXPECT_EQ(r.evidence, a.evidence);
  EXPECT_EQ(r.suggested_prompt, "修复 android build 的源码编译错误。请基于 evidence 和命令上下文定位源码或构建脚本问题。");
}

TEST(FailureClassifier, SuspectedFileReferences) {
  struct Case {
    std::string output;
    std::vector<std::string> files;
  } cases[] = {
      {"config.json: error: bad", {"config.js"}},
      {"a/b/Main.kt:10: error: x\nMain.java:3:4: error: y\na/b/Main.kt:10: error: again", {"a/b/Main.kt:10", "Main.java:3:4"}},
      {"lib/x.cpp:1:2:3: error: z and build.gradle", {"lib/x.cpp:1:2", "build.gradle"}},
      {"v1.2.3: error: versions are no files", {}},
      {"x.tsx: error: first extension wins over ts", {"x.tsx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto a = classify_failure(android_build_failure(c.output));
    ASSERT_TRUE(a.harness_repair_candidate);
    EXPECT_EQ(a.harness_repair_candidate->suspected_files, c.files);
  }
  std::string many;
  for (int i = 0; i < 15; ++i) many += "f" + std::to_string(i) + ".c: error: e\n";
  // Fifteen different names go in and ten come out, the upper limit of the list.
  EXPECT_EQ(classify_failure(android_build_failure(many)).harness_repair_candidate->suspected_files.size(), 10u);
}

TEST(FailureClassifier, AnyBytesAreClassified) {
  std::string bad = "\xff\xfe docker pull \xc3 timeout \x00 end";
  // The explicit length of 2 is what brings a NUL byte into the string, since a literal without a
  // length ends at its first NUL. Output of a child process may hold any bytes, and the classifier
  // has to get past invalid UTF-8 to find the Docker pattern and the timeout.
  bad += std::string("\0\x80", 2);
  EXPECT_EQ(classify_failure(android_build_failure(bad)).category, "network.docker_registry");
}

TEST(FailureRecords, MirrorStrategyWords) {
  EXPECT_EQ(parse_mirror_strategy("auto"), MirrorStrategy::kAuto);
  EXPECT_EQ(parse_mirror_strategy("off"), MirrorStrategy::kOff);
  // An unknown word is refused with an exception and does not fall back to auto.
  EXPECT_THROW(parse_mirror_strategy("manual"), std::invalid_argument);
  // These two go the other way, from the enum value to its word in snake case.
  EXPECT_EQ(failure_outcome_word(FailureOutcome::kSentToHarness), "sent_to_harness");
  EXPECT_EQ(analysis_method_word(AnalysisMethod::kLlmAssisted), "llm_assisted");
}

}  // namespace
}  // namespace quorvanel
