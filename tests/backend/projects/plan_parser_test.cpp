// Plan markers: the whole-text parse, the streamed parse under every way of cutting an answer,
// question intents, execution approval and implicit questions.
#include "backend/projects/plan_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

std::string plan_fixture_answer() { return qvtest::read_file(qvtest::fixtures_dir() / "plans" / "planning_answer.md"); }

// Lists the types so that one comparison checks both the number and the order of events. Every
// event must have a string "type".
std::vector<std::string> plan_event_types(const ordered_json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"].get<std::string>());
  return out;
}

// Feeds the chunks and flushes: all events and all text, in order.
PlanParseResult stream_answer(const std::vector<std::string>& chunks) {
  // A new buffer for each call keeps text held back by one cut from leaking into the next.
  PlanStreamBuffer buffer;
  PlanParseResult all;
  for (const auto& chunk : chunks) {
    auto r = buffer.feed(chunk);
    for (auto& e : r.events) all.events.push_back(std::move(e));
    all.text += r.text;
  }
  // An answer may end while the buffer still holds a possible marker; without the flush that tail
  // would be missing from the text.
  auto r = buffer.flush();
  for (auto& e : r.events) all.events.push_back(std::move(e));
  all.text += r.text;
  return all;
}

TEST(PlanMarkers, WholeAnswerGivesEventsInOrderAndTheTextWithoutMarkers) {
  auto r = parse_plan_markers(plan_fixture_answer());
  EXPECT_EQ(plan_event_types(r.events),
            (std::vector<std::string>{"plan_start", "plan_step", "plan_document", "plan_question"}));
  // No blanks after "<!--" and before "-->", the type in capitals, a nested object: still a step.
  EXPECT_EQ(r.events[1]["data"]["meta"]["depth"], 1);
  // A ">" inside a JSON string does not end the marker; that takes the full "-->".
  EXPECT_EQ(r.events[2]["data"]["doc_title"], "A > B");
  EXPECT_EQ(r.events[3]["data"]["intent"], "decision") << "annotated";
  EXPECT_EQ(r.text.find("plan:"), std::string::npos) << "markers of every type are taken out: " << r.text;
  EXPECT_NE(r.text.find("<!-- note: 不是标记 -->"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.text.rfind("先看了", 0), 0u);
  EXPECT_NE(r.text.back(), '\n') << "trimmed";
}

// One valid marker decides for the whole text. Without one the text comes back as it was, broken
// or unlisted markers included; with one, everything shaped like a marker is cut out and the rest
// is trimmed.
TEST(PlanMarkers, GrammarAndFailedMarkers) {
  // In the case "x   y" the three blanks are those after x, between the two markers and before y.
  // In the early end case the step marker stops at the first "} -->", inside the title. Its JSON
  // is then broken and gives no event, but the piece is still removed because plan:end is valid,
  // which leaves the rest of the title behind.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> types;
    std::string clean;
  } cases[] = {
      {"no blank before the JSON", R"(a <!-- plan:start{"plan_id": "p"} --> b)", {}, R"(a <!-- plan:start{"plan_id": "p"} --> b)"},
      {"Plan: is not plan:", R"(<!-- Plan:start {"plan_id": "p"} -->)", {}, R"(<!-- Plan:start {"plan_id": "p"} -->)"},
      {"unlisted type alone stays", R"(x <!-- plan:other {"a": 1} --> y)", {}, R"(x <!-- plan:other {"a": 1} --> y)"},
      {"unlisted type goes with a valid marker", R"(x <!-- plan:other {"a": 1} --> <!-- plan:end {"plan_id": "p", "status": "approved"} --> y)",
       {"plan_end"}, "x   y"},
      {"bad JSON alone leaves the text", R"(<!-- plan:step {"plan_id": oops} -->)", {}, R"(<!-- plan:step {"plan_id": oops} -->)"},
      {"a string holding } --> ends the marker early",
       R"(<!-- plan:step {"title": "a} --> b"} --> <!-- plan:end {"plan_id": "p"} -->)", {"plan_end"}, R"(b"} -->)"},
      {"line breaks inside", "<!--\n plan:start\n{\n\"plan_id\": \"p\"\n}\n-->", {"plan_start"}, ""},
      {"unicode word type", R"(<!-- plan:步骤 {"a": 1} --> <!-- plan:start {"plan_id": "p"} -->)", {"plan_start"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_plan_markers(c.text);
    EXPECT_EQ(plan_event_types(r.events), c.types);
    EXPECT_EQ(r.text, c.clean);
  }
}

