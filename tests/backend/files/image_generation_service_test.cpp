// Image generation against a local fake images API: the settings rules (keys that stay with
// their origin, insecure addresses), the request the API gets (JSON or multipart, count,
// endpoint), its error answers, time-outs, and how returned images are saved.
#include "backend/files/image_generation_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/settings/config.h"
#include "backend/files/image_cache_service.h"
#include "backend/utils/base64.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/safe_path.h"
#include "tests/fixtures/fake_images_server.h"
#include "tests/support/test_support.h"

namespace quorvanel::image_generation_service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using oj = nlohmann::ordered_json;
using qvtest::FakeImagesServer;
using namespace std::chrono_literals;

// The masked form checked further down keeps the first eight and the last four characters of this
// value.
constexpr const char* kKey = "sk-image-test-0123456789";

// Gives each test its own fake API, project folder and limits. The stored settings point at the
// fake API from the start, so a test changes just the setting it is about.
class ImageGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    configure({{"enabled", true}, {"api_key", kKey}, {"base_url", api_.base_url()}});
  }
  // Updates are partial: keys left out keep their stored value. A new address on another origin is
  // the exception, as it also needs "api_key" again, or the stored key is dropped.
  void configure(const json& updates) { update_config(updates); }

  // limits_ is read at the time of the call, so a test sets its time-out or download cap by
  // changing the member first.
  oj generate(std::string_view prompt, const json& attachments = json::array(), int count = 1) {
    return generate_product_images(project_, prompt, attachments, count, limits_);
  }
  // The error text of a generation that must fail with error type E.
  template <class E>
  std::string failure(std::string_view prompt = "cat", const json& attachments = json::array()) {
    // An exception of another type isn't caught here and fails the test by itself. If nothing is
    // thrown, the failure is recorded and the empty string lets the caller's comparison go on.
    try {
      generate(prompt, attachments);
    } catch (const E& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  // Needs at least one request to have arrived, since back() on an empty list is undefined.
  json last_json_body() { return json::parse(api_.requests().back().body); }

  FakeImagesServer api_;
  qvtest::TempDir root_;
  // Built from root_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path project_ = root_.path() / "proj";
  ImageApiLimits limits_;
};

TEST_F(ImageGenerationTest, TextToImageSendsJsonAndSavesTheAnswer) {
  // The outer spaces must be gone from both the prompt that is sent and the file name, while the
  // inner punctuation survives in the prompt alone.
  oj r = generate("  A cat, on the Moon!  ");
  const auto seen = api_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& req = seen[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/images/generations");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // Compared as parsed JSON, so the order of the keys in the body doesn't matter. An additional or
  // missing key still fails the test.
  EXPECT_EQ(json::parse(req.body), (json{{"model", "gpt-image-2"}, {"prompt", "A cat, on the Moon!"}, {"n", 1},
                                          {"size", "auto"}, {"quality", "auto"}, {"output_format", "png"}}));
  EXPECT_EQ(r["mode"], "generate");
  EXPECT_EQ(r["model"], "gpt-image-2");
  ASSERT_EQ(r["files"].size(), 1u);
  const oj& f = r["files"][0];
  const std::string name = f["name"];
  // The name is the slug, a middle part left unchecked here, and the position in the answer with
  // the suffix: "a-cat-on-the-moon_" ... "_1.png".
  EXPECT_EQ(name.rfind("a-cat-on-the-moon_", 0), 0u) << name;
  EXPECT_TRUE(name.ends_with("_1.png")) << name;
  EXPECT_EQ(f["path"], "docs/images/" + name);
  EXPECT_EQ(f["size"], FakeImagesServer::kPng.size());
  EXPECT_EQ(f["type"], "png");
  EXPECT_EQ(qvtest::read_file(project_ / "docs/images" / name), FakeImagesServer::kPng);
}

TEST_F(ImageGenerationTest, CountIsClampedToOneToFour) {
  // Counts out of range are moved to the nearest bound instead of being refused: 9 becomes 4, and
  // 0 and -3 become 1. The first pair is spelled out to give the list its element type.
  for (auto [asked, sent] : {std::pair{9, 4}, {4, 4}, {2, 2}, {0, 1}, {-3, 1}}) {
    SCOPED_TRACE(asked);
    generate("x", json::array(), asked);
    EXPECT_EQ(last_json_body()["n"], sent);
  }
}

TEST_F(ImageGenerationTest, BaseAddressForms) {
  // A path that already ends in "/v1" is used as it is, with or without a trailing slash. For
  // others "/v1" is added, so "/api" becomes "/api/v1/images/generations".
  for (auto [path, answer_at] : {std::pair{"/v1", "/v1/images/generations"},
                                 {"/v1/", "/v1/images/generations"},
                                 {"", "/v1/images/generations"},
                                 {"/api", "/api/v1/images/generations"}}) {
    SCOPED_TRACE(path);
    // The answer is placed at the expected address before the call.
    api_.set(answer_at, {200, FakeImagesServer::b64_answer(1)});
    configure({{"base_url", api_.url(path)}, {"api_key", kKey}});
    generate("x");
    EXPECT_EQ(api_.requests().back().target, answer_at);
  }
}

TEST_F(ImageGenerationTest, ReferenceImagesMakeAMultipartEditOfAtMostSixteen) {
  json attachments = json::array();
  // Each of the 20 images has its own bytes and name, so the checks below can tell which ones were
  // sent and in what order.
  for (int i = 0; i < 20; ++i) {
    std::string id = image_cache_service::save("img" + std::to_string(i), "p.png")["cache_id"];
    attachments.push_back({{"cache_id", id}, {"name", "ref" + std::to_string(i) + ".png"}});
  }
  oj r = generate("edit it", attachments, 2);
  EXPECT_EQ(r["mode"], "edit");
  const auto req = api_.requests().back();
  EXPECT_EQ(req.target, "/v1/images/edits");
  auto form = FakeImagesServer::parts(req);
  auto images = form.file_all("image");
  // The first sixteen are kept in their order, "img0" to "img15", and the last four are dropped
  // without an error.
  ASSERT_EQ(images.size(), 16u);
  EXPECT_EQ(images[0]->filename, "ref0.png");
  EXPECT_EQ(images[0]->content_type, "image/png");
  EXPECT_EQ(images[15]->data, "img15");
  EXPECT_EQ(form.field("n"), "2");
  EXPECT_EQ(form.field("prompt"), "edit it");
  EXPECT_EQ(form.field("model"), "gpt-image-2");
  EXPECT_EQ(form.field("output_format"), "png");
  // Counts the files under all field names, so no reference image was sent under a name other than
  // "image".
  EXPECT_EQ(form.files.size(), 16u);
}

TEST_F(ImageGenerationTest, PathAttachmentsMustBeImagesInsideTheProject) {
  // Three real files: an image and a text file inside the project, and an image next to it. The
  // refusals of the last two therefore don't come from missing files.
  qvtest::write_file(project_ / "docs/a.png", "inside");
  qvtest::write_file(project_ / "docs/notes.txt", "text");
  qvtest::write_file(root_.path() / "outside.png", "outside");
  // Two of the six survive. The first has an image suffix. The fourth is the same text file as the
  // third, but its declared "image/png" type makes it count as an image. The others lead out, have
  // no image type, or don't exist, and are skipped without failing the generation.
  json attachments = {{{"path", "docs/a.png"}},
                      {{"path", "../outside.png"}},
                      {{"path", "docs/notes.txt"}},
                      {{"path", "docs/notes.txt"}, {"type", "image/png"}, {"name", "n.png"}},
                      {{"cache_id", "../../x.png"}},
                      {{"path", "docs/missing.png"}}};
  generate("x", attachments);
  const auto form = FakeImagesServer::parts(api_.requests().back());
  auto images = form.file_all("image");
  ASSERT_EQ(images.size(), 2u);
  // The sent file name comes from the "name" of the attachment, not from its path: "docs/a.png"
  // without a name goes out as "image.png".
  EXPECT_EQ(images[0]->filename, "image.png");
  EXPECT_EQ(images[0]->data, "inside");
  EXPECT_EQ(images[1]->filename, "n.png");
  // The bytes go out unchanged and aren't compared with the declared type.
  EXPECT_EQ(images[1]->data, "text");
  // No usable attachment: a plain generation.
  EXPECT_EQ(generate("x", json{{{"path", "../outside.png"}}})["mode"], "generate");
}

TEST_F(ImageGenerationTest, ErrorAnswersBecomeTheirMessage) {
  // 600 characters, so that the last case shows the cut of the error text to 500.
  const std::string long_text(600, 'e');
  // The cases fix the order in which the text is chosen: "message" inside the error object, then
  // its "code", then an error that is a plain string, and otherwise the body as received. The 401
  // answer has both a message and a code, and the message wins.
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {401, R"({"error": {"message": "bad key", "code": "invalid_api_key"}})", "图片 API 返回 HTTP 401: bad key"},
      {429, R"({"error": {"code": "rate_limited"}})", "图片 API 返回 HTTP 429: rate_limited"},
      {400, R"({"error": {"type": "x"}})", R"(图片 API 返回 HTTP 400: {"type": "x"})"},
      {400, R"({"error": "plain words"})", "图片 API 返回 HTTP 400: plain words"},
      {500, R"({"detail": "boom"})", R"(图片 API 返回 HTTP 500: {"detail": "boom"})"},
      {502, long_text, "图片 API 返回 HTTP 502: " + std::string(500, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    api_.set("/v1/images/generations", {c.status, c.body});
    EXPECT_EQ(failure<ImageGenerationAPIError>(), c.message);
  }
  // A failed call may or may not have made the folder, so both states pass as long as no image is
  // in it.
  EXPECT_TRUE(!fs::exists(project_ / "docs/images") || fs::is_empty(project_ / "docs/images"));
}

TEST_F(ImageGenerationTest, SlowAndUnreachableEndpoints) {
  // The fake API waits 1500 ms, five times the limit of 300 ms, so the time-out comes well before
  // the answer.
  limits_.api_timeout = 300ms;
  api_.set("/v1/images/generations", {200, FakeImagesServer::b64_answer(1), "application/json", 1500ms});
  EXPECT_EQ(failure<ImageGenerationAPIError>(), "图片 API 调用超时，请稍后重试或降低图片数量/尺寸");

  // The key is given again because the new port is a new origin, which would otherwise drop it,
  // and the generation would stop at the missing key before trying to connect.
  configure({{"base_url", "http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/v1"}, {"api_key", kKey}});
  // Just the start is compared; the detail after the colon is left open.
  EXPECT_EQ(failure<ImageGenerationAPIError>().rfind("无法连接图片 API 端点: ", 0), 0u);
}

TEST_F(ImageGenerationTest, UrlItemsAreFetchedWithoutTheKeyAndOnlyOverHttp) {
  // The answer names two images by address, one over http and one as a local file. The first is
  // saved and the second is skipped, so one file results.
  api_.set_file("/files/a.png", "from-url");
  api_.set("/v1/images/generations",
           {200, json{{"data", {{{"url", api_.url("/files/a.png")}}, {{"url", "file:///etc/passwd"}}}}}.dump()});
  oj r = generate("x");
  ASSERT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(qvtest::read_file(project_ / r["files"][0]["path"].get<std::string>()), "from-url");
  // The download is the last request, after the POST to the API. An empty Authorization value
  // shows that the key didn't go along.
  const auto download = api_.requests().back();
  EXPECT_EQ(download.method, "GET");
  EXPECT_EQ(download.target, "/files/a.png");
  EXPECT_EQ(download.header("Authorization"), "");

  // Only file:// (and an image over the download cap): nothing to save.
  limits_.max_download_bytes = 4;
  api_.set("/v1/images/generations",
           {200, json{{"data", {{{"url", "file:///etc/passwd"}}, {{"url", api_.url("/files/a.png")}}}}}.dump()});
  // "from-url" has eight bytes, over the cap of four. When every item is skipped the result is an
  // error, not a success with an empty list.
  EXPECT_EQ(failure<ImageGenerationAPIError>(), "图片 API 未返回可保存的图片数据");
}

TEST_F(ImageGenerationTest, SkippedItemsKeepTheirPositionAndJpegIsSavedAsJpg) {
  // One setting yields two spellings: "JPEG" is sent to the API as "jpeg", and the file gets the
  // suffix and type "jpg".
  configure({{"output_format", "JPEG"}});
  // The first item has no image data and the third isn't an object. The second is saved as "_2",
  // its position in the answer, not as "_1", its position among the saved files.
  json data = json::array({json::object(), {{"b64_json", base64_encode("second")}}, "not an object"});
  api_.set("/v1/images/generations", {200, json{{"data", data}}.dump()});
  oj r = generate("!!!");
  ASSERT_EQ(r["files"].size(), 1u);
  const std::string name = r["files"][0]["name"];
  EXPECT_EQ(name.rfind("image_", 0), 0u) << name;  // a prompt of punctuation only
  EXPECT_TRUE(name.ends_with("_2.jpg")) << name;
  EXPECT_EQ(r["files"][0]["type"], "jpg");
  EXPECT_EQ(last_json_body()["output_format"], "jpeg");

  // "data" that is an object instead of a list counts as having no images and ends in the same
  // error.
  api_.set("/v1/images/generations", {200, R"({"data": {"not": "a list"}})"});
  EXPECT_EQ(failure<ImageGenerationAPIError>(), "图片 API 未返回可保存的图片数据");
}

TEST_F(ImageGenerationTest, ImagesFolderThatLeadsOutIsRefused) {
  // "docs" itself is the link here, so "docs/images" would be created in the outside folder.
  fs::create_directories(root_.path() / "outside");
  fs::create_directory_symlink(root_.path() / "outside", project_ / "docs");
  EXPECT_THROW(generate("x"), UnsafePathError);
  // Not even an empty "images" folder may appear there, so the path has to be checked before
  // folders are made.
  EXPECT_TRUE(fs::is_empty(root_.path() / "outside"));
}

TEST_F(ImageGenerationTest, SettingsThatCannotBeUsed) {
  // Saving accepts the unknown value and the generation refuses it.
  configure({{"quality", "ultra"}});  // stored as given
  EXPECT_EQ(public_config()["quality"], "ultra");
  EXPECT_EQ(failure<ImageGenerationConfigError>(), "图片 API 质量参数无效");
  // The quality is made valid again so that the generation gets as far as the output format.
  configure({{"quality", "high"}, {"output_format", "gif"}});
  EXPECT_EQ(failure<ImageGenerationConfigError>(), "图片 API 输出格式仅支持 png/jpeg/webp");
  // The format is still "gif" at this point, yet the answer is about the disabled API: that check
  // comes before the one of the format.
  configure({{"enabled", false}});
  EXPECT_EQ(failure<ImageGenerationConfigError>(), "图片 API 未启用，请先到设置页配置图片生成 API");
  // Each of these refusals came before a request was sent.
  EXPECT_EQ(api_.request_count(), 0u);
}

TEST_F(ImageGenerationTest, TheKeyStaysWithItsOrigin) {
  // A second server on the same host has another port, which makes it another origin.
  FakeImagesServer other;
  // PUT with an empty key keeps it; the view never shows it.
  configure({{"api_key", ""}, {"model", "m2"}});
  // The key is left out of the view; a flag and the masked form stand in for it.
  json view = public_config();
  EXPECT_FALSE(view.contains("api_key"));
  EXPECT_EQ(view["api_key_set"], true);
  // Eight characters from the start and four from the end: "sk-image" and "6789".
  EXPECT_EQ(view["api_key_masked"], "sk-image...6789");

  // A test candidate of another origin without a key has none.
  EXPECT_EQ(test_config(json{{"base_url", other.base_url()}}),
            (oj{{"ok", false}, {"error", "未设置图片 API Key"}}));
  // Another path on the same host and port is the same origin, so the candidate without a key uses
  // the stored one.
  EXPECT_EQ(test_config(json{{"base_url", api_.url("/other/v1")}})["ok"], true);

  // Moving to another origin without a new key drops the stored one: nothing reaches the
  // new host.
  configure({{"base_url", other.base_url()}, {"api_key", ""}});
  EXPECT_EQ(public_config()["api_key_set"], false);
  // The generation stops at the missing key, which is why the other server has seen no request.
  EXPECT_EQ(failure<ImageGenerationConfigError>(), "图片 API Key 未配置，请先到设置页配置");
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(ImageGenerationTest, OnlyHttpsOrLoopbackHttpAddresses) {
  // Plain http to an outside host, a scheme other than http, no scheme, and a host name that
  // merely begins with a loopback address. The last one needs the whole host to be compared, not
  // its start.
  for (const char* bad : {"http://example.com/v1", "ftp://127.0.0.1/v1", "api.example.com/v1", "http://127.0.0.1.evil/v1"}) {
    SCOPED_TRACE(bad);
    // The same address is refused in two ways: saving throws, while the settings test returns an
    // answer with "ok" false.
    EXPECT_THROW(update_config(json{{"base_url", bad}}), InvalidInputError);
    EXPECT_EQ(test_config(json{{"base_url", bad}, {"api_key", "k"}}),
              (oj{{"ok", false}, {"error", std::string(kInsecureBaseUrl)}}));
  }
  // The refused updates left the stored address as it was.
  EXPECT_EQ(config().get_image_generation_api_config(true)["base_url"], api_.base_url());
  for (const char* good : {"https://img.example/v1", "http://localhost:9/v1", "http://[::1]:9", "http://127.0.0.2"}) {
    SCOPED_TRACE(good);
    EXPECT_FALSE(base_url_problem(good));
  }
  // Stored by hand in config.yaml: refused at generation.
  config().modify([](ConfigSettings& s) { s.image_generation_api["base_url"] = "http://example.com/v1"; });
  EXPECT_EQ(failure<ImageGenerationConfigError>(), std::string(kInsecureBaseUrl));
}

TEST_F(ImageGenerationTest, TestAnswers) {
  // Without a candidate the stored settings are tested. The answer covers their completeness, and
  // no request goes to the API, as the count at the end confirms.
  EXPECT_EQ(test_config(), (oj{{"ok", true},
                               {"model", "gpt-image-2"},
                               {"base_url", api_.base_url()},
                               {"message", "图片 API 配置完整；实际可用性将在生成时由端点返回结果确认。"}}));
  // An address made up of slashes counts as not set, with a key or without.
  EXPECT_EQ(test_config(json{{"base_url", "/"}}), (oj{{"ok", false}, {"error", "未设置图片 API 地址"}}));
  EXPECT_EQ(test_config(json{{"base_url", "///"}, {"api_key", "k"}})["error"], "未设置图片 API 地址");
  EXPECT_EQ(api_.request_count(), 0u);
}

TEST(ImageSlug, PromptsToFileNameStems) {
  // Runs of other characters become one hyphen, and hyphens at the ends are dropped. Chinese
  // characters are kept but accented Latin letters are not: in "Ünïcode café" the "Ü" vanishes at
  // the start, "ï" becomes a hyphen and "é" vanishes at the end, which leaves "n-code-caf".
  const struct {
    const char* prompt;
    std::string slug;
  } cases[] = {
      {"A cat, on the Moon!", "a-cat-on-the-moon"},
      {"!!!", ""},
      {"  画一只猫 in Space  ", "画一只猫-in-space"},
      {"Ünïcode café", "n-code-caf"},
      {"--x--", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(_slugify(c.prompt), c.slug);
  }
  // The slug is limited to 48 characters.
  EXPECT_EQ(_slugify(std::string(60, 'a')), std::string(48, 'a'));
  // 47 letters, a hyphen and "b" make 49 characters. The cut at 48 leaves the hyphen last, and
  // removing it gives 47.
  EXPECT_EQ(_slugify(std::string(47, 'a') + " b"), std::string(47, 'a'));  // a "-" at the cut is dropped
}

}  // namespace
}  // namespace quorvanel::image_generation_service
