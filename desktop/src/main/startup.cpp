// desktop/src/main/startup.cpp
#include "desktop/src/main/startup.h"

#include <sys/stat.h>

#include "desktop/src/backend/backend_launch.h"
#include "desktop/src/backend/readiness.h"
#include "desktop/src/main/host_common.h"
#include "desktop/src/update_apply/update_apply.h"
#include "desktop/src/toolkit/log.h"

namespace quorvanel::desktop {

namespace {

// Starts the backend and brings its address up in the main window, or replaces the loading page
// with an error page. The task first settles leftovers of an earlier update, then starts the
// backend, and the outcome decides whether a pending update is confirmed or rolled back. A failed
// start gets one more try, and only when an update was waiting for verification. Error text passes
// through HTML escaping and then script quoting before the window evaluates it.
const char* const kIndent = "\n        ";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text. Searching it again would never end for "&", since "&amp;"
    // contains the "&" being looked for.
    pos += to.size();
  }
  return text;
}

std::string help_box() {
  std::string box =
      "<div style=\"margin:0 auto 24px;max-width:720px;padding:14px 16px;border:1px solid "
      "#7c2d12;background:#1f130d;color:#fed7aa;border-radius:10px;text-align:left;line-height:1.6\">";
  box += kIndent;
  box += "<strong>可能原因：</strong>Windows 安全中心或杀毒软件拦截了后端程序 <code>server.exe</code>。<br>";
  box += kIndent;
  box +=
      "<strong>建议操作：</strong>打开“Windows 安全中心 → 病毒和威胁防护 → 保护历史记录”，恢复/允许 "
      "Quorvanel 后端；如果问题发生在更新后，也可以删除安装目录下的 <code>_up_</code> 更新目录后重启。</div>";
  return box;
}

// Navigates the window "main"; `prefix_refusal` adds the prefix to a refused navigation.
Result<void> navigate_main(const toolkit::AppHandle& app, const std::string& base_url,
                           bool prefix_refusal) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return err("main window not found");
  // Checked before the window sees the address, so a malformed one gives a parse error without the
  // navigation prefix.
  if (auto parsed = parse_url(base_url); !parsed) return err(parsed.error());
  if (auto nav = window->navigate(base_url); !nav)
    return err(prefix_refusal ? "failed to navigate main window: " + nav.error() : nav.error());
  return success();
}

void show_error_page(const toolkit::AppHandle& app, const std::string& error) {
  hostlog::error("startup failed: {}", error);
  auto logs = app.path().app_log_dir();
  std::string log_path = logs ? logs->string() : "unknown";
  std::string script = error_page_script(error_page_html(error, log_path));
  // Without a window, or when eval fails, the log line above is the remaining trace of the error.
  if (auto window = app.get_window(kMainWindowLabel)) (void)window->eval(script);
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out(text);
  out = replace_all(std::move(out), "&", "&amp;");
  out = replace_all(std::move(out), "<", "&lt;");
  out = replace_all(std::move(out), ">", "&gt;");
  out = replace_all(std::move(out), "\"", "&quot;");
  out = replace_all(std::move(out), "'", "&#39;");
  return out;
}

std::string error_page_html(std::string_view error, std::string_view log_path) {
  // Line feeds become tags after escaping; the other way round the "<br>" itself would be escaped
  // and shown as text.
  std::string error_html = replace_all(escape_html(error), "\n", "<br>");
  // Tests the raw error, before escaping can change the characters it looks at.
  std::string help = is_antivirus_block(error) ? help_box() : std::string();
  std::string html =
      "<div style=\"display:flex;flex-direction:column;align-items:center;justify-content:center;"
      "min-height:100vh;background:#0a0a0a;color:#ededed;font-family:system-ui,sans-serif;"
      "padding:40px;text-align:center\">";
  html += kIndent;
  html += "<h1 style=\"font-size:24px;margin-bottom:16px\">启动失败 / Startup Failed</h1>";
  html += kIndent;
  html += help;
  html += kIndent;
  html += "<p style=\"color:#a1a1a1;margin-bottom:24px;max-width:760px;line-height:1.6\">" +
          error_html + "</p>";
  html += kIndent;
  html += "<p style=\"color:#666;font-size:13px\">日志路径 / Log path:<br><code style=\"color:#888\">" +
          escape_html(log_path) + "</code></p>";
  html += kIndent;
  html += "</div>";
  return html;
}

