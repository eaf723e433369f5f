// backend/system/remote_access_service.h: how this computer is reached through a private VPN
// (Tailscale or PgyVPN): installed, running, the VPN address, the front end's address on it
// with a QR image, and the other devices. Everything is probed with short commands (5 s
// each); nothing is stored but the 15-second summary cache.
//
// Threads: any thread but the event loop (the probes block; the peer sweep takes 2 s).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace quorvanel::remote_access {

inline constexpr double _STATUS_CACHE_TTL = 15;

nlohmann::ordered_json tailscale_status();
nlohmann::ordered_json pgyvpn_status();
// {"pgyvpn": ..., "tailscale": ...}, from the cache when it is younger than 15 s and not `refresh`.
nlohmann::ordered_json summary(bool refresh);
nlohmann::ordered_json tailscale_peers();
nlohmann::ordered_json pgyvpn_peers();
// The text as a QR code (smallest version, level L, 10 px per module, border 2) in a PNG data
// URL; nullopt when it cannot be encoded.
std::optional<std::string> qr_data_url(const std::string& text);
void reset_cache_for_tests();

}  // namespace quorvanel::remote_access
