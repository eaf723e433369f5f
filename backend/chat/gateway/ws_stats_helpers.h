// backend/chat/gateway/ws_stats_helpers.h: the statistics snapshot a chat window keeps while a turn
// runs, and the shape stored with the assistant message.
//
// The runner reports `agent_usage` events per model call and one authoritative
// `agent_stats` event per turn. Usage accumulates into a snapshot marked
// `_synthetic_from_usage` (priced from the four token counts) until an authoritative
// snapshot with usage arrives, which then wins. Snapshots are objects with the snake_case
// keys of the `agent_stats` data; null stands for "no snapshot".
//
// Threads: any thread but the event loop while prices or rates may need loading
// (model_pricing_service.h, exchange_rate_service.h); no input object is changed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quorvanel {

// Whether a snapshot (either key style) shows any tokens or a cost above 0.
bool _stats_has_billable_usage(const nlohmann::ordered_json& snapshot);

// The snapshot after one `agent_usage` event's data; the current one when the event adds
// nothing or the current one is authoritative.
nlohmann::ordered_json _merge_agent_usage_stats(const nlohmann::ordered_json& current,
                                                const nlohmann::ordered_json& usage);

// The snapshot to keep after an `agent_stats` event's data.
nlohmann::ordered_json _merge_agent_stats_snapshot(const nlohmann::ordered_json& current,
                                                   const nlohmann::ordered_json& stats);

// The `stats` stored with the assistant message (camelCase keys), or null for an empty or
// missing snapshot.
nlohmann::ordered_json _persist_agent_stats(const nlohmann::ordered_json& snapshot);

// Whether a finished turn used tokens but has nothing to show: no text, no tool call, no
// open plan question.
bool _is_empty_cli_turn(std::string_view text, const nlohmann::ordered_json& tool_calls,
                        bool plan_question_open, const nlohmann::ordered_json& snapshot);

}  // namespace quorvanel
