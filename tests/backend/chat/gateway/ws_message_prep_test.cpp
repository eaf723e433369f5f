// What a user's chat turn becomes before the agent sees it, in a real project folder: the
// hidden-text prefix, the "/image" helpers and provider check, file information, attachment
// files of each module's channel (links and "../" kept inside), "@" mentions with their
// limits, the full message with cached images, and the prototype reference export.
#include "backend/chat/gateway/ws_message_prep.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/settings/config.h"
#include "backend/files/image_cache_service.h"
#include "backend/files/image_generation_service.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/utf8.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using oj = nlohmann::ordered_json;

// The unit may be a multi-byte character, so `times` counts units and the result holds
// `unit.size() * times` bytes.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The project is a subfolder of the temporary root, so a test can put files beside it that exist
// on disk but lie outside the project.
class MessagePrepTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(project_); }
  void write(const std::string& rel, const std::string& text) const { qvtest::write_file(project_ / rel, text); }

  // `root_` must stay declared before `project_`, whose initializer reads its path.
  qvtest::TempDir root_;
  fs::path project_ = root_.path() / "proj";
};

// The hidden text is joined with one blank line. In a block list it goes into the first text block
// and the image stays as it was; a list that does not start with an object is turned into its JSON
// text first, so ["a"] becomes the string that follows the prefix.
TEST(MessagePrepText, HiddenTextGoesInFrontOfTheFirstTextBlock) {
  const oj image = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AA"}}}};
  struct Case {
    std::string name;
    oj message;
    std::string hidden;
    oj expected;
  } cases[] = {
      {"no hidden text", "hi", "", "hi"},
      {"text", "hi", "<chat-memory>m</chat-memory>", "<chat-memory>m</chat-memory>\n\nhi"},
      {"blocks", oj::array({{{"type", "text"}, {"text", "hi"}}, image}), "H",
       oj::array({{{"type", "text"}, {"text", "H\n\nhi"}}, image})},
      {"list without an object first", oj::array({"a"}), "H", "H\n\n[\"a\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_prepend_hidden_text_to_message(c.message, c.hidden), c.expected);
  }
}

// The command is matched without regard to case and leading spaces, but it must come first in the
// text. No space is needed after it, so "/imagecat" asks for "cat". A bare "/image" is still a
// command, with no prompt, which lets a caller tell it from ordinary text.
TEST(MessagePrepText, ImageCommandAndMode) {
  struct Case {
    std::string text;
    std::optional<std::string> prompt;
    bool command;
  } cases[] = {
      {"/image 海报设计草图", "海报设计草图", true},
      {"  /IMAGE   a cat  ", "a cat", true},
      {"/image", std::nullopt, true},
      {"/Image   ", std::nullopt, true},
      {"/imagecat", "cat", true},
      {"draw /image cat", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_extract_image_prompt(c.text), c.prompt);
    EXPECT_EQ(is_image_command(c.text), c.command);
  }
  // The mode is trimmed and lowercased before it is compared, so " API " counts as "api". An unset
  // mode means the native one.
  EXPECT_EQ(_normalize_image_generation_mode(" API "), "image_api");
  EXPECT_EQ(_normalize_image_generation_mode("image_api"), "image_api");
  EXPECT_EQ(_normalize_image_generation_mode("native"), "codex_native");
  EXPECT_EQ(_normalize_image_generation_mode(std::nullopt), "codex_native");

  // The user's prompt is trimmed and placed last, after the fixed instructions. Only the parts the
  // instructions must mention are checked, so their wording can change freely.
  const std::string prompt = _build_codex_imagegen_prompt("  a red poster \n");
  EXPECT_TRUE(prompt.starts_with("$imagegen\n"));
  EXPECT_TRUE(prompt.ends_with("\n\na red poster"));
  for (const char* part : {"Quorvanel", "codex exec --image", "image_gen", "OPENAI_API_KEY", "docs/"}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(_build_empty_cli_turn_message(),
            "CLI/上游本轮已完成但没有返回可展示内容，可点击继续重试；如反复出现，请检查自定义端点/额度或减少输入上下文。");
}

TEST(MessagePrepText, CodexImageGenerationNeedsACodexProviderWithoutCustomEndpoint) {
  const std::string custom =
      "当前 provider 使用了自定义 API 端点，默认不会暴露 Codex 原生 image_gen 工具。若你的中转已完整支持 Codex "
      "image_generation tool，请在引擎配置里开启高级兼容选项。";
  // The providers differ in one respect at a time: type, endpoint, which key holds the endpoint,
  // and the opt-in flag. The flag must be a JSON boolean, so "cx-text" with the string "true" is
  // still refused. An endpoint of blanks counts as none, which is why "oa-blank" passes.
  config().modify([](ConfigSettings& s) {
    s.custom_providers = json::array({
        {{"id", "cl"}, {"name", "cl"}, {"type", "claude"}},
        {{"id", "cx"}, {"name", "cx"}, {"type", "codex"}},
        {{"id", "cx-url"}, {"name", "cx-url"}, {"type", "codex"}, {"base_url", "https://relay.example/v1"}},
        {{"id", "cx-ok"}, {"name", "cx-ok"}, {"type", "codex"}, {"base_url", "https://relay.example/v1"},
         {"codex_image_generation_tool_supported", true}},
        {{"id", "cx-text"}, {"name", "cx-text"}, {"type", "codex"}, {"base_url", "https://relay.example/v1"},
         {"codex_image_generation_tool_supported", "true"}},
        {{"id", "oa-base"}, {"name", "oa-base"}, {"type", "openai"}, {"api_base", "https://relay.example"}},
        {{"id", "oa-blank"}, {"name", "oa-blank"}, {"type", "openai"}, {"base_url", "  "}},
    });
    s.provider = "custom";
    // The selected provider is "cl", yet a missing id below gives the request to switch provider
    // and not the reason for "cl". The check judges the id it is given and does not fall back to
    // the selection.
    s.selected_custom_id = "cl";
  });
  struct Case {
    std::optional<std::string> id;
    bool ok;
    std::string reason;
  } cases[] = {
      {std::nullopt, false, "请先切换到 Codex provider 后再使用 /image 图片生成"},
      {"", false, "请先切换到 Codex provider 后再使用 /image 图片生成"},
      {"cl", false, "图片生成当前只支持 Codex/OpenAI provider"},
      {"unknown-id", false, "图片生成当前只支持 Codex/OpenAI provider"},
      {"cx", true, ""},
      {"cx-url", false, custom},
      {"cx-ok", true, ""},
      {"cx-text", false, custom},
      {"oa-base", false, custom},
      {"oa-blank", true, ""},
  };
  // The reason is compared together with the result, because the two refusals over provider type
  // and endpoint ask the user to do different things.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>"));
    EXPECT_EQ(_provider_supports_codex_imagegen(c.id), std::make_pair(c.ok, c.reason));
  }
}

TEST_F(MessagePrepTest, ImageApiWithoutSettingsIsNotEnabled) {
  try {
    // The call has to throw before it writes anything; the check after the catch sees that not
    // even the image folder was made.
    image_generation_service::generate_product_images(project_, "a cat", json::array(), 1);
    FAIL() << "generated without settings";
  } catch (const image_generation_service::ImageGenerationConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "图片 API 未启用，请先到设置页配置图片生成 API");
  }
  EXPECT_FALSE(fs::exists(project_ / "docs" / "images"));
}

