// desktop/src/main/startup.h: the start-up task (backend start, then the front end or an error
// page in the main window).
//
// Threads: startup_task runs as a task of the asynchronous runtime (a worker thread); the page
// helpers from any thread.
#pragma once

#include <string>
#include <string_view>

#include "desktop/src/toolkit/result.h"
#include "desktop/src/toolkit/toolkit.h"

namespace quorvanel::desktop {

void startup_task(const toolkit::AppHandle& app);

// "&", "<", ">", '"' and "'" as entities, the ampersand first.
std::string escape_html(std::string_view text);

// The error page that replaces the loading page's body, for error text `error` and the log
// folder text `log_path`.
std::string error_page_html(std::string_view error, std::string_view log_path);
// "document.body.innerHTML = '...';" for a page HTML, as one valid single-line script.
std::string error_page_script(std::string_view html);

// Checks that `url` is an absolute address ("scheme://host...").
Result<void> parse_url(std::string_view url);

}  // namespace quorvanel::desktop