// However the answer is cut into two or three chunks, the streamed events and text are those
// of the answer fed at once, and the events those of the whole-text parse.
TEST(PlanStreamBuffer, EveryTwoAndThreeChunkCutGivesTheSameEventsAndText) {
  const std::string answer = plan_fixture_answer();
  const PlanParseResult whole = stream_answer({answer});
  // Only the events are compared with the whole-text parse. Its text is trimmed, while streamed
  // text goes out with its outer blanks, so the texts are compared stream against stream.
  EXPECT_EQ(whole.events, parse_plan_markers(answer).events);
  EXPECT_EQ(whole.text.find("plan:"), std::string::npos);
  // The bounds include 0 and the full size, so an empty first and an empty last chunk are covered.
  // The cuts go by bytes and also fall inside multi-byte characters.
  for (size_t i = 0; i <= answer.size(); ++i) {
    auto r = stream_answer({answer.substr(0, i), answer.substr(i)});
    // ASSERT ends the test at the first bad cut; EXPECT would repeat the report for nearly every
    // position.
    ASSERT_EQ(r.events, whole.events) << "cut at " << i;
    ASSERT_EQ(r.text, whole.text) << "cut at " << i;
  }
  // Three chunks, cut between characters (the cuts inside a character are covered above).
  std::vector<size_t> cuts;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80. 选 is E9 80
  // 89, and only the position before E9 is kept. The end of the answer is added as a cut of its
  // own.
  for (size_t i = 0; i <= answer.size(); ++i)
    if (i == answer.size() || (static_cast<unsigned char>(answer[i]) & 0xC0) != 0x80) cuts.push_back(i);
  // The number of pairs grows with the square of the answer's length and each pair streams the
  // whole answer again, so a longer fixture makes this test slower very quickly.
  for (size_t i : cuts) {
    for (size_t j : cuts) {
      // With j below i the unsigned j - i would wrap to a huge length and the middle chunk would
      // repeat text. Equal cuts are kept and give an empty middle chunk.
      if (j < i) continue;
      auto r = stream_answer({answer.substr(0, i), answer.substr(i, j - i), answer.substr(j)});
      ASSERT_EQ(r.events, whole.events) << "cuts at " << i << ", " << j;
      ASSERT_EQ(r.text, whole.text) << "cuts at " << i << ", " << j;
    }
  }
}

TEST(PlanStreamBuffer, ForwardsTextAsSoonAsItCanNeverBeAMarker) {
  PlanStreamBuffer buffer;
  const std::string marker = R"(<!-- plan:step {"plan_id": "p", "step_index": 0, "status": "active"} -->)";
  // The chunk ends in "<!-", which may still become a marker, so only "text " goes out.
  auto r1 = buffer.feed("text " + marker.substr(0, 3));
  EXPECT_EQ(r1.text, "text ");
  EXPECT_TRUE(r1.events.empty());
  // Everything but the first three and last three bytes of the marker: the JSON is complete, but
  // the closing "-->" has yet to arrive, so nothing is sent.
  auto r2 = buffer.feed(marker.substr(3, marker.size() - 6));
  EXPECT_EQ(r2.text, "");
  // The closing bytes complete the marker and the text behind it leaves in the same call.
  auto r3 = buffer.feed(marker.substr(marker.size() - 3) + "rest");
  EXPECT_EQ(r3.text, "rest");
  ASSERT_EQ(r3.events.size(), 1u);
  EXPECT_EQ(r3.events[0]["type"], "plan_step");

  // Whitespace alone between two markers is not forwarded.
  auto r4 = buffer.feed("<!-- plan:start {\"plan_id\": \"p\"} -->\n\n  <!-- plan:end {\"plan_id\": \"p\"} -->");
  EXPECT_EQ(r4.text, "");
  EXPECT_EQ(r4.events.size(), 2u);

  // An opener that is never closed holds what follows until a "-->" ends the comment.
  EXPECT_EQ(buffer.feed("<!-- plan:step {").text, "");
  // A lone ">" does not end the comment, so the text stays held.
  EXPECT_EQ(buffer.feed(" still 1 > 0").text, "");
  // Once the comment is closed it turns out not to be a valid marker, and all of it is given back
  // as text, in order, with nothing lost.
  EXPECT_EQ(buffer.feed(" -->after").text, "<!-- plan:step { still 1 > 0 -->after");
  EXPECT_EQ(buffer.feed("<!-- plan:question {\"prompt\": \"a").text, "");
  auto flushed = buffer.flush();
  EXPECT_EQ(flushed.text, "<!-- plan:question {\"prompt\": \"a") << "flush gives the held tail as text";
  EXPECT_TRUE(flushed.events.empty());
  // The first flush emptied the buffer, so a second one gives nothing, and the buffer can go on
  // being fed.
  EXPECT_EQ(buffer.flush().text, "");

  // Comments that are no plan markers go out at once.
  EXPECT_EQ(buffer.feed("<!-- note").text, "<!-- note");
}