TEST_F(MessagePrepTest, FileInformation) {
  write("docs/Page.HTM", "<p>x</p>");
  write("docs/README", "readme");
  write("docs/deck.PPTX", "pptx");
  write("docs/a.tar.gz", "gz");
  // This file exists with 11 bytes, but the table expects size 0 for it. A path that leaves the
  // project is described like a missing file, so its size is not revealed.
  qvtest::write_file(root_.path() / "outside.md", "secret size");
  struct Case {
    std::string path, name, type;
    uintmax_t size;
  } cases[] = {
      {"docs/Page.HTM", "Page.HTM", "html", 8},
      {"docs/README", "README", "unknown", 6},
      {"docs/deck.PPTX", "deck.PPTX", "pptx", 4},
      {"docs/a.tar.gz", "a.tar.gz", "gz", 2},
      {"docs/missing.pdf", "missing.pdf", "pdf", 0},
      {"../outside.md", "outside.md", "md", 0},
  };
  // The type is the lowercased last extension: "a.tar.gz" gives "gz", and a name without an
  // extension gives "unknown".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const oj info = _file_info_from_project_path(project_, c.path);
    // The keys are collected in their stored order, so the comparison fixes the order of the
    // fields as well as their names.
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "size", "type", "generated_at"}));
    EXPECT_EQ(info["name"], c.name);
    EXPECT_EQ(info["path"], c.path);
    EXPECT_EQ(info["type"], c.type);
    EXPECT_EQ(info["size"], c.size);
    // The fifth character of the timestamp is a dash, as in a date that starts with a four-digit
    // year.
    EXPECT_EQ(info["generated_at"].get<std::string>().substr(4, 1), "-");
  }
}

