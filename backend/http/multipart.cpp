#include "backend/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "backend/http/detail/spool_writer.h"
#include "backend/http/response.h"
#include "backend/utils/fs_util.h"

namespace quorvanel::http {
namespace {

constexpr const char* kBadBody = "There was an error parsing the body";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.txt"`.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    size_t eq = value.find('=', pos);
    size_t semi = value.find(';', pos);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      pos = semi;
      continue;
    }
    std::string name(trim(value.substr(pos, eq - pos)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = eq + 1;
    std::string val;
    if (v < value.size() && value[v] == '"') {
      ++v;
      while (v < value.size() && value[v] != '"') {
        if (value[v] == '\\' && v + 1 < value.size()) ++v;
        val.push_back(value[v++]);
      }
      semi = value.find(';', v);
    } else {
      semi = value.find(';', v);
      val = std::string(trim(value.substr(v, semi == std::string_view::npos ? std::string_view::npos : semi - v)));
    }
    out.emplace_back(std::move(name), std::move(val));
    pos = semi;
  }
  return out;
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& ps,
                                 std::string_view name) {
  for (const auto& [k, v] : ps)
    if (k == name) return v;
  return std::nullopt;
}

std::string media_type(std::string_view content_type) {
  std::string out(trim(content_type.substr(0, content_type.find(';'))));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The part headers of one multipart part: "Name: value" lines (a line without a colon is a
// malformed body).
Headers multipart_part_headers(std::string_view head) {
  Headers headers;
  size_t hp = 0;
  while (hp < head.size()) {
    size_t le = head.find("\r\n", hp);
    std::string_view line = head.substr(hp, le == std::string_view::npos ? std::string_view::npos : le - hp);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw HttpError(400, kBadBody);
    headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    if (le == std::string_view::npos) break;
    hp = le + 2;
  }
  return headers;
}

// What a part is by its Content-Disposition: a field, or a file when it names a filename
// (RFC 5987 `filename*` preferred). A part without a disposition or a name is malformed.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  Headers headers;
};

MultipartPart describe_multipart_part(Headers headers) {
  auto disposition = headers.find("content-disposition");
  if (!disposition) throw HttpError(400, kBadBody);
  auto ps = header_params(*disposition);
  auto name = param(ps, "name");
  if (!name) throw HttpError(400, kBadBody);
  auto filename = param(ps, "filename");
  if (auto ext = param(ps, "filename*")) {
    // RFC 5987: charset'lang'percent-encoded
    size_t q = ext->find('\'');
    size_t q2 = q == std::string::npos ? q : ext->find('\'', q + 1);
    if (q2 != std::string::npos) filename = url_decode(ext->substr(q2 + 1));
  }
  return {std::move(*name), std::move(filename), std::move(headers)};
}

// The bytes of a multipart body as the parser reads them: a window over the bytes not yet
// taken, refilled from the source one block at a time. It holds at most what a search asks
// for (a part's header lines within their limit) plus one block.
class MultipartInput {
 public:
  using Source = std::function<size_t(char* out, size_t n)>;  // 0 at the end of the body

  MultipartInput(Source source, size_t block_bytes) : source_(std::move(source)), block_(block_bytes) {}

  std::string_view view() const { return std::string_view(buf_).substr(at_); }
  void consume(size_t n) { at_ += n; }

  // Reads one more block behind the unread bytes; false at the end of the body.
  bool more() {
    if (ended_) return false;
    buf_.erase(0, at_);
    at_ = 0;
    size_t had = buf_.size();
    buf_.resize(had + block_);
    size_t got = source_(buf_.data() + had, block_);
    buf_.resize(had + got);
    ended_ = got == 0;
    return !ended_;
  }

  // True when `prefix` opens the unread bytes (read as far as needed to tell).
  bool starts_with(std::string_view prefix) {
    while (view().size() < prefix.size())
      if (!more()) return false;
    return view().starts_with(prefix);
  }

  // Where `pattern` starts in the unread bytes, reading on while less than `limit` bytes come
  // before it; npos when the body ends or the limit is reached first.
  size_t find(std::string_view pattern, size_t limit) {
    size_t from = 0;
    for (;;) {
      std::string_view v = view();
      size_t at = v.find(pattern, from);
      if (at != std::string_view::npos) return at <= limit ? at : std::string_view::npos;
      if (v.size() >= limit) return std::string_view::npos;
      from = v.size() >= pattern.size() ? v.size() - pattern.size() + 1 : 0;
      if (!more()) return std::string_view::npos;
    }
  }

  // Hands the bytes before `pattern` to `sink` as they come and takes the pattern; false when
  // the body ends first. Only the last pattern.size() - 1 bytes are held back between reads,
  // as they may be the start of the pattern.
  template <class Sink>
  bool pass_until(std::string_view pattern, Sink&& sink) {
    for (;;) {
      std::string_view v = view();
      size_t at = v.find(pattern);
      if (at != std::string_view::npos) {
        sink(v.substr(0, at));
        consume(at + pattern.size());
        return true;
      }
      if (v.size() >= pattern.size()) {
        size_t safe = v.size() - pattern.size() + 1;
        sink(v.substr(0, safe));
        consume(safe);
      }
      if (!more()) return false;
    }
  }

 private:
  Source source_;
  size_t block_;
  std::string buf_;
  size_t at_ = 0;
  bool ended_ = false;
};

// A body file read in blocks (throws std::system_error when it cannot be read).
class MultipartFileSource {
 public:
  explicit MultipartFileSource(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  ~MultipartFileSource() { ::close(fd_); }
  MultipartFileSource(const MultipartFileSource&) = delete;
  MultipartFileSource& operator=(const MultipartFileSource&) = delete;

  size_t read(char* out, size_t n) {
    for (;;) {
      ssize_t got = ::read(fd_, out, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read " + path_.string());
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The form the parts make: fields in memory (within the limit), files in memory or, with a
// spool folder, each in a spool file of its own.
class FormCollector {
 public:
  FormCollector(const MultipartLimits& limits, std::optional<std::filesystem::path> spool_dir)
      : limits_(limits), spool_dir_(std::move(spool_dir)) {}

  void begin(MultipartPart part) {
    if (++parts_ > limits_.max_parts) throw HttpError(413);
    part_ = std::move(part);
    text_.clear();
    if (part_.filename && spool_dir_) guard_disk([&] { writer_ = std::make_unique<detail::SpoolWriter>(*spool_dir_); });
  }

  void data(std::string_view bytes) {
    if (bytes.empty()) return;
    if (writer_) return guard_disk([&] { writer_->write(bytes); });
    if (!part_.filename) {
      if (bytes.size() > limits_.max_field_bytes - field_bytes_) throw HttpError(413);
      field_bytes_ += bytes.size();
    }
    text_.append(bytes);
  }

  void end() {
    if (!part_.filename) {
      form_.fields.push_back({std::move(part_.name), std::move(text_)});
      return;
    }
    UploadedFile f;
    f.field_name = std::move(part_.name);
    f.filename = std::move(*part_.filename);
    f.content_type = part_.headers.get("content-type", "application/octet-stream");
    f.headers = std::move(part_.headers);
    if (writer_) {
      guard_disk([&] { f.spooled = writer_->finish(); });
      writer_.reset();
      f.size = f.spooled->size();
    } else {
      f.size = text_.size();
      f.data = std::move(text_);
    }
    form_.files.push_back(std::move(f));
  }

  Form take() { return std::move(form_); }

 private:
  // A full disk is answered 507; another failure stays what it is (a 500).
  template <class Step>
  static void guard_disk(Step&& step) {
    try {
      step();
    } catch (const std::system_error& e) {
      if (detail::is_disk_full(e)) throw HttpError(507, "Insufficient Storage");
      throw;
    }
  }

  const MultipartLimits& limits_;
  std::optional<std::filesystem::path> spool_dir_;
  Form form_;
  MultipartPart part_;
  std::string text_;
  std::unique_ptr<detail::SpoolWriter> writer_;
  size_t field_bytes_ = 0;
  size_t parts_ = 0;
};

// The one multipart parser of both kinds of body. The first delimiter opens the body or
// follows a preamble line; each delimiter line may carry transport padding; a part's data
// ends at CRLF "--" boundary; the closing delimiter ends the body (an epilogue is ignored).
void read_multipart(MultipartInput& in, std::string_view boundary, const MultipartLimits& limits,
                    FormCollector& form) {
  if (boundary.empty()) throw HttpError(400, kBadBody);
  const std::string delim = "--" + std::string(boundary);
  const std::string next_delim = "\r\n" + delim;
  if (in.starts_with(delim)) {
    in.consume(delim.size());
  } else if (!in.pass_until(next_delim, [](std::string_view) {})) {
    throw HttpError(400, kBadBody);
  }
  for (;;) {
    if (in.starts_with("--")) return;  // closing delimiter
    // Rest of the delimiter line (transport padding allowed).
    size_t eol = in.find("\r\n", limits.max_part_head_bytes);
    if (eol == std::string_view::npos) throw HttpError(400, kBadBody);
    in.consume(eol + 2);
    Headers headers;
    if (in.starts_with("\r\n")) {
      in.consume(2);  // a part without headers
    } else {
      size_t head_end = in.find("\r\n\r\n", limits.max_part_head_bytes);
      if (head_end == std::string_view::npos) throw HttpError(400, kBadBody);
      headers = multipart_part_headers(in.view().substr(0, head_end));
      in.consume(head_end + 4);
    }
    form.begin(describe_multipart_part(std::move(headers)));
    if (!in.pass_until(next_delim, [&form](std::string_view bytes) { form.data(bytes); }))
      throw HttpError(400, kBadBody);
    form.end();
  }
}

}  // namespace

std::optional<std::string> Form::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::vector<std::string> Form::field_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (f.name == name) out.push_back(f.value);
  return out;
}

const UploadedFile* Form::file(std::string_view name) const {
  for (const auto& f : files)
    if (f.field_name == name) return &f;
  return nullptr;
}

std::vector<const UploadedFile*> Form::file_all(std::string_view name) const {
  std::vector<const UploadedFile*> out;
  for (const auto& f : files)
    if (f.field_name == name) out.push_back(&f);
  return out;
}

Form parse_multipart(std::string_view body, std::string_view boundary) {
  // A body in memory is parsed as it always was: no bound beyond the body's own size.
  MultipartLimits unbounded{.block_bytes = 64 * 1024,
                            .max_part_head_bytes = SIZE_MAX,
                            .max_field_bytes = SIZE_MAX,
                            .max_parts = SIZE_MAX};
  MultipartInput in([&body](char* out, size_t n) {
    size_t take = std::min(n, body.size());
    std::memcpy(out, body.data(), take);
    body.remove_prefix(take);
    return take;
  }, unbounded.block_bytes);
  FormCollector form(unbounded, std::nullopt);
  read_multipart(in, boundary, unbounded, form);
  return form.take();
}

Form parse_multipart_file(const std::filesystem::path& body, std::string_view boundary,
                          const std::filesystem::path& spool_dir, const MultipartLimits& limits) {
  if (limits.block_bytes == 0) throw std::invalid_argument("parse_multipart_file: block_bytes is 0");
  MultipartFileSource source(body);
  MultipartInput in([&source](char* out, size_t n) { return source.read(out, n); }, limits.block_bytes);
  FormCollector form(limits, spool_dir);
  read_multipart(in, boundary, limits, form);
  return form.take();
}

Form parse_form(const Request& req) {
  std::string ct = req.headers.get("content-type");
  std::string type = media_type(ct);
  const SpooledFile* spooled = req.body_file();
  if (type == "multipart/form-data") {
    auto boundary = param(header_params(ct), "boundary");
    if (!boundary) throw HttpError(400, kBadBody);
    if (spooled) return parse_multipart_file(spooled->path(), *boundary, spooled->path().parent_path());
    return parse_multipart(req.body, *boundary);
  }
  if (type == "application/x-www-form-urlencoded") {
    Form form;
    std::string from_file;
    if (spooled) {
      // Every byte of it is a field: the fields' bound is the body's.
      bool more = false;
      int error = 0;
      std::optional<std::string> text = read_file_prefix(spooled->path(), MultipartLimits{}.max_field_bytes, &more, &error);
      if (!text) throw std::system_error(error, std::generic_category(), "read " + spooled->path().string());
      if (more) throw HttpError(413);
      from_file = std::move(*text);
    }
    for (auto& [k, v] : parse_query_string(spooled ? from_file : req.body)) form.fields.push_back({k, v});
    return form;
  }
  throw HttpError(415, "Unsupported form content type");
}

}  // namespace quorvanel::http
