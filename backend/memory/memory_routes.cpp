/*
 * Exposes project, global and user memory over HTTP under /api/projects and leaves the work to the
 * memory services. A project handler resolves the folder first, then reads the body into one of
 * the small structs, calls a service and shapes the answer. Failures take three ways: errors with
 * an answer of their own pass through, other exceptions in wrapped calls become a 500 with a
 * prefix, and results with a false `success` become a 400. Each GET is open to reading without the
 * `operate` guards, while each POST, PUT and PATCH carries them.
 */
#include "backend/memory/memory_routes.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/memory/global_memory.h"
#include "backend/memory/memory_review.h"
#include "backend/memory/memory_service.h"
#include "backend/memory/pending_memory.h"
#include "backend/memory/user_memory_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

// 2 * 1048576 = 2097152 bytes. Set on the routes that take free text or lists of ids; the others
// keep the router's own limit.
constexpr size_t kMemoryBodyLimit = 2u << 20;

const NamedLogger memory_routes_log{"memory_routes"};

// Called outside the error wrappers, so what it throws for an unusable project id is not given a
// route's prefix. It also comes before the body is read, so that error wins over a malformed body.
fs::path memory_project_dir(const http::Request& req) {
  return fs::path(project_data::project_path_or_not_found(req.path_param("project_id")));
}

// Runs `fn`; an error that is not an answer of its own (HttpError, a service's refusal) is
// logged and answered 500 with `prefix` and its text.
template <typename Fn>
http::Response with_error_prefix(std::string_view prefix, Fn&& fn) {
  // Handlers are tried in order, so the two rethrowing ones must stay above the general one; below
  // it they could be swallowed and turned into a 500.
  try {
    return fn();
  } catch (const http::HttpError&) {
    throw;
  } catch (const ServiceError&) {
    throw;
  } catch (const std::exception& e) {
    // Logged here because the new HttpError carries only the text on, not the original exception.
    memory_routes_log()->error("{}{}", prefix, e.what());
    throw http::HttpError(500, std::string(prefix) + e.what());
  }
}

// The same for an operation whose result is read further.
template <typename Fn>
oj with_error_prefix_value(std::string_view prefix, Fn&& fn) {
  // Reuses with_error_prefix to have one set of catch rules; the empty response it returns is
  // thrown away. When `fn` throws, the exception leaves this function too, so a caller never sees
  // the empty `out`.
  oj out;
  with_error_prefix(prefix, [&] {
    out = fn();
    return http::Response::ordered_json(oj::object());
  });
  return out;
}

// The answer for services that report success only as a bool.
http::Response memory_ok() { return http::Response::ordered_json(oj{{"success", true}}); }

// A result whose success is false answered 400 with its error (else `fallback`).
http::Response memory_result(const oj& result, std::string_view fallback) {
  // A result without `success` counts as failed. For example {success: false, error: "未选择整理建议"}
  // gives a 400 with that text, and one whose error is missing, empty or not a string gives
  // `fallback`. A successful result goes out whole, extra fields such as `snapshot` included.
  if (!result.value("success", false)) {
    std::string error = result.contains("error") && result["error"].is_string() ? result["error"].get<std::string>() : "";
    throw http::HttpError(400, error.empty() ? std::string(fallback) : error);
  }
  return http::Response::ordered_json(result);
}

