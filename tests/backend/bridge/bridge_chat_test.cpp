// The bridge chat over a real server, real chat windows and the fake agent tool: the
// attachment inbox (its limits and its expiry on a clock the test moves), uploads, a waiting
// send with attachments, a background send, the busy rules, a cancel that reaches the agent
// process, a planning turn that asks a question and its response, a planning turn that never
// ends, a memory failure that does not stop the send, and the refusals by validation and scope.
#include "backend/bridge/bridge_chat.h"

#include <gtest/gtest.h>

#include <sstream>

#include "backend/bridge/attachment_inbox.h"
#include "backend/bridge/bridge_call_log.h"
#include "backend/bridge/bridge_operations.h"
#include "backend/chat/window_manager.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/bridge/bridge_fixture.h"
#include "tests/support/fake_agent.h"
#include "tests/support/log_capture.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::out_step;

// ---- pure helpers ----

TEST(BridgeChatText, PlanPrefixAndSummary) {
  // The command is recognised in any letter case and after leading blanks, and it needs no blank
  // behind it: "  /plan做个计划 " becomes "做个计划", trimmed at both ends. A bare "/Plan" leaves an empty
  // text. Without the slash, or with the command later in the sentence, the text comes back as it
  // was.
  const struct {
    std::string in, out;
  } plans[] = {{"/PLAN  设计数据库", "设计数据库"}, {"  /plan做个计划 ", "做个计划"}, {"/Plan", ""}, {"plan it", "plan it"},
               {"先 /plan", "先 /plan"}};
  for (const auto& c : plans) EXPECT_EQ(strip_plan_prefix(c.in), c.out) << c.in;

  // A text of 300 characters is still its own summary, with the flag false. One more tips it over:
  // 299 b's, one wide character and an x make 301, so the summary is the first 200 characters plus
  // "..." and the flag turns true.
  const std::string exact(300, 'a'), longer = std::string(299, 'b') + "长";
  EXPECT_EQ(reply_summary(exact), std::make_pair(exact, false));
  EXPECT_EQ(reply_summary(longer + "x"), std::make_pair(std::string(200, 'b') + "...", true));
  EXPECT_EQ(reply_summary(std::string(100, 'c') + "长"), std::make_pair(std::string(100, 'c') + "长", false));

  // Both kinds of slash and a double dot anywhere in the name are refused, while a single dot, as
  // in "win_1.a", is allowed.
  for (const char* bad : {"a/b", "a\\b", "..", "x..y"}) EXPECT_FALSE(is_plain_chat_name(bad)) << bad;
  EXPECT_TRUE(is_plain_chat_name("win_1.a"));
}

// ---- the inbox ----

AttachmentMeta entry(const std::string& id, std::optional<std::string> window = std::nullopt, size_t size = 10,
                     const std::string& channel = "product") {
  // Builds an entry of project p1 that is pending for any window unless one is given. It sets no
  // creation time, so the ages in the expiry test come from the inbox's own clock.
  AttachmentMeta e;
  e.id = id;
  e.project_id = "p1";
  e.channel = channel;
  e.filename = id + ".txt";
  e.mime_type = "text/plain";
  e.window_id = std::move(window);
  e.size_bytes = size;
  return e;
}

