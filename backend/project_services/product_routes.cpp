/*
 * Serves the HTTP side of a project's product work: documents, requirements, files, prototype
 * metadata, chat windows, stages, generation of development requirements and busy status. Handlers
 * turn path, query and body into typed arguments, call a service or hook and wrap the JSON it
 * returns. Two error styles live side by side: faulty input is thrown and becomes an HTTP error,
 * while refusals such as an unknown project travel as an error field in an ordinary answer.
 * router() collects the groups registered by the add_ functions; create_status_routes() builds a
 * second, separate router.
 */
#include "backend/project_services/product_routes.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/agents/cli_task_manager.h"
#include "backend/files/document_registry_service.h"
#include "backend/files/untrusted_content.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/http/json_reader.h"
#include "backend/http/multipart.h"
#include "backend/http/query_reader.h"
#include "backend/http/response.h"
#include "backend/orchestration/conversion/runtime_profile.h"
#include "backend/product/design_context_service.h"
#include "backend/product/product_files.h"
#include "backend/product/product_stage_service.h"
#include "backend/product/prototype_reference_service.h"
#include "backend/project_services/dev_requirements_job.h"
#include "backend/project_services/product_service.h"
#include "backend/project_services/project_folders.h"
#include "backend/project_services/project_service_hooks.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"

