/*
 * Puts the image cache service behind two routes: an upload that passes the form's file to save()
 * and returns the cache id and URL, and a read that turns such an id back into a file response
 * with protective headers.
 */
#include "backend/files/image_cache_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/multipart.h"
#include "backend/files/image_cache_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"

namespace quorvanel {

// The prefix test also matches a type with parameters, such as "image/svg+xml; charset=utf-8".
void set_inline_file_headers(http::Response& response, std::string_view content_type) {
  response.headers.set("X-Content-Type-Options", "nosniff");
  if (content_type.starts_with("image/svg+xml"))
    response.headers.set("Content-Security-Policy", std::string(SVG_CONTENT_SECURITY_POLICY));
}

http::Router image_cache_routes() {
  http::Router r;
  r.post("/api/image-cache/upload", [](http::Request& req) {
    http::Form form = http::parse_form(req);
    const http::UploadedFile* file = form.file("file");
    if (!file) {
      nlohmann::ordered_json fault = {
          {"type", "missing"}, {"loc", {"body", "file"}}, {"msg", "Field required"}, {"input", nullptr}};
      throw http::HttpError::with_ordered_json(422, nlohmann::ordered_json::array({fault}));
    }
    // save() picks the type by suffix and refuses a name without one, so an upload with no file
    // name is stored as a PNG.
    const std::string name = file->filename.empty() ? "image.png" : file->filename;
    nlohmann::ordered_json result = image_cache_service::save(file->data, name);
    // save() reports a refused suffix or size through the "error" key; without this check the
    // refusal would go out as a successful answer.
    if (result.contains("error")) throw InvalidInputError(text_field(result, "error"));
    return http::Response::ordered_json(result);
  }, {auth::RequireVideruTokenOrLocalOnly("operate")})
      .body_limit(image_cache_service::MAX_FILE_SIZE + UPLOAD_FORM_OVERHEAD);

  r.get("/api/image-cache/{cache_id}", [](http::Request& req) {
    const std::string cache_id = req.path_param("cache_id");
    auto path = image_cache_service::get_path(cache_id);
    if (!path) throw NotFoundError("图片不存在或已过期");
    // The type follows the id's suffix, not the image's bytes.
    const std::string type = image_cache_service::image_media_type(cache_id).value_or("image/png");
    http::Response res = http::Response::file(*path, type);
    set_inline_file_headers(res, type);
    return res;
  });
  return r;
}

}  // namespace quorvanel
