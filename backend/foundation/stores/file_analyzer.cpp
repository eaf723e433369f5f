/*
 * Reads an uploaded file and describes it as a text report. analyze_uploaded_file picks an
 * analyzer by the lower-case extension; the analyzer returns a JSON object with success and either
 * an error or the file type, content and statistics, which is then formatted into the report.
 * Failures from reading, decoding or parsing arrive as exceptions and are put into words by
 * analyzer_describe. The functions share no changing state.
 */
#include "backend/foundation/stores/file_analyzer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iconv.h>
#include <memory>
#include <sstream>
#include <system_error>

#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Counted in characters and not in bytes, so the cut cannot split a multi-byte character.
constexpr size_t kReportContentChars = 2000;

const NamedLogger file_analyzer_log{"file_analyzer"};

// A text could not be decoded in the encoding tried.
class AnalyzerDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<type>: <message>" of a failure, named the way the report shows failures.
std::string analyzer_describe(const std::exception& e) {
  // The name used when none of the tests below matches.
  const char* type = "Error";
  if (dynamic_cast<const AnalyzerDecodeError*>(&e)) {
    type = "UnicodeDecodeError";
  } else if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    type = "JSONDecodeError";
  } else if (dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const fs::filesystem_error*>(&e)) {
    type = "OSError";
  } else if (dynamic_cast<const std::length_error*>(&e)) {
    type = "ValueError";
  }
  return std::string(type) + ": " + e.what();
}

// The size is checked before the buffer is allocated, so an oversized file costs no memory; a file
// of exactly the limit is accepted. The length_error thrown here is what analyzer_describe reports
// as ValueError.
std::string analyzer_read_bytes(const fs::path& path) {
  const auto size = fs::file_size(path);
  if (size > kMaxAnalyzedBytes) {
    throw std::length_error("文件过大（" + std::to_string(size) + " 字节，上限 " + std::to_string(kMaxAnalyzedBytes) + " 字节）");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  // If the file became shorter after its size was read, the unread rest of the buffer is cut off
  // instead of being returned as zero bytes.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// GBK bytes as UTF-8; throws AnalyzerDecodeError on a byte sequence GBK does not have.
std::string analyzer_gbk_to_utf8(const std::string& bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw AnalyzerDecodeError("'gbk' codec not available");
  // The guard closes the converter on each way out, including the throw in the loop.
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, ::iconv_close);
  // A two-byte GBK character usually becomes three bytes of UTF-8 and an ASCII byte stays one, so
  // twice the input is normally enough. The loop still grows the buffer when it is not.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in_ptr = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // The offset is taken before the resize, which may move the buffer and leave out_ptr
        // dangling; the pointer is then rebuilt from it. iconv has already advanced the input, so
        // the conversion continues where it stopped.
        const size_t used = static_cast<size_t>(out_ptr - out.data());
        out.resize(out.size() * 2);
        out_ptr = out.data() + used;
        out_left = out.size() - used;
        continue;
      }
      // iconv leaves in_left at the start of the sequence it refused: with 10 bytes in total and 4
      // left, the position is 6. A character cut off at the end of the input is reported here too.
      throw AnalyzerDecodeError("'gbk' codec can't decode byte at position " +
                                std::to_string(bytes.size() - in_left));
    }
  }
  out.resize(static_cast<size_t>(out_ptr - out.data()));
  return out;
}

// A word is counted at its first character after white space, so "a  b" gives 2. Only ASCII white
// space separates, which makes a run of Chinese text without spaces one word.
size_t analyzer_count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Each inner pair begins with a string, so the library builds an object from the braces and not an
// array.
ojson analyzer_failure(const std::string& error) { return ojson{{"success", false}, {"error", error}}; }

std::string analyzer_type_name(const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::string: return "str";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "int";
    case ojson::value_t::number_float: return "float";
    case ojson::value_t::null: return "null";
    default: return "value";
  }
}