// The body of the routes that store text: the whole patterns.md, a new entry, a global entry or a
// user memory file.
struct ContentBody {
  std::string content;
  void read(http::JsonReader& r) { r.required("content", content); }
};
struct MessageBody {
  std::string message;
  void read(http::JsonReader& r) { r.required("message", message); }
};
// Names one entry by number. The number alone may point to another entry once the list has
// changed, so the client can add the fingerprint of the one it saw; handlers that use it pass an
// empty string when it is left out.
struct EntryActionBody {
  int64_t entry_id = 0;
  std::optional<std::string> fingerprint;
  void read(http::JsonReader& r) {
    r.required("entry_id", entry_id);
    r.optional("fingerprint", fingerprint);
  }
};
struct EntriesActionBody {
  std::vector<int64_t> entry_ids;
  // Kept as raw JSON because its keys are entry numbers in text form; fingerprint_map turns it
  // into a typed map later.
  std::optional<oj> entry_fingerprints;
  void read(http::JsonReader& r) {
    r.required("entry_ids", entry_ids);
    r.optional("entry_fingerprints", entry_fingerprints);
    // The reader accepts any JSON value for this field, so the object shape is checked by hand and
    // reported as an error of the field.
    if (entry_fingerprints && !entry_fingerprints->is_object())
      r.invalid("entry_fingerprints", "dict_type", "Input should be a valid dictionary");
  }
};
// Takes the `id` values of a review answer, for both the project and the global apply route.
struct ApplyReviewBody {
  std::vector<std::string> suggestion_ids;
  void read(http::JsonReader& r) { r.required("suggestion_ids", suggestion_ids); }
};
// confirm_token is optional here, so leaving it out is no error of the body: it reaches the
// service as an empty string and is judged there.
struct PromoteBody {
  int64_t entry_id = 0;
  std::optional<std::string> confirm_token, fingerprint;
  void read(http::JsonReader& r) {
    r.required("entry_id", entry_id);
    r.optional("confirm_token", confirm_token);
    r.optional("fingerprint", fingerprint);
  }
};
// The reason may be left out and is then passed on as an empty string.
struct NegativeFeedbackBody {
  int64_t entry_id = 0;
  std::optional<std::string> reason, fingerprint;
  void read(http::JsonReader& r) {
    r.required("entry_id", entry_id);
    r.optional("reason", reason);
    r.optional("fingerprint", fingerprint);
  }
};
struct PendingActionBody {
  int64_t entry_id = 0;
  void read(http::JsonReader& r) { r.required("entry_id", entry_id); }
};
struct PendingBatchBody {
  std::vector<int64_t> entry_ids;
  void read(http::JsonReader& r) { r.required("entry_ids", entry_ids); }
};
// One element of `user_files` in the settings patch. `enabled` is optional, so an element may
// carry only the key.
struct FileToggleBody {
  std::string key;
  std::optional<bool> enabled;
  void read(http::JsonReader& r) {
    r.required("key", key);
    r.optional("enabled", enabled);
  }
};
// Serves as a type check only: the PATCH handler drops the parsed struct and passes on the raw
// JSON. A new setting needs a line here for its type to be checked before the service sees it.
struct SettingsPatchBody {
  std::optional<bool> user_memory_enabled, auto_pattern_memory_enabled, global_memory_enabled,
      drafts_auto_generate_enabled;
  std::optional<std::vector<FileToggleBody>> user_files;
  void read(http::JsonReader& r) {
    r.optional("user_memory_enabled", user_memory_enabled);
    r.optional("auto_pattern_memory_enabled", auto_pattern_memory_enabled);
    r.optional("global_memory_enabled", global_memory_enabled);
    r.optional("drafts_auto_generate_enabled", drafts_auto_generate_enabled);
    r.optional("user_files", user_files);
  }
};
// `enabled` keeps "not given" apart from false, while install_claude_entry is simply true unless
// the client says otherwise.
struct InitBody {
  std::optional<bool> enabled;
  bool install_claude_entry = true;
  void read(http::JsonReader& r) {
    r.optional("enabled", enabled);
    r.optional("install_claude_entry", install_claude_entry);
  }
};
struct PromotePatternBody {
  std::string pattern_id;
  void read(http::JsonReader& r) { r.required("pattern_id", pattern_id); }
};
// Both names are needed: the draft to take and the user memory file it goes into.
struct ApplyDraftBody {
  std::string draft_name, target_key;
  void read(http::JsonReader& r) {
    r.required("draft_name", draft_name);
    r.required("target_key", target_key);
  }
};