TEST_F(MessagePrepTest, AttachmentFilesByExtension) {
  write("a.md", "# 标题\n");
  // Neither byte can occur in UTF-8, so each becomes one replacement character, the three bytes EF
  // BF BD in the table. In the next file a lead byte has no continuation: it is replaced and the
  // "(" after it is kept.
  write("b.txt", std::string("ok \xff\xfe end"));
  write("c.py", std::string("print('\xc3(')"));
  write("d.PNG", "png");
  write("e.xlsx", "xlsx");
  write("f.pdf", "not a pdf");
  write("empty.txt", "");
  // The upper-case extension must still lead to the PDF reader. The earlier "f.pdf" has the right
  // name but no PDF content, and it gives a note instead of an error.
  write("g.PDF", qvtest::minimal_pdf({"first page", "second page"}));
  struct Case {
    std::string name;
    std::optional<std::string> text;
  } cases[] = {
      {"a.md", "# 标题\n"},
      {"b.txt", "ok \xef\xbf\xbd\xef\xbf\xbd end"},
      {"c.py", "print('\xef\xbf\xbd(')"},
      {"d.PNG", "[图片文件: d.PNG]"},
      {"e.xlsx", "[无法读取 Excel: e.xlsx]"},
      {"f.pdf", "[无法读取 PDF: f.pdf]"},
      {"g.PDF", "first page\n\fsecond page\n\f"},  // poppler ends each page with a form feed
      {"empty.txt", ""},
      {"missing.md", std::nullopt},
      {"", std::nullopt},  // the project folder itself cannot be read as a file
  };
  // An unreadable spreadsheet or PDF yields a bracketed note, while a path that cannot be read as
  // a file yields no value. An empty file is neither: its text is the empty string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_read_attachment_file(project_ / c.name), c.text);
  }
  EXPECT_EQ(_read_attachment_file(std::nullopt), std::nullopt);

  // A read limit that cuts a character drops its first bytes instead of replacing them.
  write("cjk.md", "中文字");
  // The limit counts bytes, and each of these characters takes three. Seven bytes hold two
  // characters and one stray byte, which is dropped; two bytes do not hold even one, so the result
  // is empty.
  EXPECT_EQ(_read_attachment_file(project_ / "cjk.md", 7), "中文");
  EXPECT_EQ(_read_attachment_file(project_ / "cjk.md", 2), "");
}

