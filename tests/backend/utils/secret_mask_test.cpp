// Secrets masked in log text: bearer tokens and the values of secret-named keys, in JSON (also
// JSON inside a JSON string), key=value and header forms; everything else kept.
#include "backend/utils/secret_mask.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(SecretMask, HidesSecretValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Authorization: Bearer sk-abc.def_123", "Authorization: ***"},
      {"calling with bearer  vdr_0123abcd then", "calling with bearer  *** then"},
      {R"({"ANTHROPIC_API_KEY": "sk-ant-1", "model": "m"})", R"({"ANTHROPIC_API_KEY": "***", "model": "m"})"},
      {R"({"api_key":"k1","openai_api_key" : "k2"})", R"({"api_key":"***","openai_api_key" : "***"})"},
      {R"({"input": "{\"ANTHROPIC_AUTH_TOKEN\": \"tok-9\", \"path\": \"a\"}"})",
       R"({"input": "{\"ANTHROPIC_AUTH_TOKEN\": \"***\", \"path\": \"a\"}"})"},
      {R"({"password": "p\"w d", "user": "u"})", R"({"password": "***", "user": "u"})"},
      {R"({"password": 12345})", R"({"password": ***})"},
      {"env GITHUB_TOKEN=ghp_x1 OTHER=1", "env GITHUB_TOKEN=*** OTHER=1"},
      {"x-api-key: abc, next", "x-api-key: ***, next"},
      {R"({"authorization": "Basic dXNlcjpw"})", R"({"authorization": "***"})"},
      {"Authorization: Basic dXNlcjpw\nnext line", "Authorization: ***\nnext line"},
      // Not secrets: names that only look alike, and keys without a value.
      {R"({"tokens_used": 5, "token": "t", "password_hint": "h"})", R"({"tokens_used": 5, "token": "t", "password_hint": "h"})"},
      {"the password is required", "the password is required"},
      {"中文 调用工具: Read {\"file_path\": \"README.md\"}", "中文 调用工具: Read {\"file_path\": \"README.md\"}"},
      {R"({"API_KEY": "", "b": 1})", R"({"API_KEY": "", "b": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_secrets(c.in), c.out);
  }
}

TEST(SecretMask, HidesTheValuesOfSecretQueryParameters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"x=1&y=%E4%B8%AD", "x=1&y=%E4%B8%AD"},
      {"token=abc", "token=***"},
      {"a=1&access_token=t.x-y&b=2", "a=1&access_token=***&b=2"},
      {"API-KEY=k&openai_api_key=k2&client_secret=s&Sig=v&pwd=p", "API-KEY=***&openai_api_key=***&client_secret=***&Sig=***&pwd=***"},
      {"api%5Fkey=k&%74oken=t", "api%5Fkey=***&%74oken=***"},
      // Names that only look alike, a secret name without a value, empty parts.
      {"keyword=k&tokens=5&token&token=&secretary=s", "keyword=k&tokens=5&token&token=&secretary=s"},
      {"&&token=a=b&", "&&token=***&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_query_secrets(c.in), c.out);
  }
}

TEST(SecretMask, HidesTheUserInformationOfUrls) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"git clone https://bob:s3cr%40t@git.example:8443/r.git done", "git clone https://***@git.example:8443/r.git done"},
      {"{\"url\": \"http://tok@h?x=@\"}", "{\"url\": \"http://***@h?x=@\"}"},
      {"a http://u:p@x b ftp://y c", "a http://***@x b ftp://y c"},
      {"p@ss://@host", "p@ss://@host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_url_credentials(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvanel
