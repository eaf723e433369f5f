/*
 * Loads the PDF module with dlopen, finds its two entry points and wraps them in a C++ call that
 * copies the text out and releases the module's result. A load failure becomes a message when the
 * object is built and is thrown by each later extract call. Text and messages from the module pass
 * through to_valid_utf8 before they are used.
 */
#include "backend/foundation/stores/pdf_text_module.h"

#include <dlfcn.h>

#include <memory>
#include <stdexcept>

#include "backend/foundation/stores/pdf_text/qv_pdf_text.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

const NamedLogger pdf_text_log{"pdf_text"};

// The PDF library's complaints about a damaged file go to the log, not to standard error.
void pdf_text_library_message(const char* message, size_t size) {
  pdf_text_log()->debug("poppler: {}", to_valid_utf8(std::string_view(message, size)));
}

// dlerror clears the error it returns, so this must run right after the failed call and only once
// per failure.
std::string pdf_text_dl_error() {
  const char* e = ::dlerror();
  return e ? to_valid_utf8(e) : std::string("unknown error");
}

}  // namespace

PdfTextModule::PdfTextModule() : PdfTextModule(executable_dir() / QV_PDF_TEXT_MODULE_FILE) {}

PdfTextModule::PdfTextModule(const std::filesystem::path& file) {
  const std::string unavailable = "PDF 读取模块不可用（" + file.filename().string() + "）: ";
  const std::string how = "；请将它与程序放在同一目录，并安装 poppler-cpp 库（Debian: apt install libpoppler-cpp0v5）";
  // RTLD_NOW resolves the symbols during loading, so an unusable library fails here and not in the
  // middle of a read. RTLD_LOCAL keeps its symbols from serving libraries loaded later.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    load_error_ = unavailable + pdf_text_dl_error() + how;
  } else {
    void* extract = ::dlsym(handle, QV_PDF_TEXT_EXTRACT_SYMBOL);
    void* release = ::dlsym(handle, QV_PDF_TEXT_FREE_SYMBOL);
    // The pointers are set together or not at all, because loaded() tests only `extract_`.
    if (extract && release) {
      extract_ = extract;
      free_ = release;
    } else {
      load_error_ = unavailable + "缺少入口 " + (extract ? QV_PDF_TEXT_FREE_SYMBOL : QV_PDF_TEXT_EXTRACT_SYMBOL) + how;
      ::dlclose(handle);
    }
  }
  if (!load_error_.empty()) pdf_text_log()->warn("{}", load_error_);
}

PdfText PdfTextModule::extract(std::string_view bytes) const {
  if (!loaded()) throw std::runtime_error(load_error_);
  const auto extract_fn = reinterpret_cast<qv_pdf_text_extract_fn>(extract_);
  const auto free_fn = reinterpret_cast<qv_pdf_text_free_fn>(free_);
  qv_pdf_text_result result{};
  const int status = extract_fn(bytes.data(), bytes.size(), &pdf_text_library_message, &result);
  // Set up before the status check so that the throw below also frees the module's message; the
  // exception holds its own copy by then.
  const std::unique_ptr<qv_pdf_text_result, qv_pdf_text_free_fn> release(&result, free_fn);
  if (status != 0) throw std::runtime_error(result.error ? to_valid_utf8(result.error) : "无法打开 PDF 文档");
  PdfText out;
  out.pages = result.pages;
  // The size of the PDF itself, not of the extracted text.
  out.size_bytes = bytes.size();
  // The length is passed explicitly because the interface does not promise a terminator.
  out.text = to_valid_utf8(std::string_view(result.text ? result.text : "", result.text ? result.text_size : 0));
  return out;
}

const PdfTextModule& pdf_text_module() { return process_object<PdfTextModule>(); }

}  // namespace quorvanel