TEST(PlanStreamBuffer, RemembersTheSignaturesOfSentEvents) {
  PlanStreamBuffer buffer;
  ordered_json step = {{"type", "plan_step"}, {"data", {{"plan_id", "p"}, {"step_index", 0}, {"status", "active"}}}};
  ordered_json done = step;
  done["data"]["status"] = "done";
  ordered_json question = {{"type", "plan_question"}, {"data", {{"plan_id", "p"}, {"question_id", "q1"}}}};
  // A step is identified by plan, index and status, a question by plan and question id.
  EXPECT_EQ(plan_event_signature(step), "plan_step:p:0:active");
  EXPECT_EQ(plan_event_signature(question), "plan_question:p:q1");
  // A missing plan_id is written as "None" in the signature instead of causing an error.
  EXPECT_EQ(plan_event_signature({{"type", "plan_end"}, {"data", ordered_json::object()}}), "plan_end:None");
  buffer.mark_sent(step);
  buffer.mark_sent(question);
  EXPECT_TRUE(buffer.is_duplicate(step));
  EXPECT_TRUE(buffer.is_duplicate(question));
  // The same step with a new status is a different event; if it counted as a duplicate, the change
  // from active to done would get lost.
  EXPECT_FALSE(buffer.is_duplicate(done));
  // Together with the step and the question this makes kMaxSignatures + 2 different signatures, so
  // the step, which was marked first, is the one pushed out.
  for (size_t i = 0; i < PlanStreamBuffer::kMaxSignatures; ++i)
    buffer.mark_sent({{"type", "plan_end"}, {"data", {{"plan_id", std::to_string(i)}}}});
  EXPECT_FALSE(buffer.is_duplicate(step)) << "the oldest signatures are forgotten past the limit";
}

// A quadratic scan would not finish here within the test's time limit.
TEST(PlanMarkers, AMegabyteAnswerIsReadInOnePass) {
  // None of these openers is ever closed, so a parser that searches from each one to the end of
  // the text would take time with the square of the length.
  std::string openers;
  while (openers.size() < (1u << 20)) openers += "<!-- plan:step { 没有结尾 ";
  auto r = parse_plan_markers(openers);
  EXPECT_TRUE(r.events.empty());
  // The input ends in a blank, and the comparison holds because nothing is trimmed when no valid
  // marker was found.
  EXPECT_EQ(r.text, openers);

  std::string answer;
  size_t markers = 0;
  while (answer.size() < (1u << 20)) {
    answer += "分析内容 " + std::to_string(markers) + "\n<!-- plan:step {\"plan_id\": \"p\", \"step_index\": " +
              std::to_string(markers) + ", \"status\": \"done\"} -->\n";
    ++markers;
  }
  EXPECT_EQ(parse_plan_markers(answer).events.size(), markers);
  PlanStreamBuffer buffer;
  size_t streamed = 0;
  // Chunks of 4096 bytes cut through markers and characters. A marker split over two chunks must
  // be counted once, in the call that completes it.
  for (size_t pos = 0; pos < answer.size(); pos += 4096) streamed += buffer.feed(answer.substr(pos, 4096)).events.size();
  streamed += buffer.flush().events.size();
  EXPECT_EQ(streamed, markers);
  // The flushed buffer is used again. Unclosed openers could make it hold the whole megabyte;
  // instead the held text has a limit, and the check below allows one more chunk on top of it.
  for (size_t pos = 0; pos < openers.size(); pos += 4096) buffer.feed(openers.substr(pos, 4096));
  EXPECT_LE(buffer.flush().text.size(), PlanStreamBuffer::kMaxHeldBytes + 4096) << "held back within its limit";
}

