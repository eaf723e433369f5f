// backend/foundation/stores/pdf_text/qv_pdf_text.h: the C interface of the PDF text module
// libqv_pdf_text.so. The module holds the PDF library (poppler and what it pulls in), so a
// program that never reads a PDF never maps it; backend/foundation/stores/pdf_text_module.h
// loads the module on first use.
//
// Threads: any; calls on different documents may run at the same time.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The file name of the module (the build places it beside the programs that use it) and the
// names of its two entry points.
#define QV_PDF_TEXT_MODULE_FILE "libqv_pdf_text.so"
#define QV_PDF_TEXT_EXTRACT_SYMBOL "qv_pdf_text_extract"
#define QV_PDF_TEXT_FREE_SYMBOL "qv_pdf_text_free"

// What qv_pdf_text_extract hands back; every pointer is the module's memory, released by
// qv_pdf_text_free.
typedef struct qv_pdf_text_result {
  char* text;        // success: the UTF-8 text of every page in page order (not NUL-terminated)
  size_t text_size;  // bytes of text
  int pages;         // success: the number of pages
  char* error;       // failure: a NUL-terminated message; else NULL
} qv_pdf_text_result;

// Receives the PDF library's own complaints about a damaged file (not NUL-terminated).
typedef void (*qv_pdf_text_log_fn)(const char* message, size_t size);

// Reads the text of the PDF in data[0, size). Returns 0 with text and pages set, or non-zero
// with error set; *out is filled either way (release it with qv_pdf_text_free). log may be
// NULL. Never throws.
typedef int (*qv_pdf_text_extract_fn)(const char* data, size_t size, qv_pdf_text_log_fn log,
                                      qv_pdf_text_result* out);
// Releases what qv_pdf_text_extract put into *result and clears it; NULL or a cleared result
// is a no-op.
typedef void (*qv_pdf_text_free_fn)(qv_pdf_text_result* result);

#ifdef __cplusplus
}
#endif
