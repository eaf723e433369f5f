/*
 * Answers each message preparation call with a constant or with its own input, reading no file and
 * keeping no state; the calls do not depend on one another.
 */
#include "backend/api/ws_message_prep.h"

#include <nlohmann/json.hpp>

namespace quorvanel {

// Answers a copy of the message, whatever JSON kind it is; the hidden text has no effect.
nlohmann::ordered_json _prepend_hidden_text_to_message(const nlohmann::ordered_json& message,
                                                       std::string_view /*hidden_text*/) {
  return message;
}

std::optional<std::string> _extract_image_prompt(std::string_view /*text*/) { return std::nullopt; }

bool is_image_command(std::string_view /*text*/) { return false; }

std::string _normalize_image_generation_mode(std::optional<std::string_view> /*mode*/) { return "codex_native"; }

std::string _build_codex_imagegen_prompt(std::string_view prompt) { return std::string(prompt); }

// The text beside the flag stays empty, as the answer is true for every id, nullopt included.
std::pair<bool, std::string> _provider_supports_codex_imagegen(const std::optional<std::string>& /*id*/) {
  return {true, ""};
}

std::string _build_empty_cli_turn_message() { return std::string(kEmptyCliTurnMessage); }

// The object holds the path alone, exactly as given: "docs/a.md" gives {"path": "docs/a.md"}. The
// disk is not consulted, so a path to nothing gets the same answer.
nlohmann::ordered_json _file_info_from_project_path(const std::filesystem::path& /*project_dir*/,
                                                    std::string_view relative_path) {
  return {{"path", std::string(relative_path)}};
}

std::string file_type_from_name(std::string_view /*name*/) { return "unknown"; }

nlohmann::ordered_json _auto_export_prototype_reference(std::string_view /*project_id*/,
                                                        const std::filesystem::path& /*project_dir*/,
                                                        const std::set<std::string>& /*changed_docs*/) {
  return nlohmann::ordered_json::array();
}

std::optional<std::string> _read_attachment_file(const std::optional<std::filesystem::path>& /*path*/,
                                                 size_t /*max_bytes*/) {
  return std::nullopt;
}

std::string _read_mention_contents(const std::filesystem::path& /*project_dir*/, const nlohmann::json& /*mentions*/,
                                   size_t /*per_document_limit*/, size_t /*total_limit*/) {
  return {};
}

std::string_view attachment_channel_for_module(std::string_view /*module*/) { return "product"; }

// The second part is an explicit empty array, since a default JSON value would be null.
AttachmentParts read_message_attachments(const std::filesystem::path& /*project_dir*/, std::string_view /*module*/,
                                         const nlohmann::json& /*attachments*/) {
  return {{}, nlohmann::ordered_json::array()};
}

// The text becomes a JSON string unchanged, an empty one included; the number beside it is 0
// whatever attachments or mentions come in.
FullMessage build_full_message(const std::filesystem::path& /*project_dir*/, std::string_view /*module*/,
                               std::string_view text, const nlohmann::json& /*attachments*/,
                               const nlohmann::json& /*mentions*/) {
  return {nlohmann::ordered_json(std::string(text)), 0};
}

}  // namespace quorvanel