// Wording that asks for final execution beats a stated intent, a choice among several options
// beats a stated "continue", and a stated intent beats the word 继续 in the prompt. A stated intent
// is trimmed and read without regard to case, an unknown one is ignored, and with nothing to go by
// the result is "decision".
TEST(PlanQuestions, IntentAndDefaultChoice) {
  const ordered_json three = ordered_json::array({{{"id", "a"}, {"label", "A"}}, {{"id", "b"}, {"label", "B"}},
                                                  {{"id", "c"}, {"label", "C"}}});
  const struct {
    const char* name;
    ordered_json data;
    std::string intent;
    // Only "continue" questions are given a default: the single option's id, else its label, else
    // the option's own text, and 继续 when there are no options. A default already present is kept.
    ordered_json default_choice;  // null: not set
  } cases[] = {
      {"options decide over an explicit continue", {{"prompt", "选哪个？"}, {"intent", "continue"}, {"options", three}}, "decision", nullptr},
      {"the final confirmation wins over the intent",
       {{"prompt", "以上方案是否确认？确认后我将开始执行。"}, {"intent", "continue"}}, "final_execute", nullptr},
      {"continue by its words", {{"prompt", "是否继续？"}}, "continue", "继续"},
      {"one option gives its id", {{"prompt", "继续吗"}, {"options", {{{"id", "go"}, {"label", "好"}}}}}, "continue", "go"},
      {"one option without id gives its label", {{"prompt", "next step?"}, {"options", {{{"label", "好"}}}}}, "continue", "好"},
      {"one text option", {{"prompt", "proceed"}, {"options", {"下一步"}}}, "continue", "下一步"},
      {"a given default stays", {{"prompt", "继续"}, {"default_choice", "yes"}}, "continue", "yes"},
      {"an explicit intent without options", {{"prompt", "继续"}, {"intent", " Decision "}}, "decision", nullptr},
      {"an unknown intent counts for nothing", {{"prompt", "哪种？"}, {"intent", "maybe"}}, "decision", nullptr},
      {"approve then implement within 20 characters", {{"title", "Approve the plan and implement it?"}}, "final_execute", nullptr},
      {"a word later on another line does not count", {{"prompt", "确认后\n我们实现"}}, "decision", nullptr},
      {"option text counts", {{"prompt", "好吗"}, {"options", {{{"id", "x"}, {"label", "立即执行"}}}}}, "final_execute", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_plan_question_intent(c.data), c.intent);
    auto annotated = annotate_plan_question_event({{"type", "plan_question"}, {"data", c.data}, {"seq", 7}});
    // Fields of the event that have no part in the classification are passed through.
    EXPECT_EQ(annotated["seq"], 7);
    EXPECT_EQ(annotated["data"]["intent"], c.intent);
    EXPECT_EQ(annotated["data"]["auto_continue_eligible"], c.intent == "continue");
    if (c.default_choice.is_null()) EXPECT_FALSE(annotated["data"].contains("default_choice"));
    else EXPECT_EQ(annotated["data"]["default_choice"], c.default_choice);
  }
  // The prompt alone would classify as "continue", but events of other types come back unchanged.
  ordered_json other = {{"type", "plan_step"}, {"data", {{"prompt", "继续"}}}};
  EXPECT_EQ(annotate_plan_question_event(other), other);
  // A question needs both a question_id and a prompt that is more than blanks; the event type is
  // not required for this check.
  EXPECT_TRUE(is_valid_plan_question({{"data", {{"question_id", "q1"}, {"prompt", "选？"}}}}));
  EXPECT_FALSE(is_valid_plan_question({{"data", {{"question_id", "q1"}, {"prompt", "  "}}}}));
  EXPECT_FALSE(is_valid_plan_question({{"data", {{"prompt", "选？"}}}}));
}

