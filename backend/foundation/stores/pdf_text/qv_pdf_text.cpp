// The PDF text module libqv_pdf_text.so: poppler behind the C interface of qv_pdf_text.h.
// Only the two entry points are exported; nothing thrown leaves them.
#include "backend/foundation/stores/pdf_text/qv_pdf_text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

// The host's log function; poppler's complaint hook is process-wide, so it is set once and
// reads the latest function given.
std::atomic<qv_pdf_text_log_fn> g_pdf_text_log{nullptr};

// The function-local static runs the lambda once, and threads arriving during that first run wait
// until the hook is in place.
void pdf_text_install_log_hook() {
  static const bool installed = [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) {
          // Loaded once into a local, so the null test and the call use the same function even if
          // another thread stores a new one in between.
          if (auto log = g_pdf_text_log.load(std::memory_order_acquire)) log(message.data(), message.size());
        },
        nullptr);
    return true;
  }();
  (void)installed;
}

// A NUL-terminated copy in the module's memory, or NULL when there is no memory.
char* pdf_text_copy(std::string_view s) {
  // The extra byte holds the terminator and also keeps the request above zero, so NULL means out
  // of memory even for an empty text.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Reports failure even when the message cannot be copied; `error` is then NULL, and callers must
// allow for that.
int pdf_text_fail(qv_pdf_text_result* out, std::string_view message) {
  out->error = pdf_text_copy(message);
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qv_pdf_text_extract(const char* data, size_t size,
                                                                          qv_pdf_text_log_fn log,
                                                                          qv_pdf_text_result* out) {
  if (!out) return 1;
  *out = qv_pdf_text_result{};
  try {
    if (log) g_pdf_text_log.store(log, std::memory_order_release);
    pdf_text_install_log_hook();
    // Poppler takes the length as an int, so anything above INT_MAX is refused before the cast
    // below could change its value.
    if (!data || size > static_cast<size_t>(INT_MAX)) return pdf_text_fail(out, "无法打开 PDF 文档");
    // Poppler does not copy the bytes, so `data` must stay valid until `doc` is destroyed at the
    // end of this block.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
    if (!doc) return pdf_text_fail(out, "无法打开 PDF 文档");
    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      // A page that cannot be created adds no text but still counts in `pages`.
      if (!page) continue;
      const auto utf8 = page->text().to_utf8();
      // Pages are joined without a separator.
      text.append(utf8.begin(), utf8.end());
    }
    out->text = pdf_text_copy(text);
    if (!out->text) return pdf_text_fail(out, "内存不足");
    out->text_size = text.size();
    out->pages = pages;
    return 0;
  } catch (const std::exception& e) {
    // Freed before the struct is cleared, which would otherwise lose the pointer; free accepts
    // NULL.
    std::free(out->text);
    *out = qv_pdf_text_result{};
    return pdf_text_fail(out, e.what());
  } catch (...) {
    std::free(out->text);
    *out = qv_pdf_text_result{};
    return pdf_text_fail(out, "PDF 读取模块出错");
  }
}

// Clearing the struct at the end makes a second call on it harmless.
extern "C" __attribute__((visibility("default"))) void qv_pdf_text_free(qv_pdf_text_result* result) {
  if (!result) return;
  std::free(result->text);
  std::free(result->error);
  *result = qv_pdf_text_result{};
}

// The host casts the looked-up symbols to these types without any check, so a changed signature
// has to stop the build here.
static_assert(std::is_same_v<decltype(&qv_pdf_text_extract), qv_pdf_text_extract_fn>);
static_assert(std::is_same_v<decltype(&qv_pdf_text_free), qv_pdf_text_free_fn>);