TEST_F(MessagePrepTest, MentionsOutsideTheProjectAreLeftOutWithTheNote) {
  write("docs/in.md", "inside");
  qvtest::write_file(root_.path() / "secret.md", "SECRET");
  // Links are judged by where they lead. This one and the folder link below end outside the
  // project and are refused, while "inner-link.md" leads to a file inside it and is read.
  fs::create_symlink(root_.path() / "secret.md", project_ / "docs" / "link.md");
  fs::create_directories(root_.path() / "elsewhere");
  qvtest::write_file(root_.path() / "elsewhere" / "x.md", "SECRET2");
  fs::create_directory_symlink(root_.path() / "elsewhere", project_ / "dirlink");
  fs::create_symlink(project_ / "docs" / "in.md", project_ / "docs" / "inner-link.md");
  fs::create_directories(project_ / "docs" / "folder");
  write("docs/empty.txt", "");

  const json mentions = json::array({
      {{"path", "../secret.md"}, {"title", "上级"}},
      {{"path", "docs/link.md"}},
      {{"path", "dirlink/x.md"}},
      {{"path", (root_.path() / "secret.md").string()}},
      {{"path", "docs/folder"}},
      {{"path", ""}, {"title", "skipped"}},
      {{"path", "docs/empty.txt"}, {"title", "空"}},
      {{"path", "docs/inner-link.md"}, {"title", "内链"}},
      {{"path", "docs/in.md"}},
  });
  const std::string block = _read_mention_contents(project_, mentions);
  const std::string abs = (root_.path() / "secret.md").string();
  // Paths that leave the project, by "../", by a link or as an absolute path, get the same note as
  // a missing file, and so does a folder. A mention with an empty path gives no block at all.
  // Headings show the title, or the path where there is none, and add the path in brackets when
  // the file is read.
  EXPECT_EQ(block,
            "\n--- @上级 ---\n[文件不存在: ../secret.md]\n"
            "\n--- @docs/link.md ---\n[文件不存在: docs/link.md]\n"
            "\n--- @dirlink/x.md ---\n[文件不存在: dirlink/x.md]\n"
            "\n--- @" + abs + " ---\n[文件不存在: " + abs + "]\n"
            "\n--- @docs/folder ---\n[文件不存在: docs/folder]\n"
            "\n--- @空 ---\n[不支持的文件格式: .txt]\n"
            "\n--- @内链 (docs/inner-link.md) ---\ninside\n"
            "\n--- @docs/in.md (docs/in.md) ---\ninside\n");
  // The search also covers "SECRET2" from the linked folder, as it begins with the same letters.
  EXPECT_EQ(block.find("SECRET"), std::string::npos);
  EXPECT_EQ(_read_mention_contents(project_, json::object()), "");
}

// Two cuts can hit one document. In the last check the document limit 3 leaves "sma" plus a marker
// that begins with two line breaks; the total limit 4 then keeps "sma" and one break, and the
// total marker adds its own two. That is why three breaks stand in the expected text.
TEST_F(MessagePrepTest, MentionLimitsPerDocumentAndInTotal) {
  // 30000 three-byte characters each: only a prefix is read, and the cuts fall between them.
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) write(std::string("docs/") + name, repeat("中", 30000));
  write("docs/small.md", "small");
  const json mentions = json::array({{{"path", "docs/a.md"}, {"title", "A"}},
                                     {{"path", "docs/small.md"}, {"title", "S"}},
                                     {{"path", "docs/b.md"}, {"title", "B"}},
                                     {{"path", "docs/c.md"}, {"title", "C"}},
                                     {{"path", "docs/d.md"}, {"title", "D"}}});
  const std::string block = _read_mention_contents(project_, mentions);

  auto cut = [](const std::string& path) { return repeat("中", 15000) + "\n\n... (截断，完整文件: " + path + ")"; };
  const std::string a = cut("docs/a.md"), b = cut("docs/b.md");
  // The total counts characters, not bytes, and includes the marker of a shortened document but
  // not the headings. The 5 is the length of "small".
  const size_t used = utf8_length(a) + 5 + utf8_length(b);
  // The third document is first cut to its own limit and then to what is left of the total. The
  // marker for the total is appended after that cut and so goes beyond the limit.
  const std::string c = std::string(utf8_prefix(cut("docs/c.md"), MENTION_TOTAL_LIMIT - used)) +
                        "\n\n... (总量截断，完整文件: docs/c.md)";
  EXPECT_EQ(block, "\n--- @A (docs/a.md) ---\n" + a + "\n" + "\n--- @S (docs/small.md) ---\nsmall\n" +
                       "\n--- @B (docs/b.md) ---\n" + b + "\n" + "\n--- @C (docs/c.md) ---\n" + c + "\n");
  EXPECT_TRUE(is_valid_utf8(block));
  // Once the total is used up, later mentions are left out altogether, without a heading or a
  // note.
  EXPECT_EQ(block.find("@D"), std::string::npos);

  // Smaller limits are the caller's: both cuts in one document, the second after the first's marker.
  EXPECT_EQ(_read_mention_contents(project_, json::array({{{"path", "docs/small.md"}}}), 3, 4),
            "\n--- @docs/small.md (docs/small.md) ---\nsma\n\n\n... (总量截断，完整文件: docs/small.md)\n");
}

