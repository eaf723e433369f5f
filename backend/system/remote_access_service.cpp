/*
 * Finds out by running system commands whether Tailscale or PgyVPN is installed, running and has
 * an address, and which devices share the network. The status functions turn each outcome,
 * failures included, into one fixed record, which for a known address also carries a link and its
 * QR image. The peer functions answer with an array that is empty when this computer's own address
 * or the tool's output cannot be had. The one shared state is the summary cache, guarded by its
 * mutex; the rest works on local data, so calls may overlap.
 */
#include "backend/system/remote_access_service.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <qrencode.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include "backend/utils/base64.h"
#include "backend/utils/child_process.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/text_util.h"

namespace quorvanel::remote_access {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr int kQrModulePixels = 10;
constexpr int kQrBorder = 2;

// Guards g_cache. It is held just for the read or the store, not while the commands run.
std::mutex g_cache_mu;
// The last summary and the remote_now() reading at which it was stored; empty until the first
// summary().
std::optional<std::pair<ojson, double>> g_cache;

// Seconds on the steady clock, so a change of the system time cannot stretch or cut the life of
// the cache.
double remote_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// nullopt means that the program could not be started. A program that started may still have timed
// out or failed, so callers test timed_out and exit_code as well.
std::optional<CommandResult> probe(const std::vector<std::string>& argv) {
  try {
    return run_command(argv, subprocess_options({.timeout = kProbeTimeout, .text = true, .max_capture_bytes = 1 << 20}));
  } catch (const SpawnError&) {
    return std::nullopt;
  }
}

// Every key is present from the start, as null where nothing is known, so the front end sees one
// shape for each outcome. An `ip` also fills access_url and, if encoding succeeds, qr_code; a
// failed QR image leaves the rest of the record usable.
ojson status_record(const std::string& provider, bool installed, bool running, const std::optional<std::string>& ip,
                    const std::optional<std::string>& error) {
  ojson s{{"provider", provider}, {"installed", installed}, {"running", running}, {"ip", nullptr},
          {"network_id", nullptr}, {"access_url", nullptr}, {"qr_code", nullptr}, {"error", nullptr}};
  if (ip) {
    s["ip"] = *ip;
    const std::string url = "http://" + *ip + ":33000";
    s["access_url"] = url;
    if (auto qr = qr_data_url(url)) s["qr_code"] = *qr;
  }
  if (error) s["error"] = *error;
  return s;
}

// The fixed places are tried after PATH, because a service's PATH may be shorter than that of a
// login shell.
std::optional<std::string> find_tailscale() {
  if (auto found = find_program_on_path("tailscale")) return found;
  for (const char* p : {"/usr/bin/tailscale", "/usr/sbin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return std::string(p);
  }
  return std::nullopt;
}

// Unlike probe(), this lets SpawnError pass, so both callers run it inside a try block. `error`
// may be null when the caller has no use for the reason.
std::optional<ojson> tailscale_json(const std::string& tool, std::string* error) {
  CommandResult r = run_command({tool, "status", "--json"},
                                subprocess_options({.timeout = kProbeTimeout, .text = true, .max_capture_bytes = 4 << 20}));
  if (r.timed_out) {
    if (error) *error = "Tailscale 命令超时";
    return std::nullopt;
  }
  if (r.exit_code != 0) {
    if (error) *error = "Tailscale 未运行，请启动 Tailscale";
    return std::nullopt;
  }
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // catches.
  ojson j = ojson::parse(r.stdout_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    if (error) *error = "Tailscale 状态解析失败";
    return std::nullopt;
  }
  return j;
}

// Takes the first entry of the address list. A missing, empty or wrongly typed list gives nullopt,
// so callers may pass any JSON value.
std::optional<std::string> first_ip(const ojson& node) {
  if (!node.is_object()) return std::nullopt;
  auto it = node.find("TailscaleIPs");
  if (it == node.end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return std::nullopt;
  return (*it)[0].get<std::string>();
}

std::optional<std::string> pgyvpn_ip() {
  auto r = probe({"ip", "addr"});
  if (!r || r->timed_out || r->exit_code != 0) return std::nullopt;
  static const Pattern inet(R"(inet\s+(172\.\d+\.\d+\.\d+))");
  if (auto m = inet.search(r->stdout_text)) return (*m)[1];
  return std::nullopt;
}

// PNG chunk: length, type, data, CRC of type and data.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  // PNG integers are big-endian, so the highest byte goes first: 290 (0x122) becomes 00 00 01 22.
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  be32(static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// Draws the code as raw pixels, compresses them with zlib and wraps the result in the three chunks
// that a minimal PNG needs. Version 0 asks the library for the smallest symbol that holds the
// text.
std::optional<std::string> qr_data_url(const std::string& text) {
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
  if (!qr) return std::nullopt;
  const int modules = qr->width;
  // The border is counted on both sides: 25 modules give (25 + 4) * 10 = 290 pixels.
  const int side = (modules + 2 * kQrBorder) * kQrModulePixels;
  // 8-bit greyscale rows, each led by filter byte 0.
  std::string raw;
  // One filter byte is added to each row, hence side + 1: 290 rows of 291 bytes.
  raw.reserve(static_cast<size_t>(side) * (side + 1));
  for (int y = 0; y < side; ++y) {
    raw.push_back(0);
    // Maps a pixel row to its module row, less the border. Rows 0 to 19 give -2 and -1, row 20
    // gives 0; values outside the symbol are drawn light.
    const int my = y / kQrModulePixels - kQrBorder;
    for (int x = 0; x < side; ++x) {
      const int mx = x / kQrModulePixels - kQrBorder;
      // The range tests must come before the array access, since border coordinates lie outside
      // qr->data. The lowest bit of a module is its colour; the others are flags of the library.
      const bool dark = my >= 0 && my < modules && mx >= 0 && mx < modules && (qr->data[my * modules + mx] & 1);
      raw.push_back(dark ? 0 : static_cast<char>(0xFF));
    }
  }
  // Freed before compression, so the early return below has nothing to release.
  QRcode_free(qr);
  // Goes in as the buffer's capacity and comes back as the number of bytes used. Without the
  // resize further down, the IDAT chunk would carry the unused tail.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return std::nullopt;
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((side >> s) & 0xFF));
  // The image is square: the four width bytes are doubled to give width and height.
  ihdr += ihdr;
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, greyscale, deflate, no filter, no interlace
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", "");
  return "data:image/png;base64," + base64_encode(png);
}

ojson tailscale_status() {
  const std::optional<std::string> tool = find_tailscale();
  if (!tool) {
    // Without the CLI, a service file still shows that the daemon is installed, so the user is
    // told to mend PATH rather than to install Tailscale.
    const bool installed = file_exists("/lib/systemd/system/tailscaled.service") || file_exists("/etc/init.d/tailscaled");
    return status_record(installed ? "tailscale" : "none", installed, false, std::nullopt,
                         installed ? "Tailscale CLI 未找到，请确保 CLI 在 PATH 中" : "Tailscale 未安装");
  }
  try {
    std::string error;
    std::optional<ojson> j = tailscale_json(*tool, &error);
    if (!j) return status_record("tailscale", true, false, std::nullopt, error);
    // A missing BackendState compares as null and so counts as not connected.
    if (j->value("BackendState", nlohmann::json()) != "Running")
      return status_record("tailscale", true, false, std::nullopt, "Tailscale 未连接，请在客户端中开启连接");
    std::optional<std::string> ip = j->contains("Self") ? first_ip((*j)["Self"]) : std::nullopt;
    if (!ip) return status_record("tailscale", true, false, std::nullopt, "Tailscale 已安装但未获取到 IP");
    return status_record("tailscale", true, true, ip, std::nullopt);
  } catch (const std::exception& e) {
    return status_record("tailscale", true, false, std::nullopt, std::string(e.what()));
  }
}

ojson pgyvpn_status() {
  bool installed = find_program_on_path("pgyvpn").has_value();
  for (const char* p : {"/usr/bin/pgyvpn", "/usr/sbin/pgyvpn", "/opt/oray/pgyvpn", "/usr/local/bin/pgyvpn",
                        "/lib/systemd/system/pgyvpn.service"})
    installed = installed || file_exists(p);
  if (!installed) {
    ojson s = status_record("none", false, false, std::nullopt, "蒲公英未安装");
    return s;
  }
  // pgrep exits with non-zero when no process matches, so "not running" and a failed probe give
  // the same answer.
  auto running = probe({"pgrep", "-if", "pgy|oray"});
  if (!running || running->timed_out || running->exit_code != 0)
    return status_record("pgyvpn", true, false, std::nullopt, "蒲公英未运行，请启动蒲公英客户端");
  std::optional<std::string> ip = pgyvpn_ip();
  // Here `running` stays true although there is an error: the client is up but has no address.
  if (!ip) return status_record("pgyvpn", true, true, std::nullopt, "蒲公英已运行但未获取到 VPN IP，请检查是否已加入网络");
  return status_record("pgyvpn", true, true, ip, std::nullopt);
}

ojson summary(bool refresh) {
  {
    std::lock_guard lock(g_cache_mu);
    if (!refresh && g_cache && remote_now() - g_cache->second < _STATUS_CACHE_TTL) return g_cache->first;
  }
  // Runs without the lock, so slow commands do not hold up readers of a fresh cache. Two callers
  // may therefore probe at once; the later store wins.
  ojson s{{"pgyvpn", pgyvpn_status()}, {"tailscale", tailscale_status()}};
  std::lock_guard lock(g_cache_mu);
  g_cache = std::make_pair(s, remote_now());
  return s;
}

// This computer comes first, then the entries of the Peer map. An exception part way discards what
// was collected and gives an empty list.
ojson tailscale_peers() {
  ojson peers = ojson::array();
  try {
    const std::optional<std::string> tool = find_tailscale();
    if (!tool) return peers;
    std::optional<ojson> j = tailscale_json(*tool, nullptr);
    if (!j) return peers;
    const ojson self = j->value("Self", ojson::object());
    if (auto ip = first_ip(self)) {
      const ojson host = self.value("HostName", ojson("This device"));
      peers.push_back({{"name", host.is_string() ? host : ojson("This device")}, {"ip", *ip}, {"online", true}, {"is_self", true}});
    }
    const ojson peer_map = j->value("Peer", ojson::object());
    if (peer_map.is_object())
      for (const auto& [key, p] : peer_map.items()) {
        if (!p.is_object()) continue;
        const ojson host = p.value("HostName", ojson("unknown"));
        const ojson online = p.value("Online", ojson(false));
        peers.push_back({{"name", host.is_string() ? host : ojson("unknown")}, {"ip", first_ip(p).value_or("N/A")},
                         {"online", online.is_boolean() && online.get<bool>()}, {"is_self", false}});
      }
  } catch (const std::exception& e) {
    get_logger("remote_access")->debug("Tailscale 设备列表失败: {}", e.what());
    return ojson::array();
  }
  return peers;
}

// Pings part of the VPN network so that the system's ARP table fills, then reads the neighbours
// from `arp -a`. If that command fails, the list still holds this computer.
ojson pgyvpn_peers() {
  try {
    const std::optional<std::string> ip = pgyvpn_ip();
    if (!ip) return ojson::array();
    ojson peers = ojson::array({{{"name", "本机"}, {"ip", *ip}, {"online", true}, {"is_self", true}}});
    const size_t dot = ip->rfind('.');
    const std::string network = ip->substr(0, dot);
    {
      // The sweep's pings: each ends within a second; the rest are ended with the vector.
      std::vector<ChildProcess> pings;
      for (int host = 1; host <= 50; ++host) {
        const std::string addr = network + "." + std::to_string(host);
        if (addr == *ip) continue;
        try {
          pings.emplace_back(std::vector<std::string>{"ping", "-c", "1", "-W", "1", addr},
                             subprocess_options({.stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull}));
        } catch (const SpawnError&) {
          // A failed start ends the sweep but not the listing; the pings already started still
          // count.
          break;
        }
      }
      // Longer than the one second that each ping waits for a reply, so the ARP table is read
      // after the answers are in.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      for (auto& p : pings) p.poll();
    }
    auto arp = probe({"arp", "-a"});
    if (!arp || arp->timed_out || arp->exit_code != 0) return peers;
    std::string escaped;
    // Unescaped, the dots in the network would match any character.
    for (char c : network) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
    const Pattern addr_pattern("\\(?(" + escaped + "\\.\\d+)\\)?");
    size_t start = 0;
    const std::string& text = arp->stdout_text;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      auto m = addr_pattern.search(line);
      if (!m) continue;
      const std::string addr = (*m)[1];
      // An "incomplete" entry is an address that was asked for but never answered, so it is no
      // device.
      if (addr == *ip || to_lower(line).find("incomplete") != std::string::npos) continue;
      peers.push_back({{"name", addr}, {"ip", addr}, {"online", true}, {"is_self", false}});
    }
    return peers;
  } catch (const std::exception& e) {
    get_logger("remote_access")->debug("蒲公英设备列表失败: {}", e.what());
    return ojson::array();
  }
}

void reset_cache_for_tests() {
  std::lock_guard lock(g_cache_mu);
  g_cache.reset();
}

}  // namespace quorvanel::remote_access