// Entry id -> fingerprint for the keys that read as integers and carry a non-blank value.
std::map<int64_t, std::string> fingerprint_map(const std::optional<oj>& given) {
  std::map<int64_t, std::string> out;
  // No map means no fingerprints, not an error: the batch routes then pass an empty map.
  if (!given || !given->is_object()) return out;
  for (const auto& [key, value] : given->items()) {
    // " 12 " reads as 12 and "+7" as 7; "x1", an empty key or a lone sign is dropped along with
    // its fingerprint.
    std::string k = trim(key);
    size_t sign = (!k.empty() && (k[0] == '-' || k[0] == '+')) ? 1 : 0;
    // At most 18 characters keeps the number below 10^18, which fits int64_t, so std::stoll below
    // cannot throw for range.
    if (k.size() <= sign || k.size() > 18 || !all_digits(std::string_view(k).substr(sign))) continue;
    std::string fp = trim(value.is_null() ? std::string() : json_text(value));
    // "7" and "+7" name the same entry; the later one in the object wins.
    if (!fp.empty()) out[std::stoll(k)] = fp;
  }
  return out;
}

// The global memory routes; they come before the project routes of the same shape, so that
// "global" there is never taken for a project id.
void add_global_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  r.get("/global/memory/entries", [](http::Request&) {
    // Both reads stand in one wrapper, so a failure of either gives a single 500 and no
    // half-filled answer.
    return with_error_prefix("读取全局 memory 失败: ", [&] {
      return http::Response::ordered_json(
          oj{{"entries", global_memory::list_global_entries()}, {"summary", global_memory::get_global_summary()}});
    });
  });
  // The source is fixed to "user-manual" here and cannot be chosen by the client.
  r.post("/global/memory/write", [](http::Request& req) {
    const auto body = req.json_as<ContentBody>();
    // The call and the check of its result are split: an exception becomes a prefixed 500, a
    // refusal in the result a 400.
    oj result = with_error_prefix_value("写入全局 memory 失败: ",
                                        [&] { return global_memory::write_global_entry(body.content, "user-manual"); });
    return memory_result(result, "写入失败");
  }, operate).body_limit(kMemoryBodyLimit);
  // The service answers only true or false, so a missing entry and a changed one share one message
  // that asks for a refresh.
  r.post("/global/memory/delete", [](http::Request& req) {
    const auto body = req.json_as<EntryActionBody>();
    if (!global_memory::delete_global_entry(body.entry_id, body.fingerprint.value_or("")))
      throw http::HttpError(400, "条目不存在或已变化，请刷新后重试");
    return memory_ok();
  }, operate);
  // Fingerprints are matched to entries by number, not by their order in the request, so a client
  // may send them for some of the entries only.
  r.post("/global/memory/delete-batch", [](http::Request& req) {
    const auto body = req.json_as<EntriesActionBody>();
    return memory_result(
        global_memory::delete_global_entries(body.entry_ids, fingerprint_map(body.entry_fingerprints)), "批量删除失败");
  }, operate).body_limit(kMemoryBodyLimit);
  // Reads no body. The ids in its answer are what the apply route below takes.
  r.post("/global/memory/review", [](http::Request&) {
    return with_error_prefix("全局 Memory 体检失败: ",
                             [&] { return http::Response::ordered_json(global_memory::review_global_entries()); });
  }, operate);
  r.post("/global/memory/review/apply", [](http::Request& req) {
    const auto body = req.json_as<ApplyReviewBody>();
    oj result = with_error_prefix_value("应用全局 Memory 体检建议失败: ", [&] {
      return global_memory::apply_global_review_suggestions(body.suggestion_ids);
    });
    return memory_result(result, "应用失败");
  }, operate).body_limit(kMemoryBodyLimit);
}