// Refusal wins over approval: 不确认 contains 确认 and "don't execute" contains "execute", yet neither
// approves. Joined forms are judged like spoken ones, so go_ahead approves and do_not_execute does
// not. Whatever is not recognized, such as 好的 or option_b, counts as no approval, so execution
// never starts on a doubtful reply.
TEST(PlanQuestions, ExecutionApprovalMatchesWholeWords) {
  const struct {
    const char* choice;
    bool approves;
  } cases[] = {
      {"确认执行", true},         {"OK", true},          {"Approve", true},        {"同意，开始吧", true},
      {"yes, go ahead", true},    {"Go ahead now", true}, {"proceed", true},       {"confirm_execute", true},
      {"go_ahead", true},         {"approve-plan", true}, {"", false},             {"   ", false},
      {"不确认", false},          {"好的", false},       {"先不执行", false},     {"暂停一下", false},
      {"let me look again", false}, {"no", false},       {"No, cancel it", false}, {"don't execute", false},
      {"do not apply", false},    {"do_not_execute", false}, {"reject", false},   {"cancel_plan", false},
      {"option_b", false},        {"notable", false},    {"okay then", true},      {"stop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    EXPECT_EQ(is_plan_execution_approval(c.choice), c.approves);
  }
}

TEST(PlanQuestions, ImplicitQuestionOfAnAnswerWithoutAQuestionMarker) {
  // 250 characters are enough for the forced fallback, while the case with 150 is not.
  const std::string long_text(250, 'x');
  const struct {
    const char* name;
    std::string text;
    // Force only switches on the fallback question. It does not override empty text or a question
    // marker that is already there, even one with broken JSON.
    bool force;
    std::string id_prefix;  // "": none
    // The prompt is the last line of the text, trimmed, even if the question mark stands on an
    // earlier line: "Which one?" followed by "A or B" gives "A or B". The fallback uses a fixed
    // sentence instead.
    std::string prompt;
    // Follows the same wording rules as marked questions: 确认 followed by 实现 on one line gives
    // "final_execute", while a bare "Please confirm!" stays a "decision".
    std::string intent;
  } cases[] = {
      {"empty", "", true, "", "", ""},
      {"a question marker", "要选？\n<!-- plan:question {\"question_id\": broken} -->", true, "", "", ""},
      {"full-width question mark", "分析如下。\n你倾向哪种方案？  ", false, "auto_", "你倾向哪种方案？", "decision"},
      {"question mark on an earlier line", "Which one?\nA or B", false, "auto_", "A or B", "decision"},
      {"asks confirmation", "方案如上。\n请确认后我开始实现。", false, "auto_confirm_", "请确认后我开始实现。", "final_execute"},
      {"confirmation followed by a sentence", "请确认。然后我们再看", false, "", "", ""},
      {"English confirmation", "Plan is ready. Please confirm!", false, "auto_confirm_", "Plan is ready. Please confirm!", "decision"},
      {"fallback when forced", long_text, true, "auto_continue_", "以上分析是否符合预期？确认后继续下一步。", "continue"},
      {"no fallback without force", long_text, false, "", "", ""},
      {"too short for the fallback", std::string(150, 'x'), true, "", "", ""},
      // Only the last 300 characters count: the question is further back.
      {"beyond the tail", "Which one?\n" + std::string(400, 'y'), false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = detect_implicit_question(c.text, c.force);
    if (c.id_prefix.empty()) {
      EXPECT_FALSE(q.has_value());
      continue;
    }
    ASSERT_TRUE(q.has_value());
    const auto& data = (*q)["data"];
    EXPECT_EQ((*q)["type"], "plan_question");
    std::string id = data["question_id"];
    // The length has to be checked as well as the prefix, since "auto_" also begins
    // "auto_confirm_": the first gives 5 + 8 = 13 characters, the second 13 + 8 = 21.
    ASSERT_EQ(id.size(), c.id_prefix.size() + 8);
    EXPECT_EQ(id.substr(0, c.id_prefix.size()), c.id_prefix);
    EXPECT_EQ(data["prompt"], c.prompt);
    // The plan_id is present but empty, as the question was found in plain text and not in a
    // marker that names a plan.
    EXPECT_EQ(data["plan_id"], "");
    EXPECT_EQ(data["type"], "simple");
    EXPECT_EQ(data["options"], ordered_json::array());
    EXPECT_EQ(data["auto_detected"], true);
    EXPECT_EQ(data["intent"], c.intent);
    // Compares the whole event, so the id cannot come from a clock or a random source; running the
    // detection twice on one answer does not produce two different questions.
    EXPECT_EQ(detect_implicit_question(c.text, c.force), q) << "the same text gives the same id";
  }
  // The fallback has no options, so as a "continue" question it gets the general default.
  EXPECT_EQ((*detect_implicit_question(long_text, true))["data"]["default_choice"], "继续");
}

}  // namespace
}  // namespace quorvanel