// Shows the shape of a value with type names in place of the data: {"a": [1, 2, 3]} gives the line
// "a: [int, ... (3 items)]". Arrays and objects both add a level, and anything below level 3
// becomes "...", which bounds the recursion and the output.
std::string analyzer_outline(const ojson& value, int depth) {
  if (depth > 3) return "...";
  if (value.is_object()) {
    const std::string indent(static_cast<size_t>(2 * (depth + 1)), ' ');
    std::string out = "{\n";
    size_t shown = 0;
    // With 12 keys the first 10 are listed and the line after them says "2 more keys".
    for (auto it = value.begin(); it != value.end() && shown < 10; ++it, ++shown) {
      out += indent + it.key() + ": " + analyzer_outline(it.value(), depth + 1) + "\n";
    }
    if (value.size() > 10) out += indent + "... (" + std::to_string(value.size() - 10) + " more keys)\n";
    out += std::string(static_cast<size_t>(2 * depth), ' ') + "}";
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) return "[]";
    // The first element stands for the whole array; the others are counted but not examined.
    return "[" + analyzer_outline(value[0], depth + 1) + ", ... (" + std::to_string(value.size()) + " items)]";
  }
  return analyzer_type_name(value);
}

std::string analyzer_extension(const fs::path& path) { return to_lower(path.extension().string()); }

// Extensions whose guessed MIME type begins with "text/" (the common table, then the
// system's /etc/mime.types).
bool analyzer_guess_is_text(const std::string& ext) {
  static const char* const kTextExtensions[] = {".csv", ".tsv", ".htm", ".mjs", ".ics", ".vcf", ".rtx", ".etx",
                                                ".sgm", ".sgml", ".srt", ".bat", ".ksh", ".pl", ".markdown",
                                                ".log", ".conf", ".ini", ".text", ".rst", ".tex"};
  // Without this test, substr(1) below would throw on an empty extension.
  if (ext.empty()) return false;
  for (const char* e : kTextExtensions) {
    if (ext == e) return true;
  }
  // A missing file is not an error: getline fails at once and the answer is false.
  std::ifstream types("/etc/mime.types");
  std::string line;
  const std::string bare = ext.substr(1);
  while (std::getline(types, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, word;
    // Each line holds a type followed by its extensions without a dot, which is why bare is
    // compared and not ext.
    words >> type;
    if (type.rfind("text/", 0) != 0) continue;
    while (words >> word) {
      if (word == bare) return true;
    }
  }
  return false;
}

}  // namespace

ojson analyze_text_file(const fs::path& path) {
  std::string bytes;
  try {
    bytes = analyzer_read_bytes(path);
  } catch (const std::exception& e) {
    file_analyzer_log()->warn("读取文本文件失败: {}", e.what());
    return analyzer_failure("读取文件失败: " + analyzer_describe(e));
  }
  ojson result{{"success", true}, {"file_type", "text"}};
  std::string text;
  // UTF-8 is tested first because its rules are strict, while GBK would accept many UTF-8 byte
  // sequences and turn them into wrong characters. The encoding key is set only when the fallback
  // was used.
  if (is_valid_utf8(bytes)) {
    text = std::move(bytes);
  } else {
    try {
      text = analyzer_gbk_to_utf8(bytes);
      result["encoding"] = "gbk";
    } catch (const std::exception& e) {
      file_analyzer_log()->warn("无法读取文件（编码回退失败）: {}", e.what());
      return analyzer_failure("无法读取文件: " + analyzer_describe(e));
    }
  }
  // Counts line ends plus one: "a\nb" has 2 lines, "a\nb\n" has 3, and an empty file has 1.
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  // The statistics must be taken before text is moved into the result. size_bytes comes from the
  // disk because text converted from GBK has a different length. If that query throws, the
  // exception leaves this function and analyze_uploaded_file reports it.
  result["stats"] = ojson{{"lines", lines},
                          {"words", analyzer_count_words(text)},
                          {"characters", utf8_length(text)},
                          {"size_bytes", fs::file_size(path)}};
  result["content"] = std::move(text);
  return result;
}

// Read and extraction errors pass to the caller as exceptions; analyze_pdf_file is the wrapper
// that turns them into a failure object.
PdfText extract_pdf_text(const fs::path& path) { return pdf_text_module().extract(analyzer_read_bytes(path)); }