// Promotion of a project entry to global memory: the dry run, then the move (with the token
// "confirmed" and, when given, the fingerprint of the entry the user saw).
void add_promotion_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  // Only the entry number is used for the dry run; a fingerprint sent along does not reach the
  // service.
  r.post("/{project_id}/memory/entries/promote/preview", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<EntryActionBody>();
    return memory_result(global_memory::preview_promotion(dir, body.entry_id), "预览失败");
  }, operate);
  // The missing token and the missing fingerprint both become empty strings, so the service sees
  // no difference between left out and empty.
  r.post("/{project_id}/memory/entries/promote", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<PromoteBody>();
    oj result = with_error_prefix_value("提升记忆失败: ", [&] {
      return global_memory::promote_to_global(dir, body.entry_id, body.confirm_token.value_or(""),
                                              body.fingerprint.value_or(""));
    });
    return memory_result(result, "提升失败");
  }, operate);
}

void add_review_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  // Computes the suggestions anew on each request and keeps none on the server, so apply has only
  // the ids to go by.
  r.post("/{project_id}/memory/review", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("AI 记忆体检失败: ",
                             [&] { return http::Response::ordered_json(memory_review::review_entries(dir)); });
  }, operate);
  // A choice that is empty, outdated or in conflict comes back as a result with `success` false
  // and is answered 400; a file that cannot be read or written throws and is answered 500.
  r.post("/{project_id}/memory/review/apply", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<ApplyReviewBody>();
    oj result = with_error_prefix_value("应用 AI 记忆体检建议失败: ", [&] {
      return memory_review::apply_review_suggestions(dir, body.suggestion_ids);
    });
    return memory_result(result, "应用失败");
  }, operate).body_limit(kMemoryBodyLimit);
}

void add_pattern_and_entry_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  r.get("/{project_id}/memory/patterns", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("读取项目记忆失败: ", [&] {
      return http::Response::ordered_json(
          oj{{"content", memory_service::load_patterns_md(dir)}, {"format", "markdown"}});
    });
  });
  // Replaces the whole text rather than one entry. The answer repeats the content as it was sent;
  // the file is not read again.
  r.put("/{project_id}/memory/patterns", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<ContentBody>();
    return with_error_prefix("保存项目记忆失败: ", [&] {
      memory_service::save_patterns_md(dir, body.content);
      return http::Response::ordered_json(oj{{"content", body.content}, {"format", "markdown"}});
    });
  }, operate).body_limit(kMemoryBodyLimit);

  r.get("/{project_id}/memory/entries", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("读取记忆条目失败: ", [&] {
      return http::Response::ordered_json(oj{{"entries", memory_service::list_entries(dir)}});
    });
  });
  // One 400 covers both causes the service reports as false: no such entry, or the limit of pinned
  // entries reached.
  r.post("/{project_id}/memory/entries/pin", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<EntryActionBody>();
    if (!memory_service::pin_entry(dir, body.entry_id, body.fingerprint.value_or(""))) throw http::HttpError(400, "无法固定：条目不存在或已达 pinned 上限");
    return memory_ok();
  }, operate);
  r.post("/{project_id}/memory/entries/unpin", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<EntryActionBody>();
    if (!memory_service::unpin_entry(dir, body.entry_id, body.fingerprint.value_or(""))) throw http::HttpError(400, "条目不存在");
    return memory_ok();
  }, operate);
  // The fingerprint guards against removing the wrong entry when the list changed after the client
  // loaded it; without one, only the number is passed on with an empty string.
  r.post("/{project_id}/memory/entries/delete", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<EntryActionBody>();
    if (!memory_service::delete_entry(dir, body.entry_id, body.fingerprint.value_or("")))
      throw http::HttpError(400, "条目不存在或已变化，请刷新后重试");
    return memory_ok();
  }, operate);
  r.post("/{project_id}/memory/entries/delete-batch", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<EntriesActionBody>();
    return memory_result(memory_service::delete_entries(dir, body.entry_ids, fingerprint_map(body.entry_fingerprints)),
                         "批量删除失败");
  }, operate).body_limit(kMemoryBodyLimit);
  // Adds one entry to the project, unlike the PUT on patterns, which writes the full text.
  r.post("/{project_id}/memory/entries/add", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<ContentBody>();
    oj result = with_error_prefix_value("手动新增记忆失败: ", [&] { return memory_service::add_entry_manual(dir, body.content); });
    return memory_result(result, "写入失败");
  }, operate).body_limit(kMemoryBodyLimit);
  r.post("/{project_id}/memory/entries/negative-feedback", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<NegativeFeedbackBody>();
    oj result = with_error_prefix_value("记录记忆负反馈失败: ", [&] {
      return memory_service::record_negative_feedback(dir, body.entry_id, body.reason.value_or(""),
                                                body.fingerprint.value_or(""));
    });
    return memory_result(result, "记录失败");
  }, operate);
  // Whatever the service returns is answered as a success; unlike the neighbouring routes this one
  // does not look at a `success` field.
  r.post("/{project_id}/memory/write-from-signal", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<MessageBody>();
    return with_error_prefix("信号写入记忆失败: ", [&] {
      return http::Response::ordered_json(memory_service::write_from_signal(dir, body.message));
    });
  }, operate).body_limit(kMemoryBodyLimit);
}

