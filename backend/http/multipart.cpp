#include "backend/http/multipart.h"

#include <cctype>

#include "backend/http/response.h"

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
  if (boundary.empty()) throw HttpError(400, kBadBody);
  const std::string delim = "--" + std::string(boundary);
  Form form;
  // The first delimiter may open the body or follow a preamble line.
  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) throw HttpError(400, kBadBody);
    pos += 2 + delim.size();
  }
  const std::string next_delim = "\r\n" + delim;
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Rest of the delimiter line (transport padding allowed).
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) throw HttpError(400, kBadBody);
    pos = eol + 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    Headers headers;
    if (body.substr(pos, 2) == "\r\n") {
      head_end = pos;  // a part without headers
      pos = head_end + 2;
    } else {
      if (head_end == std::string_view::npos) throw HttpError(400, kBadBody);
      std::string_view head = body.substr(pos, head_end - pos);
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
      pos = head_end + 4;
    }
    size_t end = body.find(next_delim, pos);
    if (end == std::string_view::npos) throw HttpError(400, kBadBody);
    std::string data(body.substr(pos, end - pos));
    pos = end + next_delim.size();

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
    if (filename) {
      UploadedFile f;
      f.field_name = *name;
      f.filename = *filename;
      f.content_type = headers.get("content-type", "application/octet-stream");
      f.data = std::move(data);
      f.headers = std::move(headers);
      form.files.push_back(std::move(f));
    } else {
      form.fields.push_back({*name, std::move(data)});
    }
  }
}

Form parse_form(const Request& req) {
  std::string ct = req.headers.get("content-type");
  std::string type = media_type(ct);
  if (type == "multipart/form-data") {
    auto boundary = param(header_params(ct), "boundary");
    if (!boundary) throw HttpError(400, kBadBody);
    return parse_multipart(req.body, *boundary);
  }
  if (type == "application/x-www-form-urlencoded") {
    Form form;
    for (auto& [k, v] : parse_query_string(req.body)) form.fields.push_back({k, v});
    return form;
  }
  throw HttpError(415, "Unsupported form content type");
}

}  // namespace quorvanel::http