std::string error_page_script(std::string_view html) {
  // Backslashes go first. If quotes were escaped before them, the backslash added in front of a
  // quote would be doubled and the quote would end the script string early.
  std::string text = replace_all(std::string(html), "\\", "\\\\");
  text = replace_all(std::move(text), "'", "\\'");
  // A quoted script string cannot span lines, so the layout breaks from kIndent are dropped here.
  // Line feeds of the error text are already "<br>" and survive.
  text = replace_all(std::move(text), "\n", "");
  text = replace_all(std::move(text), "\r", "");
  return "document.body.innerHTML = '" + text + "';";
}

Result<void> parse_url(std::string_view url) {
  auto sep = url.find("://");
  // "server/page" has no separator and "://host" has an empty scheme; both are refused.
  if (sep == std::string_view::npos || sep == 0) return err("relative URL without a base");
  for (char c : url.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return err("relative URL without a base");
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return err("empty host");
  return success();
}

void startup_task(const toolkit::AppHandle& app) {
  const auto& options = app.state<HostOptions>();

  // 1. Settle what a previous run left of an update.
  if (auto data = app_data_dir(app)) {
    // Neither a failed check nor an unresolved data folder stops the start; the latter is reported
    // further down only if the backend fails too.
    if (auto check = pre_startup_check(*data); !check)
      hostlog::warn("pre_startup_check error (non-fatal): {}", check.error());
  }

  // 2-3.
  hostlog::info("waiting for backend readiness");
  auto started = start_backend(app, options.launch);
  // A host going away ends the task quietly: the backend was stopped on purpose.
  if (host_shutting_down(app)) return;

  if (started) {
    // 4-5. Confirm the installed update, or undo it when the fallback runtime came up.
    hostlog::info("backend ready, navigating to app");
    // Without a data folder the update records are left alone and the window is still navigated.
    if (auto data = app_data_dir(app)) {
      // A bundled runtime answering while the update is still Verifying means the updated one did
      // not come up, so the update is undone, or marked failed if the undo fails. Any other status
      // leaves the records untouched.
      if (started->source == RuntimeSource::Bundled) {
        auto state = read_update_state(*data / kUpdateStateFile);
        if (state && state->status == UpdateStatus::Verifying) {
          hostlog::warn(
              "update was verifying but fallback runtime started ({}), rolling back marker",
              source_name(started->source));
          if (auto rb = rollback_to_previous(*data); !rb) {
            hostlog::warn("rollback_to_previous after fallback failed: {}", rb.error());
            (void)mark_update_failed(*data);
          }
        }
      } else if (auto marked = mark_update_applied(*data, started->version); !marked) {
        hostlog::warn("mark_update_applied error (non-fatal): {}", marked.error());
      }
    }
    // 6.
    if (auto nav = navigate_main(app, started->base_url, /*prefix_refusal=*/true); !nav) {
      show_error_page(app, nav.error());
      return;
    }
    hostlog::info("navigated to backend");
    return;
  }

  // 7. The start failed: roll back an update that waits for verification and start again.
  const std::string original = started.error();
  auto data = app_data_dir(app);
  if (!data) {
    show_error_page(app, data.error());
    return;
  }
  auto state = read_update_state(*data / kUpdateStateFile);
  struct stat st {};
  const bool has_active = ::stat((*data / kActiveRuntimeFile).c_str(), &st) == 0;
  // A second start makes sense only with an unverified update and an active-runtime record to roll
  // back. Otherwise the first error is shown as it stands.
  if (!state || state->status != UpdateStatus::Verifying || !has_active) {
    show_error_page(app, original);
    return;
  }
  hostlog::warn("backend failed after update apply, rolling back to previous runtime");
  // Stops what the failed start may have left before the records change. The Final kind would not
  // do here: after it no backend may be started, and the second start below depends on one.
  shutdown_backend(app, ShutdownKind::Rollback);
  if (auto rb = rollback_to_previous(*data); !rb) {
    show_error_page(app, rb.error());
    return;
  }
  // 8. The second start; neither the confirmation nor the fallback check runs after it.
  auto second = start_backend(app, options.launch);
  if (host_shutting_down(app)) return;
  if (!second) {
    // Shows both causes; the blank line between them turns into two "<br>" on the page.
    show_error_page(app, "rollback also failed: " + second.error() + "\n\noriginal error: " + original);
    return;
  }
  hostlog::info("rollback successful, backend ready with previous runtime");
  if (auto nav = navigate_main(app, second->base_url, /*prefix_refusal=*/false); !nav)
    show_error_page(app, nav.error());
}

}  // namespace quorvanel::desktop
