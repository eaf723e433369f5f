/*
 * Turns what a client sends for one chat turn into the message handed on to the agent, plain text
 * or a text block followed by image blocks. build_full_message drives the main path: it collects
 * attachment text and cached images, adds the contents of mentioned documents, and puts the text
 * pieces behind the user's own. File names coming from the client go through the same
 * resolve-then-check helpers, and failures become a note in the text, a log line or an omission.
 * The functions keep no state between calls. The rest handles the image command, the provider
 * check and the file information shown after a turn.
 */
#include "backend/chat/gateway/ws_message_prep.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include "backend/agents/runner_factory.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/files/attachment_service.h"
#include "backend/files/image_cache_service.h"
#include "backend/product/product_files.h"
#include "backend/product/prototype_reference_service.h"
#include "backend/foundation/stores/file_analyzer.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/path_within.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kImageCommand = "/image";
constexpr std::string_view kPrototypeIndex = "docs/prototypes/index.html";
// The same file as kPrototypeIndex, but relative to docs/, which is how the set of changed
// documents names it. The two must be changed together.
constexpr std::string_view kPrototypeIndexInDocs = "prototypes/index.html";

const NamedLogger message_prep_log{"ws_message_prep"};

// A byte limit cut in the middle of a UTF-8 sequence leaves its first bytes at the end: they
// are dropped, so that they do not turn into a replacement character.
void drop_cut_utf8_tail(std::string& text) {
  // Walks back at most three bytes to the last lead byte, since a cut sequence of up to four bytes
  // can leave no more than three behind. Three continuation bytes in a row mean a complete
  // four-byte character, and the text stays as it is.
  const size_t size = text.size();
  size_t keep = size;
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t length = 1;
    if ((byte & 0xE0) == 0xC0) length = 2;
    else if ((byte & 0xF0) == 0xE0) length = 3;
    else if ((byte & 0xF8) == 0xF0) length = 4;
    // The lead byte announces more bytes than are present, so the sequence was cut. For example E4
    // B8, the first two bytes of a three-byte character, gives back = 2 and length = 3, and both
    // go; with the third byte present, back = 3 and nothing is removed.
    if (length > back) keep = size - back;
    break;
  }
  if (keep < size) text.erase(keep);
}

// The first `count` characters of `text`, as a string.
std::string prep_prefix(std::string_view text, size_t count) { return std::string(utf8_prefix(text, count)); }

std::string lower_extension(const fs::path& path) { return to_lower(path.extension().string()); }

// The file name of a path as text for a note (valid UTF-8).
std::string note_name(const fs::path& path) { return to_valid_utf8(path.filename().string()); }

