// backend/chat/gateway/ws_message_prep.h: what the chat gateway makes of a user's turn before the agent
// tool sees it: the hidden-text prefix, the "/image" command and its checks, the attachments
// of the module's channel and the "@" mentions of project documents, the file information of
// generated or exported files, the prototype reference export after a product turn and the
// text of an empty turn.
//
// A message is either a text or a list whose first element is a text block {type "text",
// text} followed by image blocks (the image cache's {type "image", source {...}}).
//
// Files a client names are read only when they resolve, links followed, inside their root:
// an attachment inside its channel's folder (itself inside the project), a mention inside the
// project folder. Reads are bounded (kMaxAttachmentFileBytes per attachment file and
// kMaxAttachmentReadBytes per message with the images; a mention is read only as far as its
// limit needs), and every text that reaches a message is valid UTF-8 (bytes that are not are
// replaced by U+FFFD), cut only between code points.
//
// Threads: _prepend_hidden_text_to_message, _extract_image_prompt, is_image_command,
// _normalize_image_generation_mode, _build_codex_imagegen_prompt,
// _build_empty_cli_turn_message, file_type_from_name and attachment_channel_for_module: any
// thread (pure).
// _provider_supports_codex_imagegen: any thread (it reads the settings held in memory).
// Everything else reads files: any thread but the event loop (the gateway calls it through
// run_blocking); _auto_export_prototype_reference throws std::logic_error on the loop thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanel {

// The limits of the "@" mention block, in characters (code points).
inline constexpr size_t MENTION_PER_DOCUMENT_LIMIT = 15000;
inline constexpr size_t MENTION_TOTAL_LIMIT = 40000;
// One attachment file is read up to this many bytes (the upload limit of an attachment).
inline constexpr size_t kMaxAttachmentFileBytes = 10485760;
// What one message reads of attachment files and cached images in all, in bytes: once it is
// reached, the message's further files and images are left out (logged).
inline constexpr size_t kMaxAttachmentReadBytes = 4 * kMaxAttachmentFileBytes;

// The text of a turn that ended without anything to show.
inline constexpr std::string_view kEmptyCliTurnMessage =
    "CLI/上游本轮已完成但没有返回可展示内容，可点击继续重试；如反复出现，请检查自定义端点/额度或减少输入上下文。";

// The message with `hidden_text` in front: unchanged when the hidden text is empty; for a list
// whose first element is an object, a copy whose first block's `text` is the hidden text,
// "\n\n" and the old text (other blocks kept); otherwise the hidden text, "\n\n" and the
// message as text.
nlohmann::ordered_json _prepend_hidden_text_to_message(const nlohmann::ordered_json& message,
                                                       std::string_view hidden_text);

// The prompt of an "/image" command: none unless the trimmed text starts with "/image" (any
// case); else what follows those six characters, trimmed; none when that is empty.
std::optional<std::string> _extract_image_prompt(std::string_view text);
// True when the trimmed text starts with "/image" in any case (the command, with or without a
// prompt).
bool is_image_command(std::string_view text);

// "image_api" for "api" or "image_api" (trimmed, any case); "codex_native" otherwise.
std::string _normalize_image_generation_mode(std::optional<std::string_view> mode);
// The instruction that makes a Codex turn generate images with the tool's built-in image
// generation: "$imagegen", the rules, a blank line and the prompt, trimmed.
std::string _build_codex_imagegen_prompt(std::string_view prompt);
// (true, "") when the provider instance can generate images with the Codex tool's own
// image_gen tool; else (false, the user's reason).
std::pair<bool, std::string> _provider_supports_codex_imagegen(const std::optional<std::string>& provider_instance_id);

std::string _build_empty_cli_turn_message();

// {name, path (unchanged), size (0 when missing or outside the project), type, generated_at
// (local ISO time now)}.
nlohmann::ordered_json _file_info_from_project_path(const std::filesystem::path& project_dir,
                                                    std::string_view relative_path);
// The type of a file name by its lower-cased extension ("pdf", "html" for .htm, ...; another
// extension without its dot; "unknown" without one).
std::string file_type_from_name(std::string_view name);

// After a product turn: when docs/prototypes/index.html exists and "prototypes/index.html" is
// in `changed_docs` (paths relative to docs), exports the prototype reference package (force)
// and answers the file information of each written file; else []. Export failures propagate.
nlohmann::ordered_json _auto_export_prototype_reference(std::string_view project_id,
                                                        const std::filesystem::path& project_dir,
                                                        const std::set<std::string>& changed_docs);

// The text of a file for a prompt, by lower-cased extension: ".md", ".txt" and any other file
// as UTF-8 text (bytes that are not UTF-8 replaced); ".pdf" the page texts, or
// "[无法读取 PDF: <name>]"; ".xls"/".xlsx" "[无法读取 Excel: <name>]" (no spreadsheet reader
// here); ".gif", ".jpg", ".png", ".jpeg" "[图片文件: <name>]". None without a path, for a path
// that does not exist and for a failed read. At most `max_bytes` of the file are read (a
// sequence cut by that limit is dropped).
std::optional<std::string> _read_attachment_file(const std::optional<std::filesystem::path>& path,
                                                 size_t max_bytes = kMaxAttachmentFileBytes);

// The mention block: for each mention {path, title} with a non-empty path, its content under
// "\n--- @<title> (<path>) ---\n", cut to `per_document_limit` and to what remains of
// `total_limit` (with their markers), or the missing-file or unsupported-format note; once
// the total is reached the other mentions are skipped.
std::string _read_mention_contents(const std::filesystem::path& project_dir, const nlohmann::json& mentions,
                                   size_t per_document_limit = MENTION_PER_DOCUMENT_LIMIT,
                                   size_t total_limit = MENTION_TOTAL_LIMIT);

// The attachment channel a module reads: "product" (docs/attachments) for `product` and every
// module without a channel of its own, "assistant" for `qa`, "testing" for `testing_chat`,
// "uat" for `uat_chat`.
std::string_view attachment_channel_for_module(std::string_view module);

// The attachment text of one message (each attachment under "\n--- <name> ---\n") and the image
// blocks of its cached images.
struct AttachmentParts {
  std::string text;
  nlohmann::ordered_json image_blocks;  // array
};
AttachmentParts read_message_attachments(const std::filesystem::path& project_dir, std::string_view module,
                                         const nlohmann::json& attachments);

// The full message of a user turn: `text` followed, when there is attachment or mention text,
// by "\n\n附件内容:\n" and that text; a list [text block, image blocks...] when images are
// attached. For a Codex "/image" turn the caller passes the image-generation instruction as
// `text`.
struct FullMessage {
  nlohmann::ordered_json message;  // a string or a list of blocks
  size_t image_count = 0;          // image blocks in `message`
};
FullMessage build_full_message(const std::filesystem::path& project_dir, std::string_view module,
                               std::string_view text, const nlohmann::json& attachments,
                               const nlohmann::json& mentions);

}  // namespace quorvanel
