// backend/foundation/stores/file_analyzer.h: an uploaded file turned into text for an agent prompt: plain
// text and source code (UTF-8, else GBK), PDF (pdf_text_module.h), JSON; spreadsheets are reported as
// unsupported on this system (no spreadsheet reader is built in).
//
// Threads: any thread but the event loop (files are read whole, up to kMaxAnalyzedBytes).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "backend/foundation/stores/pdf_text_module.h"

namespace quorvanel {

// Larger files are refused rather than read into memory.
inline constexpr std::uintmax_t kMaxAnalyzedBytes = 64ull * 1024 * 1024;

// The report text; every failure becomes a line beginning "❌ ". Never throws.
std::string analyze_uploaded_file(const std::filesystem::path& path);

// The text of every page of a PDF in page order, concatenated (bytes that are not UTF-8
// replaced). Throws when the file is larger than kMaxAnalyzedBytes, can't be read, is no PDF
// the PDF library can open, or the PDF text module is not available (pdf_text_module()).
PdfText extract_pdf_text(const std::filesystem::path& path);

// {"success", "file_type", "content", "stats", ...} or {"success": false, "error"}.
nlohmann::ordered_json analyze_text_file(const std::filesystem::path& path);
nlohmann::ordered_json analyze_pdf_file(const std::filesystem::path& path);
nlohmann::ordered_json analyze_excel_file(const std::filesystem::path& path);
nlohmann::ordered_json analyze_json_file(const std::filesystem::path& path);

}  // namespace quorvanel