// Keeps the order of the input, so a comparison with a literal list also checks the order in which
// the inbox returns its entries.
std::vector<std::string> ids_of(const std::vector<AttachmentMeta>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// An entry without a window is offered to whichever window asks, one with a window to that window
// alone, and leaving out channel and window in the query lifts both filters. Time moves by hand
// here, so expiry needs no waiting: at an age of 801 s an entry is still pending, at 1801 s it is
// not.
TEST(AttachmentInboxTest, WindowsChannelsAndExpiryOnTheInjectedClock) {
  qvtest::ManualClock clock;
  AttachmentInbox inbox({.clock = clock.fn()});
  inbox.add(entry("att_any"));
  inbox.add(entry("att_a", "A"));
  inbox.add(entry("att_diag", std::nullopt, 10, "diagnostics"));
  EXPECT_EQ(ids_of(inbox.get_pending("p1", "product", "B")), (std::vector<std::string>{"att_any"}));
  EXPECT_EQ(ids_of(inbox.get_pending("p1", "product", "A")), (std::vector<std::string>{"att_any", "att_a"}));
  EXPECT_EQ(ids_of(inbox.get_pending("p1")), (std::vector<std::string>{"att_any", "att_a", "att_diag"}));
  EXPECT_TRUE(inbox.get_pending("p2").empty());

  clock.advance(1000);
  inbox.add(entry("att_late"));
  clock.advance(801);  // the first three are 1801 s old, the last 801 s
  EXPECT_EQ(ids_of(inbox.get_pending("p1")), (std::vector<std::string>{"att_late"}));
  // Expiry takes an entry out of the pending look-ups but does not erase it: get() still finds it,
  // with its new status.
  EXPECT_EQ(inbox.get("att_any")->status, "expired");
  EXPECT_FALSE(inbox.get_pending_by_id("p1", "att_a"));
  EXPECT_TRUE(inbox.get_pending_by_id("p1", "att_late"));
  EXPECT_FALSE(inbox.get_pending_by_id("p2", "att_late")) << "ids are looked up within the project";

  // An id the inbox does not know is passed over, and the known one beside it is still consumed.
  inbox.consume({"att_late", "att_unknown"});
  EXPECT_EQ(inbox.get("att_late")->status, "consumed");
  // Removal also works on an expired entry. The second call returns false because the first one
  // really erased it.
  EXPECT_TRUE(inbox.remove("att_any"));
  EXPECT_FALSE(inbox.remove("att_any"));
}

TEST(AttachmentInboxTest, Limits) {
  // The limits are tiny so that each can be reached with a few entries. The steps below build on
  // one another: every accepted entry stays in the inbox and counts towards the next check.
  AttachmentInbox inbox({.max_file_bytes = 100, .max_pending_per_project = 2, .max_pending_bytes_per_project = 150,
                         .max_pending_total = 3, .max_final_entries = 2});
  // Turns the exception into its status code, with 0 for an accepted entry. A call that returns 0
  // has therefore also added the entry.
  auto refusal = [&](const AttachmentMeta& e) {
    try {
      inbox.add(e);
    } catch (const InboxRefused& r) {
      return r.status();
    }
    return 0;
  };
  // One byte over the file limit of 100 is refused as too large, while the next entry, exactly 100
  // bytes, is taken: the limits are inclusive.
  EXPECT_EQ(refusal(entry("att_big", std::nullopt, 101)), 413);
  EXPECT_EQ(refusal(entry("att_1", std::nullopt, 100)), 0);
  // 100 bytes are pending already, so 51 more would make 151 against a limit of 150. The 50 bytes
  // of the next try fill the project exactly and are accepted.
  EXPECT_EQ(refusal(entry("att_2", std::nullopt, 51)), 409) << "the project's pending bytes";
  EXPECT_EQ(refusal(entry("att_2", std::nullopt, 50)), 0);
  EXPECT_EQ(refusal(entry("att_3", std::nullopt, 1)), 409) << "the project's pending count";
  // This is the third pending entry overall, which reaches max_pending_total. That is why p3 is
  // refused below although it has nothing pending itself.
  AttachmentMeta other = entry("att_other");
  other.project_id = "p2";
  EXPECT_EQ(refusal(other), 0) << "another project has its own room";
  other.id = "att_other2";
  other.project_id = "p3";
  EXPECT_EQ(refusal(other), 409) << "the inbox's pending count over every project";

  inbox.consume({"att_1", "att_2", "att_other"});  // three final entries, two kept: the oldest goes
  EXPECT_FALSE(inbox.get("att_1"));
  EXPECT_TRUE(inbox.get("att_2"));
  // After the consume, nothing of p1 is pending, so an entry of the full 100 bytes fits again. The
  // consumed att_2 is still stored but no longer counts.
  EXPECT_EQ(refusal(entry("att_3", std::nullopt, 100)), 0) << "consumed entries free the room";
  inbox.clear_pending("p1");
  EXPECT_FALSE(inbox.get("att_3"));
  EXPECT_TRUE(inbox.get("att_2")) << "clear-pending leaves consumed entries";
}

// ---- over the routes ----

qvtest::oj answer_turn(const std::string& text) {
  // One turn of the fake agent: a line with the assistant's text, then the result line that ends
  // the turn and repeats the text as the final result.
  return qvtest::oj::array({out_step(qvtest::assistant_line({qvtest::text_block(text)})),
                            out_step(qvtest::result_line({{"result", text}, {"session_id", "sess-1"}}))});
}
// A turn that runs until the runner interrupts it.
qvtest::oj interruptible_turn() {
  // The fake holds back its result line until the interrupt arrives on its input. The turn then
  // ends with an error subtype and no text, while the process can go on to the next turn of its
  // script.
  return qvtest::oj::array({qvtest::oj{{"await", "interrupt"}},
                            out_step(qvtest::result_line({{"subtype", "error_during_execution"}, {"result", ""},
                                                          {"session_id", "sess-1"}}))});
}
// The same turn is scripted four times, so that one agent process can answer several messages in a
// row.
qvtest::oj answering(const std::string& text) {
  qvtest::oj turns = qvtest::oj::array();
  for (int i = 0; i < 4; ++i) turns.push_back(answer_turn(text));
  return {{"turns", turns}};
}

// Runs the chat routes on the base fixture's server, with the fake agent in place of the real
// tool. Tests act through HTTP and then compare four traces of a send: the response, the operation
// store, the call log and the records that the fake processes write about themselves.
class BridgeChatTest : public BridgeFixture {
 protected:
  // The base fixture is set up first and start() comes last, so the provider and the fake's
  // scenario are in place before the first request. A test that needs other agent behaviour
  // replaces the scenario before it sends.
  void SetUp() override {
    BridgeFixture::SetUp();
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "cl-1"}, {"type", "claude"}, {"name", "C"}}}),
                                   "cl-1");
    agent.set_scenario(answering("你好，我是助手"));
    start();
  }

  qvtest::HttpResponse send(const oj& body, const std::string& scope = "operate") {
    return remote_json("POST", "/projects/p1/chat", scope, body);
  }
  // Writes the form by hand. The boundary XyZ must match the one in the Content-Type header of
  // upload_form(), each part ends with CRLF, and the closing boundary carries two extra dashes.
  // Without a file the form has just its fields, which is how the base64 uploads are sent.
  static std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                               const std::optional<std::pair<std::string, std::string>>& file = std::nullopt,
                               const std::string& file_type = "text/plain") {
    std::string body;
    for (const auto& [name, value] : fields)
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    if (file)
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file->first +
              "\"\r\nContent-Type: " + file_type + "\r\n\r\n" + file->second + "\r\n";
    return body + "--XyZ--\r\n";
  }
  qvtest::HttpResponse upload_form(const std::string& form, const std::string& scope = "operate") {
    return remote("POST", std::string(kBridgePrefix) + "/projects/p1/attachments", scope, form,
                  {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
  std::optional<VideruOperation> op(const std::string& id) { return operation_store().get(id); }
  // Polls for up to 20 seconds, and an operation that is not in the store yet counts as not
  // reached. It compares for equality, so wait for a status that lasts, such as a final one; a
  // brief one could pass between two polls.
  bool op_reaches(const std::string& id, const std::string& status) {
    return qvtest::eventually([&] { return op(id) && op(id)->status == status; }, 20s);
  }
  // The records of every fake started (one per pid).
  std::vector<oj> fake_records() const {
    // A directory is listed in no particular order. Tests that start more than one process must
    // search the records or go by pid; an index is sound only once the count is known to be one.
    std::vector<oj> out;
    for (const auto& e : fs::directory_iterator(agent.dir()))
      if (e.path().filename().string().rfind("rec-", 0) == 0)
        out.push_back(oj::parse(qvtest::read_file(e.path()), nullptr, false));
    return out;
  }
  // The user messages the fakes were sent, as their texts.
  std::vector<std::string> sent_texts() const {
    // Each recorded input line is itself a JSON text and is parsed a second time. Control requests
    // are skipped, and both forms of message content are read: a plain string, or a list of blocks
    // of which the text blocks count.
    std::vector<std::string> out;
    for (const auto& rec : fake_records())
      for (const auto& line : rec.value("stdin_lines", oj::array())) {
        oj msg = oj::parse(line.get<std::string>(), nullptr, false);
        if (msg.value("type", "") != "user") continue;
        const oj& content = msg["message"]["content"];
        if (content.is_string()) out.push_back(content.get<std::string>());
        else
          for (const auto& block : content)
            if (block.value("type", "") == "text") out.push_back(block["text"].get<std::string>());
      }
    return out;
  }
  // Interrupts travel on the same input as the messages, as control requests, so counting them in
  // one process's record shows whether a cancel reached that process.
  static size_t interrupts_in(const oj& record) {
    size_t n = 0;
    for (const auto& line : record.value("stdin_lines", oj::array())) {
      oj msg = oj::parse(line.get<std::string>(), nullptr, false);
      if (msg.value("type", "") == "control_request" && msg["request"]["subtype"] == "interrupt") ++n;
    }
    return n;
  }
  // The call-log records of the operation, oldest first.
  static std::vector<oj> call_records(const std::string& operation_id) {
    // The log holds one JSON object per line, and reading from the top gives the order in which
    // the records were written. Lines that are not objects are skipped.
    std::vector<oj> out;
    std::istringstream lines(qvtest::read_file(call_log_file()));
    for (std::string line; std::getline(lines, line);) {
      oj record = oj::parse(line, nullptr, false);
      if (record.is_object() && record["operation_id"] == operation_id) out.push_back(record);
    }
    return out;
  }
  // The one record of a send, with the fields every send record shares checked.
  static oj send_record(const std::string& operation_id, const std::string& module) {
    // A failed EXPECT does not leave the function, so the empty case has to return before
    // records[0] is touched. The module can differ from the channel in the request: diagnostics is
    // logged as qa.
    const auto records = call_records(operation_id);
    EXPECT_EQ(records.size(), 1u) << "the send writes its record, the wrapper none";
    if (records.empty()) return oj::object();
    const oj& r = records[0];
    EXPECT_EQ(r["channel"], module);
    EXPECT_EQ(r["action"], "chat.send");
    EXPECT_EQ(r["token_name"], "operate");
    EXPECT_EQ(r["scope"], "operate");
    EXPECT_EQ(r["project_id"], "p1");
    return r;
  }
  oj conversation(const std::string& channel, const std::string& window = "default") {
    return json_of(bridge("GET", "/projects/p1/chat/conversations?channel=" + channel + "&window_id=" + window,
                          "read"))["conversations"];
  }

  qvtest::FakeAgent agent;
  // Must stay below the agent member: members are initialised in the order of declaration, and
  // this path is made from agent.dir(). The fake puts its pid in place of %p, so each process gets
  // a file of its own.
  qvtest::EnvGuard per_pid_records{"FAKE_AGENT_RECORD", (agent.dir() / "rec-%p.json").string()};
};

TEST_F(BridgeChatTest, UploadsIntoTheInbox) {
  auto r = upload_form(multipart({{"channel", "product"}, {"caption", "说明"}}, std::make_pair("notes.txt", "hello")));
  ASSERT_EQ(r.status, 200) << r.body;
  oj att = json_of(r)["attachment"];
  EXPECT_EQ(att["id"].get<std::string>().size(), 16u);
  std::vector<std::string> keys;
  for (auto it = att.begin(); it != att.end(); ++it) keys.push_back(it.key());
  // The exact list also shows what the response keeps back: the stored file path, the size and the
  // cache id are not among the keys and are read from the inbox itself below.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "channel", "filename", "mime_type", "status",
                                            "created_at", "window_id", "caption"}));
  EXPECT_EQ(att["caption"], "说明");
  EXPECT_EQ(att["window_id"], nullptr);
  EXPECT_EQ(qvtest::read_file(project_ / "docs/attachments/notes.txt"), "hello");
  const auto stored = attachment_inbox().get(att["id"].get<std::string>());
  EXPECT_EQ(stored->file_path, "docs/attachments/notes.txt");
  // A text file gets no image cache entry; the picture uploaded next does.
  EXPECT_FALSE(stored->cache_id);

  // base64 with characters outside the alphabet, to the diagnostics channel: stored as the
  // assistant's attachment; a picture also goes to the image cache.
  r = upload_form(multipart({{"channel", "diagnostics"}, {"content_base64", "aW1n\nZGF0YQ==*"}, {"filename", "shot.png"},
                             {"mime_type", "image/png"}, {"window_id", "w1"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  att = json_of(r)["attachment"];
  EXPECT_EQ(att["mime_type"], "image/png");
  EXPECT_FALSE(att.contains("cache_id"));
  // With the newline and the asterisk skipped, aW1n gives "img", ZGF0 gives "dat" and YQ== gives
  // "a". The file lands in the assistant's folder because of its channel, not because it is a
  // picture.
  EXPECT_EQ(qvtest::read_file(project_ / ".kelvory/assistant/attachments/shot.png"), "imgdata");
  EXPECT_TRUE(attachment_inbox().get(att["id"].get<std::string>())->cache_id);

  // In order: no content at all, base64 without a filename, no channel, a single base64 character,
  // which is too short to make a byte, a token that may only read, and no token. The first two
  // share the 400 and its text, checked in the loop.
  const struct {
    std::string form;
    std::string scope;
    int status;
  } refusals[] = {
      {multipart({{"channel", "product"}}), "operate", 400},
      {multipart({{"channel", "product"}, {"content_base64", "aGk="}}), "operate", 400},
      {multipart({}, std::make_pair("a.txt", "x")), "operate", 422},
      {multipart({{"channel", "product"}, {"content_base64", "A"}, {"filename", "a.txt"}}), "operate", 500},
      {multipart({{"channel", "product"}}, std::make_pair("a.txt", "x")), "read", 403},
      {multipart({{"channel", "product"}}, std::make_pair("a.txt", "x")), "", 401},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.form);
    auto refused = upload_form(c.form, c.scope);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    if (c.status == 400) {
      EXPECT_EQ(detail(refused), "Provide either file upload or content_base64 + filename");
    }
  }

  auto pending = json_of(bridge("GET", "/projects/p1/attachments/pending?channel=diagnostics&window_id=w2", "read"));
  EXPECT_TRUE(pending["attachments"].empty()) << "meant for window w1";
  pending = json_of(bridge("GET", "/projects/p1/attachments/pending", "read"));
  // Two entries are the two good uploads, so none of the refused forms left anything in the inbox.
  // Without channel and window the query returns both.
  ASSERT_EQ(pending["attachments"].size(), 2u);
  const std::string first = pending["attachments"][0]["id"].get<std::string>();
  EXPECT_EQ(bridge("DELETE", "/projects/p1/attachments/" + first, "operate").status, 200);
  r = bridge("DELETE", "/projects/p1/attachments/" + first, "operate");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Attachment " + first + " not found");
  EXPECT_EQ(bridge("POST", "/projects/p1/attachments/clear-pending", "operate").status, 200);
  EXPECT_TRUE(json_of(bridge("GET", "/projects/p1/attachments/pending", "read"))["attachments"].empty());
}

TEST_F(BridgeChatTest, WaitingSendWithAttachments) {
  const std::string small_id = json_of(upload_form(multipart({{"channel", "product"}},
                                                             std::make_pair("small.txt", "小文件内容"))))["attachment"]["id"];
  // 524288 bytes are 512 KiB, a size at which the file is still attached but its text is left out
  // of the prompt. It is bound to the default window, the one the send below uses by not naming
  // any.
  json_of(upload_form(multipart({{"channel", "product"}, {"window_id", "default"}},
                                std::make_pair("big.txt", std::string(524288, 'z')))));
  json_of(upload_form(multipart({{"channel", "product"}, {"window_id", "other"}}, std::make_pair("else.txt", "x"))));

  // Names the small file by id and also asks for everything pending, so both ways of attaching
  // meet in one request.
  auto r = send({{"channel", "product"}, {"message", "看看这些文件"}, {"attachment_ids", {small_id}},
                 {"consume_pending", true}, {"mentions", oj::array({{{"path", "docs/a.md"}, {"title", "A"}}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  oj result = json_of(r);
  EXPECT_EQ(result["reply"], "你好，我是助手");
  EXPECT_EQ(result["summary"], "你好，我是助手");
  EXPECT_EQ(result["full_text_available"], false);
  EXPECT_EQ(result["window_id"], "default");
  EXPECT_EQ(result["conversation_updated"], true);
  EXPECT_FALSE(result.contains("status"));
  const std::string op_id = result["operation_id"].get<std::string>();
  ASSERT_TRUE(op(op_id));
  EXPECT_EQ(op(op_id)->status, "completed");
  // The stored result is the very object the HTTP response carried, so a caller that polls the
  // operation later sees the same as one that waited.
  EXPECT_EQ(op(op_id)->result, result);
  // The small file by id and again as pending (taken twice), the large one without its text;
  // the entry for another window stays.
  EXPECT_EQ(op(op_id)->related_ids["attachment_ids"].size(), 3u);
  const oj record = send_record(op_id, "product");
  EXPECT_EQ(record["status"], "success");
  EXPECT_EQ(record["request_summary"], "发送product消息，附带 3 个附件");
  EXPECT_EQ(record["result_summary"], "AI 已回复");
  // The call log keeps just the window here, while the attachment ids are found on the operation.
  EXPECT_EQ(record["related_ids"], (oj{{"window_id", "default"}}));
  const auto texts = sent_texts();
  ASSERT_EQ(texts.size(), 1u);
  // The agent gets the message followed by a header line and the text for the small file. The next
  // check looks for a run of z's to prove that the large file's text was not sent.
  EXPECT_NE(texts[0].find("看看这些文件\n--- small.txt ---\n小文件内容\n"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find("zzzz"), std::string::npos);
  auto pending = json_of(bridge("GET", "/projects/p1/attachments/pending", "read"))["attachments"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["filename"], "else.txt");

  oj messages = conversation("product");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  // The conversation keeps the message as the user typed it; file texts are added to the agent's
  // prompt only and are stored beside the message as attachments. Index 2 is the large file, since
  // the small one fills the first two places.
  EXPECT_EQ(messages[0]["content"], "看看这些文件");
  EXPECT_EQ(messages[0]["attachments"][0], (oj{{"name", "small.txt"}, {"content", "小文件内容"}}));
  EXPECT_EQ(messages[0]["attachments"][2], (oj{{"name", "big.txt"}, {"content", ""}}));
  EXPECT_EQ(messages[0]["mentions"][0]["path"], "docs/a.md");
  // Taking id and timestamp from the message itself leaves the rest to an exact comparison, so an
  // extra key on the assistant's message would fail the test.
  EXPECT_EQ(messages[1], (oj{{"role", "assistant"}, {"content", "你好，我是助手"}, {"id", messages[1]["id"]},
                             {"timestamp", messages[1]["timestamp"]}}));
}

TEST_F(BridgeChatTest, BackgroundSendDiagnosticsAndAMemoryFailure) {
  // patterns.md can't be read: the explicit memory instruction fails to store, the send goes on.
  fs::create_directories(project_ / ".kelvory/memory/patterns.md");
  qvtest::LogCapture log("bridge_chat");
  // With wait set to false the response comes back while the work goes on. It therefore carries a
  // poll address instead of a reply, and the result is read from the operation afterwards.
  auto r = send({{"channel", "diagnostics"}, {"message", "记住以后都用 pnpm 安装依赖"}, {"wait", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  oj answer = json_of(r);
  const std::string op_id = answer["operation_id"].get<std::string>();
  EXPECT_EQ(answer, (oj{{"ok", true},
                        {"operation_id", op_id},
                        {"status", "running"},
                        {"message", "AI diagnostics 已开始处理"},
                        {"poll_url", "/api/integrations/videru/v1/projects/p1/operations/" + op_id}}));
  ASSERT_TRUE(op_reaches(op_id, "completed"));
  EXPECT_EQ(op(op_id)->result["reply"], "你好，我是助手");
  EXPECT_EQ(op(op_id)->channel, "diagnostics");
  // The bridge() helper takes paths relative to the prefix, so the prefix is cut off the full
  // address before the address is followed.
  const std::string poll = answer["poll_url"].get<std::string>().substr(kBridgePrefix.size());
  oj polled = json_of(bridge("GET", poll, "read"));
  EXPECT_EQ(polled["status"], "completed");
  EXPECT_EQ(polled["result"]["reply"], "你好，我是助手");
  const oj record = send_record(op_id, "qa");  // the module, while the operation names the channel
  EXPECT_EQ(record["request_summary"], "发送qa消息");
  EXPECT_EQ(record["source"], "unknown");
  bool warned = false;
  for (const auto& line : log.at(spdlog::level::warn)) warned |= line.find("memory signal") != std::string::npos;
  EXPECT_TRUE(warned);
  // The diagnostics chat is the module qa: both names read it.
  EXPECT_TRUE(qvtest::eventually([&] { return conversation("diagnostics").size() == 2; }));
  EXPECT_EQ(conversation("qa"), conversation("diagnostics"));
  // The operation can read completed a little before its background work has left the service, so
  // the count is polled down to zero rather than read once.
  EXPECT_TRUE(qvtest::eventually([&] { return bridge_chat_service().background_running() == 0; }));
}

TEST_F(BridgeChatTest, BusyWindowsAndACancelThatReachesTheAgent) {
  // A prompt with "慢慢来" gets the script that blocks until interrupted and then has one more answer
  // ready; other prompts fall to the outer turns and are answered at once with "好的". The two
  // different answers tell the processes apart later.
  agent.set_scenario({{"by_prompt", oj::array({{{"contains", "慢慢来"}, {"scenario", {{"turns", {interruptible_turn(), answer_turn("继续好的")}}}}}})},
                      {"turns", answering("好的")["turns"]}});
  auto r = send({{"channel", "product"}, {"message", "慢慢来"}, {"wait", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string slow = json_of(r)["operation_id"].get<std::string>();
  std::shared_ptr<AgentRunner> runner;
  // Looked up without the liveness check: a look-up that checks it while the runner is still
  // starting would drop it from the window's registry.
  ASSERT_TRUE(qvtest::eventually([&] {
    runner = window_manager().runners().get_runner_runtime("p1", "product", "default");
    return runner && runner->is_process_alive() && runner->is_turn_in_progress();
  }));
  // Taken while the turn is running, because the pid names the record file in which the interrupt
  // is looked for after the cancel.
  const int pid = runner->process_pid().value_or(-1);

  auto status = json_of(bridge("GET", "/projects/p1/chat/status?channel=product", "read"));
  EXPECT_EQ(status, (oj{{"status", "running"}, {"channel", "product"}, {"window_id", "default"}, {"operation_id", slow}}));
  // Busy is judged per window, not per channel: this send goes to the default window and is
  // refused, while the same channel's window w2 is free and answers.
  r = send({{"channel", "product"}, {"message", "又一条"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "该 channel 正在处理中，请等待当前任务完成或取消后再发送。");
  r = send({{"channel", "product"}, {"message", "另一个窗口"}, {"window_id", "w2"}});
  EXPECT_EQ(r.status, 200) << "another window of the channel proceeds";
  EXPECT_EQ(json_of(r)["reply"], "好的");

  r = bridge("POST", "/projects/p1/chat/cancel?channel=product&window_id=default", "operate");
  EXPECT_EQ(json_of(r), (oj{{"ok", true}, {"cancelled", 1}}));
  EXPECT_EQ(op(slow)->status, "cancelled");
  oj record = oj::parse(qvtest::read_file(agent.dir() / ("rec-" + std::to_string(pid) + ".json")));
  EXPECT_EQ(interrupts_in(record), 1u) << "the interrupt went to the process of the window's runner";
  EXPECT_TRUE(runner->is_process_alive()) << "a cancel stops the reply, not the process";

  // Once the cancelled work has returned, the window takes a new send; the cancelled
  // operation stays cancelled.
  ASSERT_TRUE(qvtest::eventually([&] { return !bridge_chat_service().is_busy("p1", "product", "default"); }));
  r = send({{"channel", "product"}, {"message", "继续"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // A fresh process would have answered "继续" with "好的", since that prompt does not contain the
  // slow one's text. "继续好的" is the second turn of the interrupted script, so the old process is
  // still in use.
  EXPECT_EQ(json_of(r)["reply"], "继续好的") << "the same process answers";
  EXPECT_EQ(op(slow)->status, "cancelled");
  EXPECT_EQ(json_of(bridge("GET", "/projects/p1/chat/status", "read"))["status"], "idle");
}

TEST_F(BridgeChatTest, PlanQuestionAndResponse) {
  const oj ask = qvtest::tool_use_block(
      "toolu_q1", "AskUserQuestion",
      {{"questions", {{{"question", "用哪个数据库?"}, {"options", {{{"label", "SQLite"}}, {{"label", "Postgres"}}}}}}}});
  // The first turn stops after the question and has no result line, so it is still open when the
  // send returns. The prompt that follows the approval is matched by its text and gets a normal
  // answer.
  agent.set_scenario(
      {{"by_prompt",
        oj::array({{{"contains", "用户已批准方案"}, {"scenario", answering("已按方案执行")}}})},
       {"turns", oj::array({oj::array({out_step(qvtest::assistant_line({qvtest::text_block("先问一下。"), ask}))})})}});
  auto r = send({{"channel", "product"}, {"message", "/PLAN  设计数据库"}, {"mode", "plan"}});
  ASSERT_EQ(r.status, 200) << r.body;
  oj result = json_of(r);
  // A waiting send also returns when the agent asks its question, not just when the turn ends. The
  // text spoken before the question is not passed on as a reply.
  EXPECT_EQ(result["status"], "awaiting_plan_response");
  EXPECT_EQ(result["summary"], "AI 正在等待方案确认");
  EXPECT_EQ(result["reply"], "");
  EXPECT_EQ(result["conversation_updated"], true);
  ASSERT_TRUE(result["plan_question"].is_object());
  const std::string op_id = result["operation_id"].get<std::string>();
  EXPECT_EQ(op(op_id)->status, "awaiting_plan_response");
  // The operation is still open, so it has no finish time; the same operation is completed after
  // the response is submitted.
  EXPECT_FALSE(op(op_id)->finished_at);
  // The agent sees the message without the command; plan mode reaches it through the runner's
  // permission mode, checked below.
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"设计数据库"}));
  const oj record = send_record(op_id, "product");
  EXPECT_EQ(record["request_summary"], "发送product消息(plan模式)");
  EXPECT_EQ(record["result_summary"], "进入方案确认");
  EXPECT_EQ(window_manager().runners().get_runner("p1", "product", "default")->_permission_mode(), "plan");

  auto question = json_of(bridge("GET", "/projects/p1/chat/plan-question", "read"));
  EXPECT_EQ(question["question"], result["plan_question"]);
  EXPECT_EQ(json_of(bridge("GET", "/projects/p1/chat/status", "read"))["status"], "awaiting_plan_response");
  // An open question blocks the window like a running turn does, but with its own text, which
  // tells the caller to respond or cancel.
  r = send({{"channel", "product"}, {"message", "插一句"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "该 channel 正在等待 Plan 确认，请先提交 plan-response 或取消。");

  const oj response{{"channel", "product"}, {"window_id", "default"}, {"choice", "SQLite"}};
  r = remote_json("POST", "/projects/p1/chat/plan-response", "operate", response);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (oj{{"ok", true}, {"message", "Plan response submitted, execution continuing"}}));
  // A question can be answered once. The first response takes the operation out of its waiting
  // state, so the same body sent again finds nothing to confirm.
  r = remote_json("POST", "/projects/p1/chat/plan-response", "operate", response);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "没有找到等待确认的 Plan 操作，可能已被取消或已完成。");
  EXPECT_EQ(json_of(bridge("GET", "/projects/p1/chat/plan-question", "read"))["question"], nullptr);

  // The response request returned at once, and the remaining work is followed through the
  // operation id of the original send.
  ASSERT_TRUE(op_reaches(op_id, "completed"));
  EXPECT_EQ(op(op_id)->result["reply"], "已按方案执行");
  EXPECT_FALSE(op(op_id)->result.contains("auto_title"));
  EXPECT_EQ(window_manager().runners().get_runner("p1", "product", "default")->_permission_mode(), "")
      << "the response runs out of plan mode";
  const auto texts = sent_texts();
  // The choice from the response is written into the prompt that resumes the work. The list is
  // searched because its order depends on how the record files are listed.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "用户已批准方案（选择: SQLite），请继续执行。"), texts.end());
  const oj messages = conversation("product");
  ASSERT_EQ(messages.size(), 2u) << "the question stored no assistant message";
  EXPECT_EQ(messages[1]["content"], "已按方案执行");
}

TEST_F(BridgeChatTest, PlanTurnThatNeverEndsIsStopped) {
  // Must come before the send, which then runs on a service that waits one second for a plan turn
  // instead of its default time.
  make_process_object<BridgeChatService>(BridgeChatOptions{.plan_wait = 1s});
  agent.set_scenario({{"turns", oj::array({oj::array({oj{{"hang", true}}})})}});
  auto r = send({{"channel", "product"}, {"message", "想个方案"}, {"mode", "plan"}});
  ASSERT_EQ(r.status, 200) << r.body;
  oj result = json_of(r);
  // Running out of time is still an HTTP 200: the response body says timeout, while the operation
  // and the call log both say failed.
  EXPECT_EQ(result["status"], "timeout");
  EXPECT_EQ(result["summary"], "请求超时，AI 未在规定时间内完成回复");
  EXPECT_EQ(result["conversation_updated"], false);
  const auto failed = op(result["operation_id"].get<std::string>());
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, "未在 1s 内收到完成事件，已停止底层执行");
  const oj record = send_record(failed->operation_id, "product");
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["result_summary"], "超时未完成");
  // The runner has left the registry as well, so a later send to this window would not be handed
  // the stopped process.
  EXPECT_FALSE(window_manager().runners().get_runner("p1", "product", "default"));
  const auto records = fake_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(qvtest::process_gone_within(records[0]["pid"].get<int>(), 10s)) << "the agent process was stopped";
}

TEST_F(BridgeChatTest, RefusalsBeforeAnythingRuns) {
  // An empty detail means that just the status is compared. The window "../x" is refused by the
  // name rule, a missing message by validation, and the last two by their token.
  const struct {
    std::string body;
    std::string scope;
    int status;
    std::string detail;
  } cases[] = {
      {oj{{"channel", "sales"}, {"message", "m"}}.dump(), "operate", 400,
       "Invalid channel: sales. Use 'product' or 'diagnostics'."},
      {oj{{"channel", "product"}, {"message", "m"}, {"window_id", "../x"}}.dump(), "operate", 400, ""},
      {oj{{"channel", "product"}}.dump(), "operate", 422, ""},
      {oj{{"channel", "product"}, {"message", "m"}}.dump(), "read", 403,
       "Token scope 'read' insufficient, requires 'operate'"},
      {oj{{"channel", "product"}, {"message", "m"}}.dump(), "", 401, "Missing or invalid Authorization header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.scope);
    auto r = bridge("POST", "/projects/p1/chat", c.scope, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  auto r = bridge("POST", "/projects/nope/chat", "operate", oj{{"channel", "product"}, {"message", "m"}}.dump());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Project nope not found");
  // Checked after all the cases above, so none of them stored an operation, and the next line
  // shows that none started an agent process.
  EXPECT_TRUE(operation_store().get_all_recent(100).empty()) << "no operation for a refused send";
  EXPECT_TRUE(fake_records().empty());

  // The encoded a%2Fb arrives as "a/b" and is refused as a window name. The DELETE names an id
  // that was never added and still gets 403, so the scope is checked before the entry is looked
  // up. The last case has a sufficient token but no question waiting.
  const struct {
    std::string method, path, scope;
    int status;
  } routes[] = {
      {"GET", "/projects/p1/chat/conversations?window_id=a%2Fb", "read", 400},
      {"GET", "/projects/nope/chat/conversations", "read", 404},
      {"GET", "/projects/p1/chat/conversations", "", 401},
      {"GET", "/projects/p1/chat/status", "", 401},
      {"GET", "/projects/p1/chat/plan-question", "", 401},
      {"GET", "/projects/p1/attachments/pending", "", 401},
      {"POST", "/projects/p1/chat/cancel", "read", 403},
      {"POST", "/projects/p1/chat/plan-response", "read", 403},
      {"POST", "/projects/p1/attachments/clear-pending", "read", 403},
      {"DELETE", "/projects/p1/attachments/att_000000000000", "read", 403},
      {"POST", "/projects/p1/chat/plan-response", "operate", 409},
  };
  for (const auto& c : routes) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.scope);
    // POST requests carry an empty object, so that a refusal here is not owed to a body that
    // cannot be parsed.
    EXPECT_EQ(bridge(c.method, c.path, c.scope, c.method == "POST" ? "{}" : "").status, c.status);
  }
}

}  // namespace
}  // namespace quorvanel::bridge