void add_pending_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  // The entries listed here are what the confirm and reject routes below refer to by number.
  r.get("/{project_id}/memory/pending", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("读取 pending memory 失败: ", [&] {
      return http::Response::ordered_json(oj{{"entries", pending_memory::list_pending(dir)}});
    });
  });
  // Not wrapped: a refusal in the result becomes a 400, while an exception goes to the caller
  // without a prefix.
  r.post("/{project_id}/memory/pending/confirm", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<PendingActionBody>();
    return memory_result(pending_memory::confirm_pending(dir, body.entry_id), "确认失败");
  }, operate);
  r.post("/{project_id}/memory/pending/confirm-batch", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<PendingBatchBody>();
    // The batch services take a JSON array, hence the conversion; the elements were already
    // checked as integers when the body was read.
    return memory_result(pending_memory::confirm_pending_batch(dir, oj(body.entry_ids)), "批量确认失败");
  }, operate).body_limit(kMemoryBodyLimit);
  // Unlike the batch form, which returns a result object, the single rejection returns a bool, so
  // the error text is chosen here.
  r.post("/{project_id}/memory/pending/reject", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<PendingActionBody>();
    if (!pending_memory::reject_pending(dir, body.entry_id)) throw http::HttpError(400, "条目不存在");
    return memory_ok();
  }, operate);
  r.post("/{project_id}/memory/pending/reject-batch", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<PendingBatchBody>();
    return memory_result(pending_memory::reject_pending_batch(dir, oj(body.entry_ids)), "批量丢弃失败");
  }, operate).body_limit(kMemoryBodyLimit);
}