ojson analyze_pdf_file(const fs::path& path) {
  try {
    PdfText pdf = extract_pdf_text(path);
    // Counted first, because the text is moved out of pdf while the result is being built.
    const size_t characters = utf8_length(pdf.text);
    return ojson{{"success", true},
                 {"file_type", "pdf"},
                 {"content", std::move(pdf.text)},
                 {"stats", ojson{{"pages", pdf.pages}, {"characters", characters}, {"size_bytes", pdf.size_bytes}}}};
  } catch (const std::exception& e) {
    return analyzer_failure("读取 PDF 失败: " + analyzer_describe(e));
  }
}

ojson analyze_excel_file(const fs::path& path) {
  (void)path;
  // The file is not opened; the answer is always a failure that advises saving as CSV, an
  // extension analyze_uploaded_file accepts through analyzer_guess_is_text.
  file_analyzer_log()->warn("未安装 Excel 读取库，无法分析电子表格");
  return analyzer_failure("未安装 Excel 读取库：本系统没有内置电子表格读取功能，请将表格另存为 CSV 后再上传");
}

ojson analyze_json_file(const fs::path& path) {
  try {
    const std::string bytes = analyzer_read_bytes(path);
    ojson data = parse_ordered_json_or_throw(bytes);
    // The outline comes before the full data, so the report, which cuts the content at 2000
    // characters, shows the structure first. This must be built before data is moved into the
    // result.
    std::string content = "JSON 文件结构:\n\n" + analyzer_outline(data, 0) + "\n\n完整内容:\n" + dump_pretty(data);
    return ojson{{"success", true},
                 {"file_type", "json"},
                 {"content", std::move(content)},
                 {"data", std::move(data)},
                 {"stats", ojson{{"size_bytes", bytes.size()}}}};
  } catch (const std::exception& e) {
    file_analyzer_log()->warn("读取 JSON 失败: {}", e.what());
    return analyzer_failure("读取 JSON 失败: " + analyzer_describe(e));
  }
}

std::string analyze_uploaded_file(const fs::path& path) {
  try {
    std::error_code ec;
    // With the error code form a failed check does not throw; it gives false and is reported as a
    // missing file.
    if (!fs::exists(path, ec)) return "❌ 文件不存在: " + path.string();
    static const char* const kTextTypes[] = {".txt", ".md",  ".py",  ".js",  ".ts",   ".jsx", ".tsx", ".java", ".cpp",
                                             ".c",   ".h",   ".css", ".html", ".xml", ".yaml", ".yml", ".sh",  ".bash"};
    const std::string ext = analyzer_extension(path);
    ojson result;
    if (std::find(std::begin(kTextTypes), std::end(kTextTypes), ext) != std::end(kTextTypes)) {
      result = analyze_text_file(path);
    } else if (ext == ".pdf") {
      result = analyze_pdf_file(path);
    } else if (ext == ".xlsx" || ext == ".xls" || ext == ".xlsm") {
      result = analyze_excel_file(path);
    } else if (ext == ".json") {
      result = analyze_json_file(path);
    } else if (analyzer_guess_is_text(ext)) {
      result = analyze_text_file(path);
    } else {
      return "❌ 不支持的文件类型: " + ext;
    }
    // A missing success key counts as failure.
    if (!result.value("success", false)) return "❌ " + result.value("error", std::string());

    std::string report = "✅ 文件分析完成: " + path.filename().string() + "\n\n📊 文件类型: " +
                         result.value("file_type", std::string()) + "\n";
    const ojson stats = result.value("stats", ojson::object());
    if (!stats.empty()) {
      report += "📈 统计信息:\n";
      // The statistics differ by file type, so they are listed generically, in the order the
      // analyzer inserted them. The encoding and data keys are not shown in the report.
      for (auto it = stats.begin(); it != stats.end(); ++it) report += "   - " + it.key() + ": " + json_text(it.value()) + "\n";
    }
    const std::string content = result.value("content", std::string());
    report += "\n📄 文件内容:\n\n";
    report += utf8_prefix(content, kReportContentChars);
    const size_t length = utf8_length(content);
    // The notice gives the full length: a text of 5000 characters shows its first 2000 and then
    // the number 5000.
    if (length > kReportContentChars) {
      report += "\n\n... (内容过长,已截断。完整内容共 " + std::to_string(length) + " 字符)";
    }
    return report;
  } catch (const std::exception& e) {
    return "❌ 分析文件失败: " + analyzer_describe(e);
  }
}

}  // namespace quorvanel