namespace quorvanel::products {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger products_log{"products"};

// The most files one prototype metadata location lists.
constexpr size_t kPrototypeMetaFilesLimit = 10000;

http::Response products_json(const oj& value) { return http::Response::ordered_json(value); }

// Builds by hand the validation answer for input that the body and query readers do not cover: a
// list with one fault. loc names the place from the outside in, such as ["query", "strategy"], and
// input is left out when there is no value to show. It never returns, so code after a call may
// rely on the tested condition.
[[noreturn]] void products_reject(const char* type, oj loc, const std::string& msg, const oj& input) {
  oj fault = {{"type", type}, {"loc", std::move(loc)}, {"msg", msg}};
  if (!input.is_null()) fault["input"] = input;
  throw http::HttpError::with_ordered_json(422, oj::array({fault}));
}

// A window id from the path: one plain file name, else 400 before any file is touched.
// The longest window id taken (the store makes "win_" and 12 digits): the id names files.
constexpr size_t kMaxWindowIdBytes = 128;

std::string window_param(http::Request& req) {
  std::string id = req.path_param("window_id");
  // The length is tested first, and its message leaves the id out so that an overlong value is not
  // sent back. An id of "win_" and 12 digits has 16 bytes, far below the limit.
  if (id.size() > kMaxWindowIdBytes) throw InvalidInputError("无效窗口 ID: 过长");
  if (!is_plain_file_name(id)) throw InvalidInputError("无效窗口 ID: " + id);
  return id;
}

// ---- bodies ----

struct ChatBody {
  std::string message;
  void read(http::JsonReader& r) { r.required("message", message); }
};

// Shared by documents and requirements. Metadata that was not sent stays unset and later reaches
// the service as a null pointer; a list or a text in its place is a fault.
void read_metadata(http::JsonReader& r, std::optional<oj>& metadata) {
  r.optional("metadata", metadata);
  if (metadata && !metadata->is_object()) r.invalid("metadata", "dict_type", "Input should be a valid dictionary");
}

struct DocumentBody {
  std::string doc_type, title, content;
  std::optional<oj> metadata;
  void read(http::JsonReader& r) {
    r.required("doc_type", doc_type);
    r.required("title", title);
    r.required("content", content);
    read_metadata(r, metadata);
  }
};

struct RequirementBody {
  std::string title, description;
  int64_t reach = 0;
  // Kept as raw JSON and not as double, so that rice_number can still tell whether 3 or 3.0 was
  // sent.
  oj impact, confidence, effort;
  std::optional<oj> metadata;
  void read(http::JsonReader& r) {
    r.required("title", title);
    r.required("description", description);
    r.required("reach", reach);
    r.required("impact", impact);
    r.required("confidence", confidence);
    r.required("effort", effort);
    // A raw JSON member accepts every type, so the number test has to be made by hand. The text
    // "3" and the value true are both faults.
    for (auto [key, value] : {std::pair{"impact", &impact}, {"confidence", &confidence}, {"effort", &effort}})
      if (!value->is_number()) r.invalid(key, "float_type", "Input should be a valid number");
    read_metadata(r, metadata);
  }
};

// Keeps the kind of number the client sent: 3 goes on as an integer and 0.8 as a double. The value
// must already be known to be a number, which RequirementBody::read sees to.
product_ops::Number rice_number(const oj& value) {
  if (value.is_number_integer()) return product_ops::Number(value.get<int64_t>());
  return product_ops::Number(value.get<double>());
}

// The runtime profile of the generation route: every field of the record, absent ones empty,
// unknown ones dropped.
struct RuntimeProfileBody {
  std::vector<std::string> platforms, runtimes, capabilities, chips, devices;
  // Starts as an empty object, not as null, so that the type test in read() passes when the field
  // is left out.
  oj languages = oj::object();
  // Unset and {} are different here: record() writes null for the first and an empty object for
  // the second.
  std::optional<oj> hardware;
  std::string chip_detail, device_detail;
  void read(http::JsonReader& r) {
    r.optional("platforms", platforms);
    r.optional("languages", languages);
    r.optional("runtimes", runtimes);
    r.optional("capabilities", capabilities);
    r.optional("hardware", hardware);
    r.optional("chips", chips);
    r.optional("chip_detail", chip_detail);
    r.optional("devices", devices);
    r.optional("device_detail", device_detail);
    if (!languages.is_object()) r.invalid("languages", "dict_type", "Input should be a valid dictionary");
    if (hardware) {
      // One wrong value spoils the whole object: {"a": true, "b": 1} is refused because the JSON
      // number 1 is not a boolean. An empty object passes.
      bool fits = hardware->is_object();
      if (fits)
        for (const auto& [key, value] : hardware->items()) fits = fits && value.is_boolean();
      if (!fits) r.invalid("hardware", "dict_type", "Input should be a valid dictionary of booleans");
    }
  }
  // Writes the same nine keys whatever was sent, so the reader of the record need not test for
  // missing ones. A new field has to be added to the members, to read() and here.
  oj record() const {
    return {{"platforms", platforms}, {"languages", languages},   {"runtimes", runtimes},
            {"capabilities", capabilities}, {"hardware", hardware ? *hardware : oj()},
            {"chips", chips},           {"chip_detail", chip_detail}, {"devices", devices},
            {"device_detail", device_detail}};
  }
};

// An export that says nothing about force is made with force on; a client must send false to
// switch it off.
struct ExportBody {
  std::string path;
  bool force = true;
  void read(http::JsonReader& r) {
    r.required("path", path);
    r.optional("force", force);
  }
};

// Nothing is required, so the route also accepts an empty body and then works with these defaults.
struct DesignContextBody {
  std::string page_type, user_style_override, prototype_engine = "default", design_scope = "current_prototype",
                                                source_path;
  void read(http::JsonReader& r) {
    r.optional("page_type", page_type);
    r.optional("user_style_override", user_style_override);
    r.optional("prototype_engine", prototype_engine);
    r.optional("design_scope", design_scope);
    r.optional("source_path", source_path);
  }
};

struct RenameBody {
  std::string title;
  void read(http::JsonReader& r) { r.required("title", title); }
};

struct CurrentStageBody {
  // Taken as raw JSON without a type test. The value goes to update_current_stage as it was sent,
  // and accepting or refusing it is left to that service.
  oj stage_id;
  void read(http::JsonReader& r) { r.required("stage_id", stage_id); }
};

struct CompleteStageBody {
  // A body without outputs and one with an empty list reach complete_stage as different values:
  // unset and an empty vector.
  std::optional<std::vector<std::string>> outputs;
  void read(http::JsonReader& r) { r.optional("outputs", outputs); }
};

// ---- prototype metadata ----

struct PrototypeMetaLocation {
  // The flag below decides how this path is used. A folder stands for the files inside it but not
  // for itself; a plain file stands for itself alone.
  fs::path path;
  bool folder;
};

// The one list of places behind the metadata listing, the membership test and the deletion of
// everything. A place added here is therefore shown and can be deleted as well, and the array size
// has to grow with it.
std::array<PrototypeMetaLocation, 3> prototype_meta_locations(const fs::path& project_dir) {
  // Each place checked now (a link on the way out of the project is refused), for this one use.
  return {{{product_data::product_dir(project_dir).child("prototype-reference").resolved(), true},
           {design_contexts_dir(project_dir).resolved(), true},
           {latest_design_context_file(project_dir).resolved(), false}}};
}

// Works on the text of the paths and does not touch the disk, so no link is followed. Both must be
// of the same form: /p and /p/a/b.md give "a/b.md", whereas an absolute and a relative path give
// an empty text.
std::string project_relative(const fs::path& project_dir, const fs::path& file) {
  return file.lexically_relative(project_dir).generic_string();
}

// Uses the stat data the caller already has, so size and time come from the same look at the file
// that showed it to be a regular one.
oj prototype_meta_entry(const fs::path& project_dir, const fs::path& file, const struct stat& st) {
  const std::string name = file.filename().string();
  std::string ext = file.extension().string();
  // The dot is dropped and the case folded: "page.JSON" gives "json", and a name without an
  // extension, such as "README", gives "unknown".
  ext = ext.empty() ? "unknown" : to_lower(ext.substr(1));
  // Adds the nanoseconds to the seconds and cuts the sum to the resolution of SystemTime, so a
  // fraction of a second survives as far as the clock type can hold it.
  const SystemTime mtime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {{"name", name},
          {"path", project_relative(project_dir, file)},
          {"size", static_cast<int64_t>(st.st_size)},
          {"type", ext},
          {"generated_at", local_isoformat(mtime)},
          {"metadata", true}};
}

// The files of the three locations, newest first within each; links are not followed.
oj list_prototype_metadata(const fs::path& project_dir) {
  oj out = oj::array();
  for (const PrototypeMetaLocation& location : prototype_meta_locations(project_dir)) {
    std::vector<std::pair<int64_t, oj>> found;
    // Collects one candidate together with its sort key. Names with a leading dot are dropped, and
    // so is what is not a regular file. lstat reports a link as a link, so links fall out here as
    // well. A file that vanished since the walk saw it fails lstat and is skipped.
    auto take = [&](const fs::path& file) {
      if (file.filename().string().starts_with(".")) return;
      struct stat st{};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      // The key is the change time in whole nanoseconds: 1700000000 s and 5 ns become
      // 1700000000000000005, which fits into 64 signed bits. Files written within the same second
      // are thus still put in order.
      found.emplace_back(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                         prototype_meta_entry(project_dir, file, st));
    };
    std::error_code ec;
    // The single file goes straight to take, so a missing one simply adds nothing.
    if (!location.folder) {
      take(location.path);
    } else if (fs::is_directory(fs::symlink_status(location.path, ec))) {
      // By default this iterator does not enter folders reached through links. The error code form
      // ends the walk on a failure instead of throwing, and what was found until then is kept.
      fs::recursive_directory_iterator it(location.path, fs::directory_options::skip_permission_denied, ec), end;
      // The limit counts files taken, not entries passed, and applies to each location by itself.
      // With two folders and one file, the answer holds at most 10000 + 10000 + 1 = 20001 entries.
      for (; !ec && it != end && found.size() < kPrototypeMetaFilesLimit; it.increment(ec)) take(it->path());
    }
    // Sorts inside one location; the groups are then appended in the order of the locations and
    // not merged. Files with equal times keep the order of the walk.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [when, entry] : found) out.push_back(std::move(entry));
  }
  return out;
}

// Whether a project-relative name lies inside one of the three locations (resolved).
bool inside_prototype_metadata(const fs::path& project_dir, const std::string& name) {
  // An empty name would stand for the project folder itself, and a NUL byte would cut the path
  // short once it reaches the system calls.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  // The name is resolved before it is compared, so ".." parts and links count by where they lead.
  // An absolute name replaces the project folder in the join, and the test below then judges it by
  // its own place.
  const fs::path target = resolved_folder(project_dir / fs::path(name));
  for (const PrototypeMetaLocation& location : prototype_meta_locations(project_dir)) {
    const fs::path place = resolved_folder(location.path);
    // For a folder location the folder itself does not match: with the place /p/m, the name
    // "m/a.md" is accepted and "m" is not. A file location must match exactly.
    if (location.folder ? (target != place && folder_is_within(target, place)) : target == place) return true;
  }
  return false;
}

// Empties the three locations in two passes: the first checks them, the second removes. An unknown
// project and a path outside the project are answered as {success: false}, while a removal that
// fails throws.
oj delete_all_prototype_metadata(const std::string& project_id) {
  std::optional<fs::path> dir = product_service::project_folder(project_id);
  if (!dir) return {{"success", false}, {"error", product_service::PROJECT_UNKNOWN}};
  const auto locations = prototype_meta_locations(*dir);
  // Every location is checked before the first one is removed, so a refusal leaves all of them in
  // place.
  for (const PrototypeMetaLocation& location : locations)
    if (!folder_is_within(location.path, *dir)) return {{"success", false}, {"error", "路径不合法"}};
  for (const PrototypeMetaLocation& location : locations) {
    std::error_code ec;
    // Looks at the entry itself and not at what a link points to. A location that does not exist
    // is skipped, so a repeated request succeeds as well.
    const fs::file_status st = fs::symlink_status(location.path, ec);
    if (ec || !fs::exists(st)) continue;
    // These forms throw on failure, so success is not reported after a failed removal; locations
    // handled before it are already gone by then.
    if (fs::is_directory(st)) fs::remove_all(location.path);
    else fs::remove(location.path);
  }
  return {{"success", true}};
}

oj delete_prototype_metadata(const std::string& project_id, const std::string& name) {
  // These two names are reserved for deleting everything and are tested before the name is treated
  // as a path.
  if (name == "all" || name == "__all__") return delete_all_prototype_metadata(project_id);
  std::optional<fs::path> dir = product_service::project_folder(project_id);
  if (!dir) return {{"success", false}, {"error", product_service::PROJECT_UNKNOWN}};
  if (!inside_prototype_metadata(*dir, name)) return {{"success", false}, {"error", "路径不合法"}};
  // The name is relative to the project folder, as the metadata listing gives it, hence the type
  // "project". The check above has to come first, because it narrows the deletion to the metadata
  // places.
  return product_service::delete_file(project_id, "project", name);
}

// ---- files ----

std::string channel_param(http::Request& req) { return req.query_param("channel").value_or("product"); }

oj upload_file(http::Request& req, const std::string& channel) {
  const http::Form form = http::parse_form(req);
  const http::UploadedFile* file = form.file("file");
  // products_reject does not return, so the pointer can be used below without another test. No
  // input is passed, as there is no value to show for a missing part.
  if (!file) products_reject("missing", oj::array({"body", "file"}), "Field required", nullptr);
  return attachment_service::upload(req.path_param("project_id"), file->data, file->filename, channel);
}

// Starts from the attachments of the channel and, for the product channel, adds generated files
// and prototype metadata. Trouble with the project record or the rescan is logged, and the
// attachments are still answered.
oj list_files(const std::string& project_id, const std::string& channel) {
  oj answer = attachment_service::list_files(project_id, channel);
  // Other channels and failed listings go back unchanged, without the two extra keys. For a
  // successful product listing both keys are present, as empty lists if the folder is not found.
  if (channel != "product" || !answer.value("success", false)) return answer;
  std::optional<fs::path> dir;
  try {
    dir = product_service::project_folder(project_id);
  } catch (const std::exception& e) {
    products_log()->warn("项目登记读取失败: {}", e.what());
  }
  oj generated = oj::array();
  oj metadata = oj::array();
  if (dir) {
    // The rescan comes before the generated files are listed. It has its own handler so that its
    // failure does not stop the two listings after it.
    try {
      document_registry_service().scan(*dir, project_id);
    } catch (const std::exception& e) {
      products_log()->warn("文档重新扫描失败: project={}, error={}", project_id, e.what());
    }
    generated = product_files::list_generated_files(*dir, project_id);
    metadata = list_prototype_metadata(*dir);
  }
  answer["generated"] = generated;
  answer["prototype_metadata"] = metadata;
  return answer;
}

// Turns the record from download_info into a file response. A record with an error goes out as
// ordinary JSON. PDF is the one type shown in the browser; everything else is sent as a download
// of unspecified bytes, so the browser saves it and does not render it.
http::Response download_answer(const oj& info) {
  if (info.contains("error")) return products_json(info);
  const fs::path path = info.value("file_path", std::string());
  const std::string encoded = info.value("encoded_filename", std::string());
  std::string ext = info.value("file_ext", std::string());
  // The extension may come with a dot, without one, or not at all. An empty one is taken from the
  // file name, and a leading dot is cut, so ".pdf" and "pdf" meet in the test below.
  if (ext.empty()) ext = to_lower(attachment_service::file_suffix(path.filename().string()));
  if (ext.starts_with(".")) ext = ext.substr(1);
  if (ext == "pdf") {
    http::Response res = http::Response::file(path, "application/pdf");
    // The filename* form carries a name in UTF-8, and it requires the value to be percent-encoded
    // already, as encoded_filename has to be. A raw name must not be put here.
    res.headers.set("Content-Disposition", "inline; filename*=UTF-8''" + encoded);
    // The PDF is opened in place under this server's origin, so the response is marked as content
    // from outside; the download branch below needs no such mark because nothing is shown.
    mark_untrusted_content(res, "application/pdf");
    return res;
  }
  http::Response res = http::Response::file(path, "application/octet-stream");
  res.headers.set("Content-Disposition", "attachment; filename*=UTF-8''" + encoded);
  return res;
}

oj download_info(const std::string& project_id, const std::string& type, const std::string& name,
                 const std::vector<std::string>& channels) {
  if (type == "project" || type == "generated") return product_service::get_download_file_info(project_id, type, name);
  oj info;
  // Channels are tried in the order given and the first hit wins, so with product and assistant a
  // name found in both gives the product's file. If none has it, the error of the last one is
  // answered. At least one channel must be passed, or the record stays null.
  for (const std::string& channel : channels) {
    info = attachment_service::get_download_info(project_id, name, channel);
    if (!info.contains("error")) break;
  }
  return info;
}

// Generated files and prototype metadata have their own stores, for which the channel plays no
// part. Every other type, "project" included, is deleted as an attachment of the channel, unlike
// in download_info, where "project" goes to the product service.
oj delete_project_file(const std::string& project_id, const std::string& type, const std::string& name,
                       const std::string& channel) {
  if (type == "generated") return product_service::delete_file(project_id, "generated", name);
  if (type == "prototype_metadata") return delete_prototype_metadata(project_id, name);
  return attachment_service::delete_file(project_id, name, channel);
}

// ---- windows and stages ----

const ProductWindowHooks& window_hooks() {
  const ProductWindowHooks& hooks = project_service_hooks().windows;
  // An unset list_windows is taken as the sign that the window hooks were not installed, and the
  // request ends here instead of calling an empty function.
  if (!hooks.list_windows) throw UnavailableError("聊天窗口服务不可用");
  return hooks;
}

// Runs `work` with the registered project's folder; {error: "项目不存在"} otherwise.
template <class Fn>
http::Response with_window_project(http::Request& req, Fn&& work) {
  // The callers test the window id and the body before they come here, so faults in those are
  // answered ahead of an unknown project. work runs before this returns, which is why the handlers
  // may capture their locals by reference.
  std::optional<fs::path> dir = product_service::project_folder(req.path_param("project_id"));
  if (!dir) return products_json({{"error", product_service::PROJECT_UNKNOWN}});
  return products_json(work(*dir));
}

// Called once for the product and once for the assistant. The handlers copy module into their
// capture, because they outlive this call and its reference parameters.
void add_window_routes(http::Router& r, const std::string& base, const std::string& module,
                       const std::vector<http::Guard>& operate) {
  r.get(base + "/windows", [module](http::Request& req) {
    return with_window_project(req, [&](const fs::path& dir) { return window_hooks().list_windows(dir, module); });
  });
  r.post(base + "/windows", [module](http::Request& req) {
    // A window may be created without a title; the hook then receives an empty text.
    const std::string title = req.query_param("title").value_or("");
    return with_window_project(req, [&](const fs::path& dir) { return window_hooks().create_window(dir, module, title); });
  }, operate);
  r.del(base + "/windows/{window_id}", [module](http::Request& req) {
    const std::string window_id = window_param(req);
    return with_window_project(req, [&](const fs::path& dir) {
      // This hook takes the project id as well as the folder, unlike the other window hooks used
      // here.
      return oj{{"success", window_hooks().delete_window(dir, req.path_param("project_id"), module, window_id)}};
    });
  }, operate);
  r.patch(base + "/windows/{window_id}", [module](http::Request& req) {
    const std::string window_id = window_param(req);
    const auto body = req.json_as<RenameBody>();
    return with_window_project(req, [&](const fs::path& dir) {
      return oj{{"success", window_hooks().rename_window(dir, module, window_id, body.title)}};
    });
  }, operate);
  r.get(base + "/windows/{window_id}/conversations", [module](http::Request& req) {
    const std::string window_id = window_param(req);
    return with_window_project(req, [&](const fs::path& dir) {
      return oj{{"conversations", window_hooks().load_conversations(dir, module, window_id)}};
    });
  });
}

// Stages belong to a window of the product, so these routes exist under the product prefix alone.
// Every handler tests the window id first, and the changing ones answer with the stages as they
// are after the change.
void add_stage_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  r.get("/api/products/{project_id}/windows/{window_id}/stages", [](http::Request& req) {
    const std::string window_id = window_param(req);
    return with_window_project(req, [&](const fs::path& dir) {
      return oj{{"stages", product_stage_service().load_stages(dir, window_id)},
                {"stage_count", ProductStageService::STAGE_COUNT}};
    });
  });
  r.put("/api/products/{project_id}/windows/{window_id}/stages/current", [](http::Request& req) {
    const std::string window_id = window_param(req);
    const auto body = req.json_as<CurrentStageBody>();
    return with_window_project(req, [&](const fs::path& dir) {
      // The value is turned from the ordered JSON of the body into the plain kind before it goes
      // to the service.
      return oj{{"stages", product_stage_service().update_current_stage(dir, window_id, nlohmann::json(body.stage_id))}};
    });
  }, operate);
  r.post("/api/products/{project_id}/windows/{window_id}/stages/{stage_id}/complete", [](http::Request& req) {
    const std::string window_id = window_param(req);
    const std::string raw = req.path_param("stage_id");
    int64_t stage = 0;
    // Accepts an optional minus sign and digits, 12 characters at most. Such a number always fits
    // into 64 bits, so stoll below cannot overflow: the largest is 999999999999. A lone "-" has no
    // digit that could fail the test and is excluded separately. "+3" and "3.0" are refused, "007"
    // is read as 7, and the range of stages is not judged here.
    const bool whole = !raw.empty() && raw.size() <= 12 &&
                       std::all_of(raw.begin() + (raw[0] == '-' ? 1 : 0), raw.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       raw != "-";
    if (!whole)
      products_reject("int_parsing", oj::array({"path", "stage_id"}),
                      "Input should be a valid integer, unable to parse string as an integer", raw);
    stage = std::stoll(raw);
    CompleteStageBody body;
    // An empty body is allowed and leaves the outputs unset.
    if (!req.body.empty()) body = req.json_as<CompleteStageBody>();
    return with_window_project(req, [&](const fs::path& dir) {
      return oj{{"stages", product_stage_service().complete_stage(dir, window_id, nlohmann::json(stage), body.outputs)}};
    });
  }, operate);
  r.post("/api/products/{project_id}/windows/{window_id}/stages/reset", [](http::Request& req) {
    const std::string window_id = window_param(req);
    return with_window_project(req, [&](const fs::path& dir) {
      return oj{{"stages", product_stage_service().reset_stages(dir, window_id)}};
    });
  }, operate);
}

// ---- generation ----

std::string strategy_param(http::Request& req) {
  // A missing strategy counts as "auto". The spelling must match exactly, so "Merge" is answered
  // with a 422 that shows the value.
  const std::string strategy = req.query_param("strategy").value_or("auto");
  if (strategy != "auto" && strategy != "merge" && strategy != "overwrite")
    products_reject("enum", oj::array({"query", "strategy"}), "Input should be 'auto', 'merge' or 'overwrite'", strategy);
  return strategy;
}

http::Task<http::Response> generate_route(http::Request& req) {
  DevRequirementsRequest request;
  // Read first, so a bad strategy is refused before the body is parsed or a job is asked for.
  request.strategy = strategy_param(req);
  request.window_id = req.query_param("window_id");
  request.hint = req.query_param("hint");
  // Without a body the profile stays at the default of the request; with one, even {}, a full
  // record with empty fields is passed on.
  if (!req.body.empty()) request.runtime_profile = req.json_as<RuntimeProfileBody>().record();
  oj answer = co_await generate_dev_requirements(req.path_param("project_id"), request);
  co_return products_json(answer);
}

http::Task<http::Response> cancel_route(http::Request& req) {
  // False means that nothing was running. That is a normal answer with success false and its own
  // message, not an HTTP error.
  const bool cancelled = co_await cancel_dev_requirements(req.path_param("project_id"));
  co_return products_json({{"success", cancelled}, {"message", cancelled ? "已取消" : "没有正在运行的任务"}});
}

http::Task<http::Response> infer_route(http::Request& req) {
  RuntimeProfileOptions options;
  oj answer = co_await infer_runtime_profile(req.path_param("project_id"), options);
  co_return products_json(answer);
}

// ---- status ----

bool slot_window_matches(const std::string& project_id, const std::string& slot, const std::optional<std::string>& window) {
  // Without a window the question concerns the whole project, so a task of whichever window
  // counts.
  if (!window) return true;
  // A task with no owner recorded, as an empty text or "-", counts for every window. Otherwise the
  // ids must be equal: a task of win_1 does not make win_2 look busy.
  const std::string owner = cli_task_manager().get_task_info(project_id, slot).window_id;
  return owner.empty() || owner == "-" || owner == *window;
}

// Answers "processing" or "idle" from two sources. The window hook is asked first about a running
// chat turn; if it reports none, a running command-line task in the module's slot may still count
// as busy.
http::Response status_answer(const std::string& project_id, const std::string& module, const std::string& slot,
                             const std::optional<std::string>& window) {
  const auto& busy_hook = project_service_hooks().windows.turn_in_progress;
  // The hook may not be installed; it is then skipped and the slot alone decides.
  bool busy = busy_hook && busy_hook(project_id, module, window);
  bool from_slot = false;
  if (!busy && !slot.empty() && cli_task_manager().has_running_task(project_id, slot)) {
    // The product compares the window that owns the slot. For other modules the slot counts only
    // when no window is named, so a question about one window rests on the hook.
    if (module == "product") from_slot = slot_window_matches(project_id, slot, window);
    else from_slot = !window;
    busy = from_slot;
  }
  // started_at is an extra: it is added for a busy module that has a slot, and just when the task
  // manager knows a start time, so clients must cope without it.
  oj answer = {{"status", busy ? "processing" : "idle"}};
  if (busy && !slot.empty())
    if (std::optional<double> started = cli_task_manager().get_started_at(project_id, slot)) answer["started_at"] = *started;
  return products_json(answer);
}

// The product data: initialisation, chat, documents and requirements (the conversations also
// under the assistant's prefix).
void add_product_data_routes(http::Router& r, const std::string& products, const std::string& assistant,
                             const std::vector<http::Guard>& operate) {
  r.get(products + "/dev-initialized", [](http::Request& req) {
    return products_json(product_service::check_dev_initialized(req.path_param("project_id")));
  });
  r.post(products + "/chat", [](http::Request& req) {
    return products_json(product_service::product_chat(req.json_as<ChatBody>().message));
  }, operate);
  r.get(products + "/documents", [](http::Request& req) {
    return products_json(product_service::list_documents(req.path_param("project_id"), req.query_param("doc_type")));
  });
  r.post(products + "/documents", [](http::Request& req) {
    const auto body = req.json_as<DocumentBody>();
    // Missing metadata becomes a null pointer. The pointer leads into the local body, so it is
    // valid for the length of this call and no longer.
    return products_json(product_service::create_document(req.path_param("project_id"), body.doc_type, body.title,
                                                          body.content, body.metadata ? &*body.metadata : nullptr));
  }, operate);
  r.get(products + "/requirements", [](http::Request& req) {
    return products_json(product_service::list_requirements(req.path_param("project_id"), req.query_param("status")));
  });
  r.post(products + "/requirements", [](http::Request& req) {
    const auto body = req.json_as<RequirementBody>();
    return products_json(product_service::create_requirement(
        req.path_param("project_id"), body.title, body.description, body.reach, rice_number(body.impact),
        rice_number(body.confidence), rice_number(body.effort), body.metadata ? &*body.metadata : nullptr));
  }, operate);
  r.post(products + "/requirements/prioritize", [](http::Request& req) {
    return products_json(product_service::prioritize_requirements(req.path_param("project_id")));
  }, operate);
  // Registers the same two conversation routes under both prefixes. qa is captured by value
  // because the loop variable is gone when a request comes in.
  for (const bool qa : {false, true}) {
    r.get((qa ? assistant : products) + "/conversations", [qa](http::Request& req) {
      http::QueryReader q(req);
      // Both values default to 0 and must lie between 0 and INT_MAX, so they fit the int
      // parameters of the service; check() has to run before they are used.
      const int offset = q.integer("offset", 0, 0, INT_MAX);
      const int limit = q.integer("limit", 0, 0, INT_MAX);
      q.check();
      const std::string id = req.path_param("project_id");
      return products_json(qa ? product_service::get_assistant_conversations(id, offset, limit)
                              : product_service::get_conversations(id, offset, limit));
    });
    r.post((qa ? assistant : products) + "/conversations/clear", [qa](http::Request& req) {
      const std::string id = req.path_param("project_id");
      return products_json(qa ? product_service::clear_assistant_conversations(id)
                              : product_service::clear_conversations(id));
    }, operate);
  }
}

// Generating the development requirements from the product.
void add_product_generation_routes(http::Router& r, const std::string& products,
                                   const std::vector<http::Guard>& operate) {
  // Starting, cancelling and inferring change state or cost work and carry the operate guard. The
  // result has a GET route of its own, so it can be read apart from the request that started the
  // generation.
  r.post(products + "/infer-runtime-profile", infer_route, operate);
  r.post(products + "/generate-dev-requirements", generate_route, operate);
  r.post(products + "/cancel-dev-requirements", cancel_route, operate);
  r.get(products + "/dev-requirements-result", [](http::Request& req) {
    return products_json(get_dev_requirements_result(req.path_param("project_id")));
  });
}

// The project's and the product's files.
void add_product_file_routes(http::Router& r, const std::string& products, const std::vector<http::Guard>& operate) {
  // These general file routes take the channel from the query, with "product" as the default. The
  // product routes further down fix it, so a channel parameter has no effect there.
  const std::string files = "/api/projects/{project_id}/files";
  r.post(files + "/upload", [](http::Request& req) { return products_json(upload_file(req, channel_param(req))); },
         operate)
      .body_limit(PRODUCT_UPLOAD_BODY_LIMIT);
  r.get(files, [](http::Request& req) {
    return products_json(list_files(req.path_param("project_id"), channel_param(req)));
  });
  // The :path part lets the file name contain slashes, which names inside subfolders need. It
  // takes the rest of the address and therefore has to be the last segment.
  r.get(files + "/download/{file_type}/{filename:path}", [](http::Request& req) {
    return download_answer(download_info(req.path_param("project_id"), req.path_param("file_type"),
                                         req.path_param("filename"), {channel_param(req)}));
  });
  r.del(files + "/{file_type}/{filename:path}", [](http::Request& req) {
    return products_json(delete_project_file(req.path_param("project_id"), req.path_param("file_type"),
                                             req.path_param("filename"), channel_param(req)));
  }, operate);
  r.post(products + "/upload", [](http::Request& req) { return products_json(upload_file(req, "product")); }, operate)
      .body_limit(PRODUCT_UPLOAD_BODY_LIMIT);
  r.get(products + "/files", [](http::Request& req) {
    return products_json(list_files(req.path_param("project_id"), "product"));
  });
  // Looks in the product's attachments and then in the assistant's, whereas the general download
  // route looks in one channel.
  r.get(products + "/download/{file_type}/{filename:path}", [](http::Request& req) {
    return download_answer(download_info(req.path_param("project_id"), req.path_param("file_type"),
                                         req.path_param("filename"), {"product", "assistant"}));
  });
  r.del(products + "/files/{file_type}/{filename:path}", [](http::Request& req) {
    return products_json(delete_project_file(req.path_param("project_id"), req.path_param("file_type"),
                                             req.path_param("filename"), "product"));
  }, operate);
}

// The prototype reference and the design context.
void add_product_design_routes(http::Router& r, const std::string& products, const std::vector<http::Guard>& operate) {
  // Failures of the export are answered as {success: false} with the reason, so the client can
  // show it. The body is read outside the try, so a malformed one still becomes a normal
  // validation fault.
  r.post(products + "/prototype-reference/export", [](http::Request& req) {
    const auto body = req.json_as<ExportBody>();
    try {
      return products_json(export_reference_package(req.path_param("project_id"), body.path, body.force));
    } catch (const ProjectFolderOutsideError&) {
      // Passed on ahead of the general handler, so a path that leads outside the project folder
      // ends as an HTTP error and is not softened to an ordinary answer.
      throw;
    } catch (const std::exception& e) {
      return products_json({{"success", false}, {"error", e.what()}});
    }
  }, operate);
  r.post(products + "/prototype/design-context/prepare", [](http::Request& req) {
    // An empty body is accepted and keeps the defaults of DesignContextBody, among them the engine
    // "default" and the scope "current_prototype".
    DesignContextBody body;
    if (!req.body.empty()) body = req.json_as<DesignContextBody>();
    DesignContextRequest request;
    request.page_type = body.page_type;
    request.user_style_override = body.user_style_override;
    request.prototype_engine = body.prototype_engine;
    request.scope = body.design_scope;
    request.source_path = body.source_path;
    try {
      return products_json({{"success", true}, {"design_context", prepare_design_context(req.path_param("project_id"), request)}});
    } catch (const ProjectFolderOutsideError&) {
      throw;
    } catch (const std::exception& e) {
      return products_json({{"success", false}, {"error", e.what()}});
    }
  }, operate);
}

}  // namespace