// A refusal of the user memory (InvalidInputError) is answered 400 with its text, a missing
// file 404 (both ServiceErrors pass through with_error_prefix).
void add_user_memory_routes(http::Router& r, const std::vector<http::Guard>& operate) {
  namespace ums = user_memory_service;
  r.get("/{project_id}/memory/settings", [](http::Request& req) {
    return http::Response::ordered_json(ums::load_user_memory_settings(memory_project_dir(req)));
  });
  // The body is read twice on purpose: first into the struct, which rejects wrong types, then as
  // plain JSON.
  r.patch("/{project_id}/memory/settings", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    req.json_as<SettingsPatchBody>();  // the types checked; the fields present are passed on
    // Holds exactly the keys the client sent, so the service can tell an untouched setting from
    // one to be changed; rebuilding the patch from the struct would have to work that out again.
    const oj patch = oj::parse(req.body);
    return with_error_prefix("更新用户 memory 设置失败: ", [&] {
      return http::Response::ordered_json(ums::update_user_memory_settings(dir, patch));
    });
  }, operate);
  r.post("/{project_id}/memory/user/init", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    InitBody body;
    // A blank body is allowed and leaves the defaults: `enabled` not given and the entry
    // installed. Any other body must be valid JSON, as it goes through the same checks as
    // elsewhere.
    if (!trim(req.body).empty()) body = req.json_as<InitBody>();
    return with_error_prefix("初始化用户 memory 失败: ", [&] {
      return http::Response::ordered_json(ums::initialize_user_memory(dir, body.enabled, body.install_claude_entry));
    });
  }, operate);
  r.post("/{project_id}/memory/sync-claude-md", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("同步 CLAUDE.md memory 入口失败: ", [&] {
      // The order matters: the settings returned by the install step are the input of the sync
      // step. Should the second throw, the answer is a 500 although the first has already run.
      oj settings = ums::install_claude_memory_entry(dir);
      oj runtime = ums::sync_user_memory_entry_file(dir, settings);
      return http::Response::ordered_json(oj{{"settings", settings}, {"runtime", runtime}});
    });
  }, operate);
  r.get("/{project_id}/memory/user/files", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("读取用户 memory 文件列表失败: ", [&] {
      return http::Response::ordered_json(oj{{"files", ums::list_user_memory_files(dir)}});
    });
  });
  // The key from the path goes to the service unchanged; it is the service that decides whether
  // such a file exists.
  r.get("/{project_id}/memory/user/files/{key}", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("读取用户 memory 文件失败: ", [&] {
      return http::Response::ordered_json(ums::read_user_memory_file(dir, req.path_param("key")));
    });
  });
  r.put("/{project_id}/memory/user/files/{key}", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<ContentBody>();
    return with_error_prefix("保存用户 memory 文件失败: ", [&] {
      return http::Response::ordered_json(ums::write_user_memory_file(dir, req.path_param("key"), body.content));
    });
  }, operate).body_limit(kMemoryBodyLimit);
  r.get("/{project_id}/memory/user/drafts", [](http::Request& req) {
    return http::Response::ordered_json(oj{{"drafts", ums::list_user_memory_drafts(memory_project_dir(req))}});
  });
  // Makes drafts from the project's patterns as a whole; the route after it makes one from a
  // single pattern. Both answer with the drafts, and putting one into a user memory file takes the
  // separate apply route.
  r.post("/{project_id}/memory/user/drafts/generate-from-patterns", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    return with_error_prefix("生成用户 memory draft 失败: ", [&] {
      return http::Response::ordered_json(oj{{"drafts", ums::create_drafts_from_patterns(dir)}});
    });
  }, operate);
  r.post("/{project_id}/memory/user/promote-pattern", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<PromotePatternBody>();
    return with_error_prefix("提升 pattern 为用户 memory draft 失败: ", [&] {
      return http::Response::ordered_json(ums::create_draft_from_pattern(dir, body.pattern_id));
    });
  }, operate);
  // The last step of the draft path: `draft_name` picks the draft and `target_key` the file that
  // receives it.
  r.post("/{project_id}/memory/user/drafts/apply", [](http::Request& req) {
    const fs::path dir = memory_project_dir(req);
    const auto body = req.json_as<ApplyDraftBody>();
    return with_error_prefix("应用用户 memory draft 失败: ", [&] {
      return http::Response::ordered_json(ums::apply_user_memory_draft(dir, body.draft_name, body.target_key));
    });
  }, operate);
}

}  // namespace

// The order of these calls is part of the routing. The global routes must come before the pattern,
// entry and review routes: /global/memory/entries and /global/memory/review also fit the
// /{project_id}/ forms and would otherwise be read as a project named "global". The user memory
// routes may stand first because none of their paths has the shape of a global one.
http::Router memory_routes() {
  http::Router r("/api/projects");
  // One list for all groups, so a change to the access rule here reaches each route that alters
  // something.
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};
  add_user_memory_routes(r, operate);
  add_global_routes(r, operate);
  add_pattern_and_entry_routes(r, operate);
  add_review_routes(r, operate);
  add_promotion_routes(r, operate);
  add_pending_routes(r, operate);
  return r;
}

}  // namespace quorvanel
