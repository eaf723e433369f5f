// The start-up error page and its script.
#include <gtest/gtest.h>

#include "desktop/src/main/startup.h"

namespace {

using namespace quorvanel::desktop;

// Decodes the single-quoted string literal of "document.body.innerHTML = '...';" as a script
// engine would; fails the test when the literal is not a valid one-line string.
std::string decode_script(const std::string& script) {
  const std::string head = "document.body.innerHTML = '";
  const std::string tail = "';";
  EXPECT_EQ(script.rfind(head, 0), 0u);
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  std::string body = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    EXPECT_NE(c, '\n');
    EXPECT_NE(c, '\r');
    if (c == '\'') ADD_FAILURE() << "unescaped quote at " << i;
    if (c == '\\' && i + 1 < body.size()) {
      out += body[++i];
      continue;
    }
    out += c;
  }
  return out;
}

TEST(ErrorPage, EscapeHtml) {
  EXPECT_EQ(escape_html("a & b < c > d \" e ' f"), "a &amp; b &lt; c &gt; d &quot; e &#39; f");
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_html("纯文本"), "纯文本");
}

TEST(ErrorPage, ErrorTextIsShownLiterallyInAOneLineScript) {
  const std::string error = "line one\nit's <b>bold</b> & C:\\path\r";
  const std::string html = error_page_html(error, "/home/u/.local/share/com.kelvory.desktop/logs");
  EXPECT_NE(html.find("<p style=\"color:#a1a1a1;margin-bottom:24px;max-width:760px;line-height:1.6\">"
                      "line one<br>it&#39;s &lt;b&gt;bold&lt;/b&gt; &amp; C:\\path\r</p>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<h1 style=\"font-size:24px;margin-bottom:16px\">启动失败 / Startup Failed</h1>"),
            std::string::npos);
  EXPECT_NE(html.find("日志路径 / Log path:<br><code style=\"color:#888\">"
                      "/home/u/.local/share/com.kelvory.desktop/logs</code>"),
            std::string::npos);
  EXPECT_NE(html.find("\n        <h1"), std::string::npos);
  EXPECT_EQ(html.find("可能原因"), std::string::npos);

  const std::string script = error_page_script(html);
  std::string expected = html;
  std::erase(expected, '\n');
  std::erase(expected, '\r');
  EXPECT_EQ(decode_script(script), expected);
}

TEST(ErrorPage, HelpBoxOnlyForSecuritySoftware) {
  const std::string html = error_page_html("failed to start backend at /x: (os error 225)", "logs");
  const auto help = html.find("<strong>可能原因：</strong>Windows 安全中心或杀毒软件拦截了后端程序 "
                              "<code>server.exe</code>。<br>");
  const auto paragraph = html.find("<p style=\"color:#a1a1a1");
  ASSERT_NE(help, std::string::npos);
  EXPECT_LT(help, paragraph);
  EXPECT_NE(html.find("<code>_up_</code> 更新目录后重启。</div>"), std::string::npos);
  (void)decode_script(error_page_script(html));
}

TEST(ErrorPage, UrlCheck) {
  EXPECT_TRUE(parse_url("http://127.0.0.1:38000").ok());
  EXPECT_FALSE(parse_url("127.0.0.1:38000").ok());
  EXPECT_FALSE(parse_url("http://").ok());
}

}  // namespace