// The resolved path of `name` below `root` when it is a regular file there, links followed.
std::optional<fs::path> regular_file_within(const fs::path& root, std::string_view name) {
  // A path that safe_resolve refuses by throwing counts as a missing file here, so callers have a
  // single "not available" case to handle.
  try {
    const fs::path resolved = safe_resolve(root, name);
    std::error_code ec;
    if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The folder of an attachment channel, resolved; none when it is missing or leads outside the
// project.
std::optional<fs::path> channel_root(const fs::path& project_dir, std::string_view channel) {
  const auto folder = attachment_service::channel_folder(channel);
  if (!folder) return std::nullopt;
  std::error_code ec;
  // Both the project and the channel folder are resolved before they are compared. A channel
  // folder that is a link to somewhere outside would pass a comparison of the unresolved names.
  const fs::path project = fs::weakly_canonical(fs::absolute(project_dir, ec), ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::weakly_canonical(project / std::string(*folder), ec);
  if (ec || !path_is_within(project, root) || !fs::is_directory(root, ec)) return std::nullopt;
  return root;
}

// The text a client attachment already carries (its `content`), or "".
std::string client_content(const nlohmann::json& attachment) {
  const auto it = attachment.find("content");
  if (it == attachment.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // null and false count as no content, so such an attachment is then looked up as a file. Other
  // values that are not strings are used in their JSON text form.
  if (it->is_boolean() && !it->get<bool>()) return {};
  return json_text(*it);
}

// The text of an attachment file of the module's channel, at most `budget` bytes.
std::optional<std::string> channel_attachment_text(const fs::path& project_dir, std::string_view channel,
                                                   std::string_view name, size_t budget) {
  // The channel folder itself must lie inside the project (the product store checks the name
  // only against the folder).
  const auto root = channel_root(project_dir, channel);
  if (!root) return std::nullopt;
  std::optional<std::string> text;
  // The product channel is read through its own store, which takes no byte limit; the other
  // channels are resolved and read here with the limit passed down. The common cut below brings
  // both to the budget.
  if (channel == "product") {
    try {
      text = product_files::read_attachment_content(project_dir, name);
    } catch (const std::exception& e) {
      message_prep_log()->warn("读取产品附件失败: {}: {}", name, e.what());
      return std::nullopt;
    }
  } else {
    const auto file = regular_file_within(*root, name);
    if (!file) return std::nullopt;
    text = _read_attachment_file(*file, std::min(budget, kMaxAttachmentFileBytes));
  }
  // Also needed after a bounded read: replacing one invalid byte with U+FFFD turns it into three
  // bytes, and a note for an Excel file or an image ignores the limit, so the text can be longer
  // than what was asked for.
  if (text && text->size() > budget) {
    text->resize(budget);
    drop_cut_utf8_tail(*text);
  }
  return text;
}

}  // namespace

nlohmann::ordered_json _prepend_hidden_text_to_message(const nlohmann::ordered_json& message,
                                                       std::string_view hidden_text) {
  if (hidden_text.empty()) return message;
  const std::string hidden(hidden_text);
  if (message.is_array() && !message.empty() && message.front().is_object()) {
    ojson copy = message;
    ojson& first = copy.front();
    const auto text = first.find("text");
    // The old text is copied out first, because the assignment below overwrites it, or adds the
    // key when the block has none. A block without text ends up with the hidden text and the two
    // newlines.
    const std::string old = text == first.end() ? std::string() : json_text(*text);
    first["text"] = hidden + "\n\n" + old;
    return copy;
  }
  // Reached by plain strings, and also by an empty list or a list whose first element is not an
  // object; these become one string.
  return hidden + "\n\n" + json_text(message);
}

bool is_image_command(std::string_view text) {
  const std::string trimmed = trim(text);
  return trimmed.size() >= kImageCommand.size() && iequals(std::string_view(trimmed).substr(0, kImageCommand.size()), kImageCommand);
}

std::optional<std::string> _extract_image_prompt(std::string_view text) {
  if (!is_image_command(text)) return std::nullopt;
  // The text is trimmed before the command is cut off, so the offset fits what is_image_command
  // tested. "  /IMAGE a cat " is trimmed to "/IMAGE a cat", and the part after six characters is
  // trimmed to "a cat".
  std::string prompt = trim(trim(text).substr(kImageCommand.size()));
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

std::string _normalize_image_generation_mode(std::optional<std::string_view> mode) {
  if (mode) {
    const std::string value = to_lower(trim(*mode));
    if (value == "api" || value == "image_api") return "image_api";
  }
  return "codex_native";
}

std::string _build_codex_imagegen_prompt(std::string_view prompt) {
  std::string text = "$imagegen\n";
  text += "请使用 Codex 内置的图片生成技能或工具完成本次请求。\n\n";
  text +=
      "这是 Quorvanel 产品里的图片生成命令，不是让你运行本地脚本的请求。本轮附带的图片已通过 codex exec --image "
      "传给你，可作为参考图或待修改的图片。\n\n";
  text +=
      "只使用内置的 image_gen 工具：不要使用该技能的命令行或 API 兜底方式，不要运行本地脚本，不要安装任何依赖包，"
      "不要读取或索要 OPENAI_API_KEY，也不要绕道通过 SDK 或 API 调用。如果当前会话没有暴露内置图片工具，"
      "请直接说明该能力当前不可用。\n\n";
  text +=
      "按下面的要求生成图片，把最终图片保存到 docs/ 目录下，使用清晰、有意义的文件名，并在回复中写明生成的文件名或"
      "它们的相对路径。\n\n";
  text += trim(prompt);
  return text;
}

// Checks run from cheap to specific: an instance must be chosen, its type must be codex or openai,
// and a custom endpoint needs an explicit opt-in. The returned text is shown to the user, so each
// refusal says what to change.
std::pair<bool, std::string> _provider_supports_codex_imagegen(const std::optional<std::string>& provider_instance_id) {
  if (!provider_instance_id || provider_instance_id->empty()) {
    return {false, "请先切换到 Codex provider 后再使用 /image 图片生成"};
  }
  const std::string type = to_lower(trim(resolve_provider_type(provider_instance_id)));
  if (type != "codex" && type != "openai") return {false, "图片生成当前只支持 Codex/OpenAI provider"};
  // This block can only turn a yes into a no. With no record, or when reading it throws, the
  // provider type checked above decides alone.
  try {
    const auto record = provider_instances().get_provider_config_by_id(*provider_instance_id);
    if (record && record->is_object()) {
      std::string base_url = text_field(*record, "base_url");
      if (base_url.empty()) base_url = text_field(*record, "api_base");
      const auto flag = record->find("codex_image_generation_tool_supported");
      // Only a JSON true counts as the opt-in; a string "true" or the number 1 does not.
      const bool compatible = flag != record->end() && flag->is_boolean() && flag->get<bool>();
      if (!trim(base_url).empty() && !compatible) {
        return {false,
                "当前 provider 使用了自定义 API 端点，默认不会暴露 Codex 原生 image_gen 工具。若你的中转已完整支持 "
                "Codex image_generation tool，请在引擎配置里开启高级兼容选项。"};
      }
    }
  } catch (const std::exception& e) {
    message_prep_log()->warn("读取 provider 配置失败: {}: {}", *provider_instance_id, e.what());
  }
  return {true, ""};
}

std::string _build_empty_cli_turn_message() { return std::string(kEmptyCliTurnMessage); }

// Works on the name alone and never opens the file. "Report.HTM" gives "html", "a.tar.gz" gives
// "gz", and ".gitignore" gives "unknown", because std::filesystem sees no extension in a name that
// only starts with a dot.
std::string file_type_from_name(std::string_view name) {
  const std::string ext = lower_extension(fs::path(std::string(name)));
  if (ext.empty()) return "unknown";
  if (ext == ".htm") return "html";
  return ext.substr(1);
}

nlohmann::ordered_json _file_info_from_project_path(const fs::path& project_dir, std::string_view relative_path) {
  const fs::path rel{std::string(relative_path)};
  std::uintmax_t size = 0;
  // Only the size depends on the file. A path that is missing, is a folder or resolves outside the
  // project keeps size 0 and still gets a full entry.
  if (const auto file = regular_file_within(project_dir, relative_path)) {
    std::error_code ec;
    const auto bytes = fs::file_size(*file, ec);
    if (!ec) size = bytes;
  }
  return {{"name", to_valid_utf8(rel.filename().string())},
          {"path", to_valid_utf8(relative_path)},
          {"size", size},
          {"type", file_type_from_name(rel.filename().string())},
          {"generated_at", local_isoformat()}};
}

nlohmann::ordered_json _auto_export_prototype_reference(std::string_view project_id, const fs::path& project_dir,
                                                        const std::set<std::string>& changed_docs) {
  ojson files = ojson::array();
  std::error_code ec;
  // Both conditions are needed: the set can name a document that has since been deleted, and an
  // index that exists but was not touched in this turn needs no new export.
  if (!fs::exists(project_dir / std::string(kPrototypeIndex), ec) ||
      !changed_docs.contains(std::string(kPrototypeIndexInDocs))) {
    return files;
  }
  // The last argument is the force flag. This call is outside any try block, so a failed export
  // reaches the caller and is not mistaken for an empty list.
  const ojson result = export_reference_package(project_id, kPrototypeIndex, true);
  const auto written = result.find("files");
  if (written == result.end() || !written->is_array()) return files;
  for (const auto& path : *written) {
    if (!path.is_string() || path.get<std::string>().empty()) continue;
    files.push_back(_file_info_from_project_path(project_dir, path.get<std::string>()));
  }
  return files;
}

// Chooses by extension and not by content. A non-empty result may therefore be a bracketed note
// about the file instead of its text, and callers pass such a note on like any other text.
std::optional<std::string> _read_attachment_file(const std::optional<fs::path>& path, size_t max_bytes) {
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*path, ec) || ec) return std::nullopt;
  const std::string ext = lower_extension(*path);
  if (ext == ".pdf") {
    try {
      // For a PDF the limit applies to the extracted text, not to the file: extraction comes first
      // and the cut after it.
      std::string text = extract_pdf_text(*path).text;
      if (text.size() > max_bytes) {
        text.resize(max_bytes);
        drop_cut_utf8_tail(text);
      }
      return to_valid_utf8(text);
    } catch (const std::exception& e) {
      message_prep_log()->warn("读取 PDF 失败: {}: {}", path->string(), e.what());
      return "[无法读取 PDF: " + note_name(*path) + "]";
    }
  }
  if (ext == ".xls" || ext == ".xlsx") return "[无法读取 Excel: " + note_name(*path) + "]";
  if (ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg") return "[图片文件: " + note_name(*path) + "]";
  bool truncated = false;
  int error = 0;
  auto text = read_file_prefix(*path, max_bytes, &truncated, &error);
  if (!text) {
    message_prep_log()->debug("读取文件失败: {} (errno {})", path->string(), error);
    return std::nullopt;
  }
  // Must come before to_valid_utf8, which would turn the cut bytes into a replacement character.
  // It is done only when the read was cut short; a file that itself ends in a broken sequence
  // keeps a visible U+FFFD.
  if (truncated) drop_cut_utf8_tail(*text);
  return to_valid_utf8(*text);
}

std::string _read_mention_contents(const fs::path& project_dir, const nlohmann::json& mentions,
                                   size_t per_document_limit, size_t total_limit) {
  std::string block;
  if (!mentions.is_array()) return block;
  // Enough bytes to tell whether a document holds more than its limit of characters.
  const size_t read_limit = per_document_limit > (std::numeric_limits<size_t>::max() - 4) / 4
                                ? std::numeric_limits<size_t>::max()
                                : per_document_limit * 4 + 4;
  size_t total = 0;
  for (const auto& mention : mentions) {
    if (total >= total_limit) break;
    if (!mention.is_object()) continue;
    const std::string path = text_field(mention, "path");
    if (path.empty()) continue;
    std::string title = text_field(mention, "title");
    if (title.empty()) title = path;

    const auto file = regular_file_within(project_dir, path);
    if (!file) {
      block += "\n--- @" + title + " ---\n[文件不存在: " + path + "]\n";
      continue;
    }
    std::optional<std::string> content = _read_attachment_file(*file, read_limit);
    // A failed read and an empty document share this note. Like the missing-file note, it is not
    // counted in the total.
    if (!content || content->empty()) {
      block += "\n--- @" + title + " ---\n[不支持的文件格式: " + to_valid_utf8(fs::path(path).extension().string()) +
               "]\n";
      continue;
    }
    if (utf8_length(*content) > per_document_limit) {
      *content = prep_prefix(*content, per_document_limit) + "\n\n... (截断，完整文件: " + path + ")";
    }
    // Cannot wrap below zero, because the check at the top of the loop has already stopped at
    // total >= total_limit.
    const size_t remaining = total_limit - total;
    if (utf8_length(*content) > remaining) {
      *content = prep_prefix(*content, remaining) + "\n\n... (总量截断，完整文件: " + path + ")";
    }
    // The marker is counted too, so the total can pass the limit by the length of one marker, and
    // the loop then stops. With three documents of 20000 characters, the first two count 15000
    // each plus their markers, and the third gets a little less than 10000.
    total += utf8_length(*content);
    block += "\n--- @" + title + " (" + path + ") ---\n" + *content + "\n";
  }
  return block;
}

std::string_view attachment_channel_for_module(std::string_view module) {
  if (module == "qa") return "assistant";
  if (module == "testing_chat") return "testing";
  if (module == "uat_chat") return "uat";
  return "product";
}

AttachmentParts read_message_attachments(const fs::path& project_dir, std::string_view module,
                                         const nlohmann::json& attachments) {
  AttachmentParts parts{{}, ojson::array()};
  if (!attachments.is_array()) return parts;
  const std::string_view channel = attachment_channel_for_module(module);
  size_t read_bytes = 0;
  for (const auto& attachment : attachments) {
    if (!attachment.is_object()) continue;
    std::string name = text_field(attachment, "name", "unknown");
    const std::string cache_id = text_field(attachment, "cache_id");
    // A cache id takes precedence: content sent along with it is ignored, and an expired image is
    // not replaced by that content.
    const std::string content = cache_id.empty() ? client_content(attachment) : std::string();
    // Text the client sent inline costs nothing from the read budget, which covers files and
    // cached images.
    if (cache_id.empty() && !content.empty()) {
      parts.text += "\n--- " + name + " ---\n" + to_valid_utf8(content) + "\n";
      continue;
    }
    if (read_bytes >= kMaxAttachmentReadBytes) {
      message_prep_log()->warn("本条消息读取的附件已达上限 {} 字节，不再读取: {}", kMaxAttachmentReadBytes, name);
      // Goes on instead of leaving the loop, so later attachments that carry their own text are
      // still included after the budget is spent.
      continue;
    }
    if (!cache_id.empty()) {
      std::optional<ojson> block;
      try {
        block = image_cache_service::read_base64(cache_id);
      } catch (const std::exception& e) {
        message_prep_log()->warn("读取缓存图片失败: {}: {}", cache_id, e.what());
      }
      if (block) {
        // Counts the base64 text, which is about a third larger than the image: 3 MB of image use
        // 4 MB of the budget. It has to be read before the block is moved away below.
        read_bytes += text_field((*block)["source"], "data").size();
        parts.image_blocks.push_back(std::move(*block));
      } else {
        parts.text += "\n--- " + name + " ---\n[图片已过期]\n";
      }
      continue;
    }
    // The subtraction cannot wrap, even though one image may push read_bytes past the limit: the
    // check above skips further reads from then on.
    const auto text = channel_attachment_text(project_dir, channel, name, kMaxAttachmentReadBytes - read_bytes);
    // An attachment that cannot be read, or is empty, leaves no trace in the message, unlike a
    // missing mention, which gets a note.
    if (!text || text->empty()) continue;
    read_bytes += text->size();
    parts.text += "\n--- " + name + " ---\n" + *text + "\n";
  }
  return parts;
}

FullMessage build_full_message(const fs::path& project_dir, std::string_view module, std::string_view text,
                               const nlohmann::json& attachments, const nlohmann::json& mentions) {
  AttachmentParts parts = read_message_attachments(project_dir, module, attachments);
  // Mention blocks go behind the attachments under the same heading, so a turn with only mentions
  // gets that heading as well.
  if (mentions.is_array() && !mentions.empty()) parts.text += _read_mention_contents(project_dir, mentions);
  std::string body(text);
  if (!parts.text.empty()) body += "\n\n附件内容:\n" + parts.text;
  FullMessage full;
  if (parts.image_blocks.empty()) {
    full.message = std::move(body);
    return full;
  }
  full.image_count = parts.image_blocks.size();
  full.message = ojson::array();
  // The text block has to come first, even when its text is empty: _prepend_hidden_text_to_message
  // writes into the first element of the list.
  full.message.push_back({{"type", "text"}, {"text", std::move(body)}});
  for (auto& block : parts.image_blocks) full.message.push_back(std::move(block));
  return full;
}

}  // namespace quorvanel