http::Router router() {
  http::Router r;
  // Given to the changing routes one by one. The reading routes get no guard in this router, so
  // whoever mounts it decides how they are protected.
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  const std::string products = "/api/products/{project_id}";
  const std::string assistant = "/api/assistant/{project_id}";

  add_product_data_routes(r, products, assistant, operate);
  add_product_generation_routes(r, products, operate);
  add_product_file_routes(r, products, operate);
  add_product_design_routes(r, products, operate);
  // The same window routes under two prefixes: "product" and "qa" are the module names the hooks
  // receive, and the assistant's windows go by "qa".
  add_window_routes(r, products, "product", operate);
  add_window_routes(r, assistant, "qa", operate);
  add_stage_routes(r, operate);
  return r;
}

// Kept apart from router() so that it can be mounted on its own. The three chat modules differ
// only in prefix, module name and slot, and share one handler body.
http::Router create_status_routes() {
  http::Router r;
  struct StatusModule {
    const char* prefix;
    const char* module;
    const char* slot;
  };
  // The issue chat has an empty slot: status_answer then skips the task manager, relies on the
  // hook alone and never adds started_at.
  for (const StatusModule& m : {StatusModule{"/api/products", "product", "product"},
                                StatusModule{"/api/assistant", "qa", "assistant"},
                                StatusModule{"/api/issue-chat", "issue_chat", ""}}) {
    // Copied into strings that the handler captures by value, since m ends with the loop while the
    // handler lives as long as the router.
    const std::string module = m.module, slot = m.slot;
    r.get(std::string(m.prefix) + "/{project_id}/status", [module, slot](http::Request& req) {
      return status_answer(req.path_param("project_id"), module, slot, req.query_param("window_id"));
    });
  }
  return r;
}

}  // namespace quorvanel::products
