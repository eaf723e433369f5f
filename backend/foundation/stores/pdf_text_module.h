// backend/foundation/stores/pdf_text_module.h: PDF text through the module libqv_pdf_text.so
// (pdf_text/qv_pdf_text.h), loaded with dlopen from the folder of the running executable on the
// first PDF read and kept loaded, so the PDF library is mapped only once a PDF is read.
//
// Threads: any thread but the event loop (a read parses the whole document); the process-wide
// module as process_object.h says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvanel {

// The text of every page of a PDF in page order, concatenated (bytes that are not UTF-8
// replaced).
struct PdfText {
  std::string text;
  int pages = 0;
  std::uintmax_t size_bytes = 0;
};

// One opened module. A module that cannot be loaded, or lacks an entry point, is kept as its
// load error: every read through it then fails with that error, never with an empty text.
class PdfTextModule {
 public:
  // Opens QV_PDF_TEXT_MODULE_FILE in executable_dir().
  PdfTextModule();
  // Opens `file` (never throws); once opened it stays loaded for the life of the process.
  explicit PdfTextModule(const std::filesystem::path& file);

  // True when both entry points were found.
  bool loaded() const { return extract_ != nullptr; }
  // Why the module is not usable ("" when loaded()).
  const std::string& load_error() const { return load_error_; }

  // The text of the PDF `bytes`. Throws std::runtime_error with load_error() when the module
  // is not loaded, or with the module's message ("无法打开 PDF 文档", ...) when the bytes are no
  // PDF it can read.
  PdfText extract(std::string_view bytes) const;

 private:
  void* extract_ = nullptr;
  void* free_ = nullptr;
  std::string load_error_;
};

// The process-wide module: the one made last (a test makes one of another file), else the one
// beside the running executable, opened on the first call.
const PdfTextModule& pdf_text_module();

}  // namespace quorvanel