// The same file name holds a different text in each folder, so the text that comes back shows
// which folder was read. "issue_chat" has no folder of its own here and reads the product one.
TEST_F(MessagePrepTest, AttachmentsAreReadFromTheChannelOfTheModule) {
  write("docs/attachments/note.md", "product note");
  write(".kelvory/assistant/attachments/note.md", "assistant note");
  write(".kelvory/testing/attachments/note.md", "testing note");
  write(".kelvory/uat/attachments/note.md", "uat note");
  write(".kelvory/assistant/attachments/code.py", "print(1)");
  write("docs/attachments/code.py", "product code");
  struct Case {
    std::string module, channel, note, code;
  } cases[] = {
      {"product", "product", "product note", ""},  // the product store reads no source files
      {"qa", "assistant", "assistant note", "print(1)"},
      {"testing_chat", "testing", "testing note", ""},
      {"uat_chat", "uat", "uat note", ""},
      {"issue_chat", "product", "product note", ""},
  };
  const json attachments = json::array({{{"name", "note.md"}}, {{"name", "code.py"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(attachment_channel_for_module(c.module), c.channel);
    const AttachmentParts parts = read_message_attachments(project_, c.module, attachments);
    std::string expected = "\n--- note.md ---\n" + c.note + "\n";
    // An empty `code` means that the channel does not accept source files. The attachment is then
    // left out without a heading, even where the file exists, as it does in the product folder.
    if (!c.code.empty()) expected += "\n--- code.py ---\n" + c.code + "\n";
    EXPECT_EQ(parts.text, expected);
    EXPECT_TRUE(parts.image_blocks.empty());
  }
}

TEST_F(MessagePrepTest, AttachmentNamesAndLinksStayInsideTheChannelFolder) {
  qvtest::write_file(root_.path() / "secret.md", "SECRET");
  write(".kelvory/assistant/attachments/ok.md", "ok");
  write(".kelvory/assistant/other.md", "SECRET-sibling");
  fs::create_symlink(root_.path() / "secret.md", project_ / ".kelvory/assistant/attachments/link.md");
  // The boundary is the channel folder and not the project: "../other.md" is inside the project
  // and is refused all the same. Unlike mentions, refused attachments leave no trace in the text.
  const json names = json::array({{{"name", "../other.md"}},
                                   {{"name", "../../../../secret.md"}},
                                   {{"name", "link.md"}},
                                   {{"name", (root_.path() / "secret.md").string()}},
                                   {{"name", "ok.md"}}});
  EXPECT_EQ(read_message_attachments(project_, "qa", names).text, "\n--- ok.md ---\nok\n");
  write("docs/attachments/p.md", "product");
  fs::create_symlink(root_.path() / "secret.md", project_ / "docs/attachments/plink.md");
  // The product store is checked separately with both an upward path and a link, since it lies in
  // a different folder from the other channels.
  EXPECT_EQ(read_message_attachments(project_, "product",
                                     json::array({{{"name", "../../../secret.md"}}, {{"name", "plink.md"}},
                                                  {{"name", "p.md"}}}))
                .text,
            "\n--- p.md ---\nproduct\n");

  // A channel folder that is itself a link out of the project is not read.
  fs::create_directories(root_.path() / "elsewhere");
  qvtest::write_file(root_.path() / "elsewhere" / "t.md", "SECRET-folder");
  fs::create_directories(project_ / ".kelvory" / "testing");
  fs::create_directory_symlink(root_.path() / "elsewhere", project_ / ".kelvory/testing/attachments");
  EXPECT_EQ(read_message_attachments(project_, "testing_chat", json::array({{{"name", "t.md"}}})).text, "");
  // The real folder has to go before a link can take its name. Removing it deletes the link
  // "plink.md" inside it but not the file that link leads to.
  fs::remove_all(project_ / "docs" / "attachments");
  fs::create_directory_symlink(root_.path() / "elsewhere", project_ / "docs/attachments");
  EXPECT_EQ(read_message_attachments(project_, "product", json::array({{{"name", "t.md"}}})).text, "");
}

TEST_F(MessagePrepTest, OneMessageReadsAttachmentFilesAndImagesUpToItsLimit) {
  // Each copy is exactly as large as one file may be, so the limit for the whole message is
  // reached after a whole number of them.
  write(".kelvory/assistant/attachments/big.txt", std::string(kMaxAttachmentFileBytes, 'x'));
  write(".kelvory/assistant/attachments/small.md", "small");
  const std::string cached = image_cache_service::save("png-bytes", "shot.png")["cache_id"];
  json attachments = json::array();
  // The same name is listed several times because each mention is a read of its own and counts
  // again toward the limit.
  for (int i = 0; i < 5; ++i) attachments.push_back({{"name", "big.txt"}});
  attachments.push_back({{"name", "small.md"}});
  attachments.push_back({{"name", "shot.png"}, {"cache_id", cached}});
  attachments.push_back({{"name", "typed.txt"}, {"content", "typed"}});
  const AttachmentParts parts = read_message_attachments(project_, "qa", attachments);
  size_t bigs = 0;
  for (size_t at = parts.text.find("--- big.txt ---"); at != std::string::npos;
       at = parts.text.find("--- big.txt ---", at + 1)) {
    ++bigs;
  }
  // As many copies get through as fit into the message's limit. After that even the five bytes of
  // "small.md" and the cached image are skipped, and the image is not reported as expired, because
  // it was not looked up in vain.
  EXPECT_EQ(bigs, kMaxAttachmentReadBytes / kMaxAttachmentFileBytes);
  EXPECT_EQ(parts.text.find("small"), std::string::npos);
  EXPECT_EQ(parts.text.find("[图片已过期]"), std::string::npos);
  EXPECT_TRUE(parts.image_blocks.empty());
  // Text that came with the frame needs no read, so it is still added after the read limit is used
  // up.
  EXPECT_TRUE(parts.text.ends_with("\n--- typed.txt ---\ntyped\n"));
}

TEST_F(MessagePrepTest, FullMessageWithContentCachedImagesAndMentions) {
  write("docs/spec.md", "SPEC");
  const std::string cached = image_cache_service::save("png-bytes", "shot.png")["cache_id"];
  const json mentions = json::array({{{"path", "docs/spec.md"}, {"title", "规格"}}});

  // Content from the client and an expired image: the message stays a text.
  FullMessage text_only = build_full_message(
      project_, "product", "看看",
      json::array({{{"name", "pasted.txt"}, {"content", "粘贴的内容"}},
                   {{"name", "old.png"}, {"cache_id", "0123456789abcdef0123456789abcdef.png"}},
                   {{"name", "nothing.md"}}}),
      mentions);
  // An expired image leaves a note in the text and is not counted. The attachment "nothing.md" has
  // neither content nor a file and disappears without a note.
  EXPECT_EQ(text_only.image_count, 0u);
  EXPECT_EQ(text_only.message,
            "看看\n\n附件内容:\n\n--- pasted.txt ---\n粘贴的内容\n\n--- old.png ---\n[图片已过期]\n"
            "\n--- @规格 (docs/spec.md) ---\nSPEC\n");

  FullMessage with_image =
      build_full_message(project_, "product", "图", json::array({{{"cache_id", cached}}}), json::array());
  // One usable image changes the message from a string into a list of blocks, with the text first.
  // Callers must handle both forms.
  ASSERT_TRUE(with_image.message.is_array());
  EXPECT_EQ(with_image.image_count, 1u);
  ASSERT_EQ(with_image.message.size(), 2u);
  EXPECT_EQ(with_image.message[0], (oj{{"type", "text"}, {"text", "图"}}));
  EXPECT_EQ(with_image.message[1], *image_cache_service::read_base64(cached));

  // Null attachments and mentions count as none, and a message without extras comes back as the
  // bare string, with no attachment heading.
  EXPECT_EQ(build_full_message(project_, "qa", "plain", nullptr, nullptr).message, "plain");
  // A Codex "/image" turn: the instruction takes the text's place, the attachment text follows.
  const std::string instruction = _build_codex_imagegen_prompt("海报");
  FullMessage image_turn = build_full_message(project_, "product", instruction,
                                              json::array({{{"name", "ref.txt"}, {"content", "参考"}}}), nullptr);
  EXPECT_EQ(image_turn.message, instruction + "\n\n附件内容:\n\n--- ref.txt ---\n参考\n");
  // Frames decoded with ordered keys are taken as they are.
  const oj ordered = oj::array({{{"name", "a.txt"}, {"content", "A"}}});
  EXPECT_EQ(build_full_message(project_, "qa", "t", ordered, oj::array()).message, "t\n\n附件内容:\n\n--- a.txt ---\nA\n");
}

TEST_F(MessagePrepTest, PrototypeReferenceExportAfterAChangedIndex) {
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::fixtures_dir() / "prototype_reference").string()};
  qvtest::EnvGuard record{"QV_FAKE_SHOT_RECORD", (root_.path() / "shot-record.json").string()};
  qvtest::EnvGuard mode{"QV_FAKE_SHOT", "ok"};
  // The project is registered because the export finds it by id; the unregistered "nope" at the
  // end is what makes it throw.
  project_data::save_projects(oj{{"p1", {{"name", "Shop"}, {"path", project_.string()}, {"description", ""}}}});

  // The changed paths are relative to "docs". Here the index is named but does not exist yet,
  // which gives an empty list and not an error.
  EXPECT_EQ(_auto_export_prototype_reference("p1", project_, {"prototypes/index.html"}), oj::array());
  write("docs/prototypes/index.html", "<html><head><title>Shop</title></head><body><h1>Orders</h1></body></html>");
  // Now the file exists but the change list does not name it, so no export runs and no output
  // folder is created. Both conditions are needed.
  EXPECT_EQ(_auto_export_prototype_reference("p1", project_, {"prd/a.md"}), oj::array());
  EXPECT_FALSE(fs::exists(project_ / ".kelvory/product/prototype-reference"));

  const oj files = _auto_export_prototype_reference("p1", project_, {"prd/a.md", "prototypes/index.html"});
  ASSERT_FALSE(files.empty());
  bool manifest = false;
  for (const auto& info : files) {
    SCOPED_TRACE(info.dump());
    const std::string path = info["path"];
    EXPECT_TRUE(path.starts_with(".kelvory/product/prototype-reference/index/"));
    // The reported sizes are compared with the files on disk, which also proves that each listed
    // file was written.
    EXPECT_EQ(info["size"], fs::file_size(project_ / path));
    manifest = manifest || info["name"] == "manifest.json";
  }
  EXPECT_TRUE(manifest);

  // A failing export reaches the caller.
  EXPECT_THROW(_auto_export_prototype_reference("nope", project_, {"prototypes/index.html"}), std::exception);
}

}  // namespace
}  // namespace quorvanel
