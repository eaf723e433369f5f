/*
 * Assigns local ports to the services of projects and keeps three records in step: the global
 * index ports.json, each project's allocated-ports.json and the managed block in its env file.
 * PortManager holds the index in memory under mu_ and guards the file with a lock file. The
 * project functions take that lock, reload, choose or check ports and save the index; after
 * releasing it they write the allocation file and then the env file, which is built from the
 * allocation file. Reloading under the lock matters, since a save writes the whole index and would
 * otherwise drop what another process had added.
 */
#include "backend/foundation/ports/port_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "backend/foundation/ports/port_owner.h"
#include "backend/utils/logger_config.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/loopback_socket.h"
#include "backend/utils/paths.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/project_system_files.h"

// POSIX leaves the declaration of this variable to the program; build_project_port_env copies the
// process environment from it.
extern char** environ;

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// find_managed_block compares whole lines with these two texts. If either changes, blocks already
// written are no longer recognised and a second one is appended.
const char* const kEnvBegin = "# >>> kelvory managed ports >>>";
const char* const kEnvEnd = "# <<< kelvory managed ports <<<";

const NamedLogger port_log{"port_manager"};

// The two name lists differ for database and redis: DATABASE_PORT and REDIS_PORT reach child
// processes but are not written to the env file.
struct ServiceVars {
  std::vector<std::string> env_file;  // written into the .env block
  std::vector<std::string> child;     // given to child processes (besides the URL)
  const char* url_var = nullptr;      // "http://localhost:" + port
};

// Takes a canonical key and gives null for other names. The pointer stays valid because the table
// is static.
const ServiceVars* service_vars(const std::string& service) {
  static const std::map<std::string, ServiceVars> table = {
      {"frontend", {{"FRONTEND_PORT", "FRONTEND_HOST_PORT"}, {"FRONTEND_PORT", "FRONTEND_HOST_PORT"}, "BASE_URL"}},
      {"backend", {{"BACKEND_PORT", "BACKEND_HOST_PORT"}, {"BACKEND_PORT", "BACKEND_HOST_PORT"}, "API_BASE_URL"}},
      {"database", {{"DATABASE_HOST_PORT"}, {"DATABASE_PORT", "DATABASE_HOST_PORT"}, nullptr}},
      {"redis", {{"REDIS_HOST_PORT"}, {"REDIS_PORT", "REDIS_HOST_PORT"}, nullptr}},
  };
  auto it = table.find(service);
  return it == table.end() ? nullptr : &it->second;
}

bool is_canonical(const std::string& key) {
  const auto& keys = canonical_service_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Local date and time without offset; the fraction only when it is not zero.
std::string local_iso_now() {
  auto now = std::chrono::system_clock::now();
  // The remainder is the part below one second, padded to six digits: 5000 microseconds become
  // ".005000".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  auto base = format_local(now, "%Y-%m-%dT%H:%M:%S");
  return us == 0 ? base : base + fmt::format(".{:06d}", us);
}

// Turns an index key into a number, allowing outer white space and a sign. At most nine digits are
// accepted, so stoi cannot overflow: "+8080" gives 8080, "80a" and "" give nullopt.
std::optional<int> parse_port_key(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  std::string t = text.substr(b, e - b + 1);
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i >= t.size() || t.size() - i > 9) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  return std::stoi(t);
}

// An empty result stands for a record with no usable owner; is_accepted_owner rejects it.
std::string owner_of(const ojson& record) {
  if (!record.is_object()) return {};
  auto it = record.find("project_id");
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Owners that stand for this project's service: the canonical owner, "<folder>-<service>",
// for the database also the "-db" forms, and the bare project id of older records.
bool is_accepted_owner(const std::string& owner, const std::string& project_id,
                       const std::string& folder, const std::string& service) {
  // Tested first, so that a record without an owner cannot match an empty project id.
  if (owner.empty()) return false;
  if (owner == project_id) return true;
  if (owner == project_id + "-" + service || owner == folder + "-" + service) return true;
  if (service == "database" && (owner == project_id + "-db" || owner == folder + "-db"))
    return true;
  return false;
}

ojson empty_index() { return ojson{{"ports", ojson::object()}, {"meta", ojson::object()}}; }

// Makes sure "ports" and "meta" are objects and leaves other keys alone. The methods below index
// into "ports" without checking, so an index has to pass through here before it becomes index_.
ojson normalize_index(ojson index) {
  if (!index.is_object()) return empty_index();
  if (!index.contains("ports") || !index["ports"].is_object()) index["ports"] = ojson::object();
  if (!index.contains("meta") || !index["meta"].is_object()) index["meta"] = ojson::object();
  return index;
}

// A path with a trailing slash has an empty last component: "/srv/shop/" is first cut to
// "/srv/shop", which gives "shop".
std::string folder_name(const fs::path& dir) {
  auto p = dir;
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

SystemPath allocation_file(const fs::path& project_dir) { return SystemPath::data(project_dir, "allocated-ports.json"); }

std::optional<int> allocation_port(const PortAllocation& alloc, const std::string& service) {
  for (const auto& [svc, port] : alloc)
    if (svc == service) return port;
  return std::nullopt;
}

// Keeps one entry per service. A repeated service takes the later port but stays at its first
// position.
void set_allocation_port(PortAllocation& alloc, const std::string& service, int port) {
  for (auto& [svc, p] : alloc)
    if (svc == service) {
      p = port;
      return;
    }
  alloc.emplace_back(service, port);
}


// Accepts either form of runtime_services: an object, whose keys are the names, or an array, whose
// non-string items are skipped. Other values give an empty list.
std::vector<std::string> services_of(const ojson& value) {
  std::vector<std::string> names;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return normalize_services(names);
}

// Strips the carriage return too, so the marker lines are also recognised in files with CRLF line
// ends.
std::string trim_line(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The first well-formed managed block: a begin marker line followed by an end marker line
// with no other begin marker line in between. [start, end) covers both lines and one line
// feed directly after the end marker.
std::optional<std::pair<size_t, size_t>> find_managed_block(const std::string& text) {
  // A further begin marker moves this forward: for begin, A=1, begin, B=2, end, the block starts
  // at the second begin and A=1 is left outside. An end marker before a begin marker is ignored.
  std::optional<size_t> begin_at;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t line_end = nl == std::string::npos ? text.size() : nl;
    auto line = trim_line(text.substr(pos, line_end - pos));
    if (line == kEnvBegin) {
      begin_at = pos;
    } else if (line == kEnvEnd && begin_at) {
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      return std::make_pair(*begin_at, end);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& canonical_service_keys() {
  static const std::vector<std::string> keys = {"frontend", "backend", "database", "redis"};
  return keys;
}

std::string _canonical_service_key(const std::string& service) {
  return service == "db" ? "database" : service;
}

// The alias is resolved first, so project p1 with "db" and with "database" both give
// "p1-database".
std::string _service_owner(const std::string& project_id, const std::string& service) {
  return project_id + "-" + _canonical_service_key(service);
}

// Keeps the order of first appearance and drops unknown names and repeats: db, web, database,
// redis becomes database, redis.
std::vector<std::string> normalize_services(const std::vector<std::string>& services) {
  std::vector<std::string> out;
  for (const auto& s : services) {
    auto key = _canonical_service_key(s);
    if (!is_canonical(key)) continue;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

// --- PortManager ---

namespace {

// Hands its argument back so that the constructor can check the range inside its initialiser list.
// The upper bound also keeps the port loops below far from int overflow.
const PortManagerOptions& checked_port_options(const PortManagerOptions& o) {
  if (o.port_min < 1 || o.port_max > 65535 || o.port_min > o.port_max)
    throw std::invalid_argument(fmt::format("invalid port range {}-{}", o.port_min, o.port_max));
  return o;
}

}  // namespace

// This first read takes no file lock. The methods that allocate or register a port reload under
// the lock before they change anything.
PortManager::PortManager(PortManagerOptions options) : options_(checked_port_options(options)), index_(_load()) {}

fs::path PortManager::index_path() const { return data_dir() / "ports.json"; }
fs::path PortManager::lock_path() const { return data_dir() / "ports.json.lock"; }

// Returns a copy. Changes to it count only after set_ports, and reach the disk only after _save.
ojson PortManager::ports() const {
  std::lock_guard lk(mu_);
  return index_;
}

void PortManager::set_ports(ojson index) {
  std::lock_guard lk(mu_);
  index_ = normalize_index(std::move(index));
}

// Returns the index without touching index_. A missing file and invalid JSON both give an empty
// index, so callers need no separate case for a first run.
ojson PortManager::_load() const {
  auto text = read_text_file(index_path());
  if (!text) return empty_index();
  auto parsed = parse_ordered_json(*text);
  if (!parsed) {
    port_log()->warn("ports.json 解析失败，按空索引处理: {}", index_path().string());
    return empty_index();
  }
  return normalize_index(std::move(*parsed));
}

// The text is made under mu_, which is released before the disk write, so readers of the index
// don't wait for the file. The whole in-memory index replaces the file, hence the need to reload
// under the lock before a change.
void PortManager::_save() {
  ScopedFileLock lk(lock_path(), options_.lock_timeout);
  std::string text;
  {
    std::lock_guard g(mu_);
    text = dump_pretty(index_);
  }
  write_file_atomic(index_path(), text, {.keep_existing_mode = true});
}

// Discards in-memory changes that were not saved. Call it after taking the file lock and before
// editing.
void PortManager::reload() { set_ports(_load()); }

// Lets a caller hold the lock across several steps, until the pointer is destroyed. allocate_port,
// register_allocated_port and _save lock the same path again while it is held, so this scheme
// depends on ScopedFileLock allowing nested use.
std::unique_ptr<ScopedFileLock> PortManager::lock_index() const {
  return std::make_unique<ScopedFileLock>(lock_path(), options_.lock_timeout);
}

std::string PortManager::range_error() const {
  return fmt::format("无可用端口 (范围: {}-{})", options_.port_min, options_.port_max);
}

bool PortManager::is_port_available(int port) const {
  // A plain bind, without address reuse: a port that still has connections in TIME_WAIT counts
  // as taken.
  int error = EINVAL;
  // Zero and negative ports skip the bind, so the log then shows the EINVAL set beforehand.
  bool ok = port > 0 && loopback_port_bindable(port, {.reuse_address = false}, &error);
  if (!ok) port_log()->debug("端口 {} 不可用: {}", port, std::strerror(error));
  return ok;
}

// Takes the lowest port that is neither in the index nor in use: with 3000 recorded and 3001 bound
// by some process, the result is 3002. The record is saved before the file lock is released, so
// the next holder sees it. Throws when the range is used up.
int PortManager::allocate_port(const std::string& owner, const ojson& feature_id) {
  ScopedFileLock lk(lock_path(), options_.lock_timeout);
  reload();
  for (int port = options_.port_min; port <= options_.port_max; ++port) {
    {
      // mu_ covers the look-up only and is not held during the bind test; the file lock spans the
      // whole search.
      std::lock_guard g(mu_);
      if (index_["ports"].contains(std::to_string(port))) continue;
    }
    if (!is_port_available(port)) continue;
    {
      std::lock_guard g(mu_);
      index_["ports"][std::to_string(port)] = ojson{{"project_id", owner},
                                                    {"feature_id", feature_id},
                                                    {"status", "allocated"},
                                                    {"created_at", local_iso_now()}};
    }
    _save();
    port_log()->info("分配端口 {} 给 {}", port, owner);
    return port;
  }
  throw std::runtime_error(range_error());
}

// Chooses a port without recording it and without reloading. The caller should hold the index lock
// until the port is registered, and pass in exclude the ports it has chosen but not yet recorded.
int PortManager::find_available_port(const std::set<int>& exclude) const {
  for (int port = options_.port_min; port <= options_.port_max; ++port) {
    if (exclude.count(port)) continue;
    {
      std::lock_guard g(mu_);
      if (index_.at("ports").contains(std::to_string(port))) continue;
    }
    if (is_port_available(port)) return port;
  }
  throw std::runtime_error(range_error());
}

ojson PortManager::get_port_info(int port) const {
  std::lock_guard g(mu_);
  const auto& ports = index_.at("ports");
  auto it = ports.find(std::to_string(port));
  return it == ports.end() ? ojson(nullptr) : *it;
}

// Replaces whatever record the port had without checking its owner, so callers test ownership
// first. It reloads, which drops unsaved edits to the in-memory index. A null created_at means
// now; passing the old value keeps the age of a record that is only being renamed.
void PortManager::register_allocated_port(const std::string& owner, int port,
                                          const ojson& feature_id, bool manual,
                                          const ojson& created_at) {
  ScopedFileLock lk(lock_path(), options_.lock_timeout);
  reload();
  ojson record{{"project_id", owner},
               {"feature_id", feature_id},
               {"status", "allocated"},
               {"created_at", created_at.is_null() ? ojson(local_iso_now()) : ojson(created_at)}};
  if (manual) record["manual"] = true;
  {
    std::lock_guard g(mu_);
    index_["ports"][std::to_string(port)] = std::move(record);
  }
  _save();
}

bool PortManager::_is_owner_match(const ojson& record,
                                  const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& project_dir_name) {
  return port_record_owned_by(record, project_id, project_dir_name);
}

PortManager& get_port_manager() { return process_object<PortManager>(); }

// --- per project ---

std::optional<PortAllocation> load_project_allocated_ports(const fs::path& project_dir) {
  // nullopt means no file or no JSON object; an object with no usable entry gives an empty
  // allocation instead.
  auto text = system_files::read(allocation_file(project_dir));
  if (!text) return std::nullopt;
  auto parsed = parse_ordered_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PortAllocation out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto key = _canonical_service_key(it.key());
    if (!is_canonical(key)) continue;
    const auto& v = it.value();
    // Numbers and strings of digits both count, so 5432 and "5432" are equal. The bounds protect
    // the narrowing to int and are no port range check. Other values drop the entry.
    std::optional<int> port;
    if (v.is_number_integer()) {
      auto n = v.get<long long>();
      if (n >= INT32_MIN && n <= INT32_MAX) port = static_cast<int>(n);
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (!s.empty() && s.size() <= 9 &&
          std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        port = std::stoi(s);
    }
    if (port) set_allocation_port(out, key, *port);
  }
  return out;
}

// Returns what was actually written: canonical names, without unknown services. With both "db" and
// "database" given, the later one sets the port.
PortAllocation save_project_allocated_ports(const fs::path& project_dir,
                                            const PortAllocation& ports) {
  PortAllocation written;
  ojson obj = ojson::object();
  for (const auto& [svc, port] : ports) {
    auto key = _canonical_service_key(svc);
    if (!is_canonical(key)) continue;
    set_allocation_port(written, key, port);
    obj[key] = port;
  }
  system_files::write(allocation_file(project_dir), dump_pretty(obj), {.keep_existing_mode = true});
  return written;
}

// Tries three sources and stops at the first that names a known service: runtime_services at the
// top level, the same key in tech_stack, then inference from the stack's fields. A list holding
// only unknown names counts as empty and falls through.
std::vector<std::string> get_required_services_from_meta(const ojson& meta) {
  if (!meta.is_object()) return {};
  if (auto it = meta.find("runtime_services"); it != meta.end()) {
    auto found = services_of(*it);
    if (!found.empty()) return found;
  }
  ojson tech = ojson::object();
  if (auto it = meta.find("tech_stack"); it != meta.end() && it->is_object()) tech = *it;
  if (auto it = tech.find("runtime_services"); it != tech.end()) {
    auto found = services_of(*it);
    if (!found.empty()) return found;
  }
  // A missing field reads as null, so the tests below need no separate case for absence.
  auto field = [&](const char* key) {
    auto it = tech.find(key);
    return it == tech.end() ? ojson(nullptr) : *it;
  };
  // Without an architecture value neither side is excluded; "backend-only" suppresses a frontend
  // even if the stack names one.
  ojson arch = meta.value("architecture", ojson(nullptr));
  std::vector<std::string> inferred;
  if (arch != "backend-only" && json_truthy(field("frontend"))) inferred.push_back("frontend");
  if (arch != "frontend-only" && json_truthy(field("backend"))) inferred.push_back("backend");
  auto db = field("database");
  bool has_db = false;
  // An object counts as a database only if its type or primary is filled in: {"name": "x"} adds
  // none, while a plain "postgres" does.
  if (db.is_object()) {
    has_db = json_truthy(db.value("type", ojson(nullptr))) ||
             json_truthy(db.value("primary", ojson(nullptr)));
  } else {
    has_db = json_truthy(db);
  }
  if (has_db) inferred.push_back("database");
  bool redis = json_truthy(field("cache"));
  if (!redis) {
    for (auto it = tech.begin(); it != tech.end() && !redis; ++it) {
      // Nested values are searched in their serialised form, so {"queue": {"broker": "Redis"}}
      // adds redis even without a cache field.
      auto text = it->is_string() ? it->get<std::string>() : it->dump();
      redis = to_lower(text).find("redis") != std::string::npos;
    }
  }
  if (redis) inferred.push_back("redis");
  return normalize_services(inferred);
}

// Explicit services come first, then the project metadata, then the services already holding a
// port. The result can be empty, which reallocate_project_ports treats as an error.
std::vector<std::string> resolve_project_required_services(
    const fs::path& project_dir, const std::optional<std::vector<std::string>>& services) {
  if (services) {
    auto given = normalize_services(*services);
    if (!given.empty()) return given;
  }
  // Metadata that cannot be read is logged and passed over, so the saved allocation still gets its
  // turn.
  try {
    if (auto meta = load_project_meta(project_dir)) {
      auto inferred = get_required_services_from_meta(*meta);
      if (!inferred.empty()) return inferred;
    }
  } catch (const std::exception& e) {
    port_log()->debug("读取 project-meta.json 推断服务失败: {}", e.what());
  }
  std::vector<std::string> keys;
  if (auto current = load_project_allocated_ports(project_dir))
    for (const auto& [svc, port] : *current) keys.push_back(svc);
  return normalize_services(keys);
}

// Edits a copy of the in-memory index and saves it only if something was removed, which the result
// tells. The caller must hold the index lock and have reloaded. Ports in keep survive both passes
// below.
bool _clear_project_port_records(PortManager& manager, const std::string& project_id,
                                 const std::optional<fs::path>& project_dir,
                                 const std::set<int>& keep) {
  auto index = manager.ports();
  auto& ports = index["ports"];
  std::optional<std::string> folder;
  if (project_dir) folder = folder_name(*project_dir);
  // Keys are collected first and erased afterwards, because erasing from the JSON object during
  // the loop would invalidate its iterators.
  std::vector<std::string> remove;
  for (auto it = ports.begin(); it != ports.end(); ++it) {
    auto port = parse_port_key(it.key());
    if (!port) {
      port_log()->debug("跳过无效端口字符串 '{}': invalid literal", it.key());
      continue;
    }
    if (keep.count(*port)) continue;
    if (is_project_owner(owner_of(it.value()), project_id, folder)) remove.push_back(it.key());
  }
  if (project_dir) {
    if (auto alloc = load_project_allocated_ports(*project_dir)) {
      for (const auto& [svc, port] : *alloc) {
        if (keep.count(port)) continue;
        auto key = std::to_string(port);
        if (ports.contains(key) && std::find(remove.begin(), remove.end(), key) == remove.end())
          remove.push_back(key);
      }
    }
  }
  if (remove.empty()) return false;
  for (const auto& key : remove) ports.erase(key);
  manager.set_ports(std::move(index));
  manager._save();
  return true;
}

// Keeps the ports the project has, allocates the missing ones and drops those of services no
// longer wanted. With frontend 3000 and redis 6400 saved and frontend and backend wanted, 3000
// stays, backend gets a new port and the record of 6400 goes. It throws if a saved port is
// registered to another project; the project's files are then unchanged, though records registered
// earlier in the loop remain.
PortAllocation reconcile_project_ports(const std::string& project_id, const fs::path& project_dir,
                                       const std::vector<std::string>& services) {
  auto wanted = normalize_services(services);
  auto& mgr = get_port_manager();
  auto folder = folder_name(project_dir);
  PortAllocation result;
  {
    // Held over the whole block, so that no other holder of the lock can take a port between the
    // ownership check and the registration.
    auto lock = mgr.lock_index();
    mgr.reload();
    auto current = load_project_allocated_ports(project_dir).value_or(PortAllocation{});

    std::map<std::string, int> kept;
    for (const auto& svc : wanted) {
      auto port = allocation_port(current, svc);
      if (!port) continue;
      auto record = mgr.get_port_info(*port);
      auto canonical = _service_owner(project_id, svc);
      if (!record.is_null()) {
        auto owner = owner_of(record);
        if (!is_accepted_owner(owner, project_id, folder, svc))
          throw std::runtime_error(fmt::format("端口 {} 已登记给其他项目: {}", *port, owner));
        // A record under an older owner form is rewritten with the canonical owner, carrying over
        // its feature and creation time.
        if (owner != canonical)
          mgr.register_allocated_port(canonical, *port, record.value("feature_id", ojson(nullptr)),
                                      false, record.value("created_at", ojson(nullptr)));
      } else {
        mgr.register_allocated_port(canonical, *port);
      }
      kept[svc] = *port;
    }
    // Runs after the loop above has registered the kept ports. In a single loop, a new service
    // could be given a port that a later service still holds only in the allocation file.
    for (const auto& svc : wanted) {
      auto it = kept.find(svc);
      int port = it != kept.end() ? it->second : mgr.allocate_port(_service_owner(project_id, svc));
      result.emplace_back(svc, port);
    }

    std::set<int> new_ports;
    for (const auto& [svc, port] : result) new_ports.insert(port);
    // Copied only now so that it includes the records just added; an earlier copy would erase them
    // when set back.
    auto index = mgr.ports();
    bool removed = false;
    for (const auto& [svc, port] : current) {
      if (std::find(wanted.begin(), wanted.end(), svc) != wanted.end()) continue;
      if (new_ports.count(port)) continue;
      removed = index["ports"].erase(std::to_string(port)) > 0 || removed;
    }
    if (removed) {
      mgr.set_ports(std::move(index));
      mgr._save();
    }
    _clear_project_port_records(mgr, project_id, project_dir, new_ports);
  }
  // The allocation file has to be written first, because the env sync reads the ports back from
  // it.
  save_project_allocated_ports(project_dir, result);
  sync_project_port_env_file(project_dir);
  return result;
}

// Gives the wanted services new ports, or the requested ones. The checks and choices all come
// before the first change to the index, so a rejected request leaves index and files as they were.
PortAllocation reallocate_project_ports(const std::string& project_id, const fs::path& project_dir,
                                        const std::optional<std::vector<std::string>>& services,
                                        const std::map<std::string, int>& requested_ports) {
  auto wanted = resolve_project_required_services(project_dir, services);
  if (wanted.empty()) throw std::invalid_argument("无法确定需要重新分配端口的服务");
  auto& mgr = get_port_manager();
  auto folder = folder_name(project_dir);

  // Requests are brought to canonical names, and those for services outside wanted are ignored.
  std::map<std::string, int> requested;
  for (const auto& [svc, port] : requested_ports) {
    auto key = _canonical_service_key(svc);
    if (std::find(wanted.begin(), wanted.end(), key) != wanted.end()) requested[key] = port;
  }

  PortAllocation result;
  {
    auto lock = mgr.lock_index();
    mgr.reload();
    // Starts with the project's present ports so that an automatic choice differs from them: a
    // frontend on 3000 is moved even if 3000 has become free. An explicit request may still name a
    // present port.
    std::set<int> reserved;
    if (auto current = load_project_allocated_ports(project_dir))
      for (const auto& [svc, port] : *current) reserved.insert(port);

    std::map<std::string, int> chosen;
    for (const auto& svc : wanted) {
      auto it = requested.find(svc);
      if (it == requested.end()) continue;
      int port = it->second;
      if (port < mgr.port_min() || port > mgr.port_max())
        throw std::invalid_argument(fmt::format("服务 {} 指定的端口 {} 超出允许范围 ({}-{})", svc,
                                                port, mgr.port_min(), mgr.port_max()));
      for (const auto& [other, other_port] : requested)
        if (other != svc && other_port == port)
          throw std::invalid_argument(fmt::format("端口 {} 被多个服务重复指定", port));
      auto record = mgr.get_port_info(port);
      bool own = false;
      if (!record.is_null()) {
        own = is_accepted_owner(owner_of(record), project_id, folder, svc);
        if (!own) throw std::invalid_argument(fmt::format("端口 {} 已被其他项目分配", port));
      }
      // A port already recorded for this service skips the bind test, since the service itself may
      // be running on it and would make the test fail.
      if (!own && !mgr.is_port_available(port))
        throw std::invalid_argument(fmt::format("端口 {} 已被系统进程占用", port));
      chosen[svc] = port;
      reserved.insert(port);
    }
    // Automatic choices come after the explicit ones, whose ports are in reserved by now, so the
    // two cannot collide.
    for (const auto& svc : wanted) {
      if (chosen.count(svc)) continue;
      int port = mgr.find_available_port(reserved);
      chosen[svc] = port;
      reserved.insert(port);
    }
    // No keep set is passed, so records of services outside wanted go as well; the allocation file
    // written below likewise lists only wanted. Clearing must precede registering, or the new
    // records would be removed again.
    _clear_project_port_records(mgr, project_id, project_dir);
    for (const auto& svc : wanted) {
      mgr.register_allocated_port(_service_owner(project_id, svc), chosen[svc]);
      result.emplace_back(svc, chosen[svc]);
    }
  }
  save_project_allocated_ports(project_dir, result);
  sync_project_port_env_file(project_dir);
  return result;
}

// Frees the ports in the index only; the project's allocation and env files are not changed.
void release_project_ports(const std::string& project_id,
                           const std::optional<fs::path>& project_dir) {
  auto& mgr = get_port_manager();
  auto lock = mgr.lock_index();
  mgr.reload();
  _clear_project_port_records(mgr, project_id, project_dir);
}

// Builds the index anew from the allocation files of the known projects. The old index supplies
// only meta, feature ids and creation times, so records that no allocation file backs disappear.
// If two projects claim 3000, the one that comes first in the project list keeps it and the other
// is moved to a free port.
PortIndexRebuild rebuild_global_port_index() {
  PortIndexRebuild out;
  auto& mgr = get_port_manager();
  auto projects = project_data::load_projects();
  std::vector<std::pair<fs::path, PortAllocation>> changed;
  {
    auto lock = mgr.lock_index();
    auto current = mgr._load();
    // The old index stays in memory during the rebuild. find_available_port reads it, so a
    // replacement port also avoids ports that a later project in the loop may still claim.
    mgr.set_ports(current);
    ojson fresh{{"ports", ojson::object()}, {"meta", current["meta"]}};
    auto& fresh_ports = fresh["ports"];
    for (auto entry = projects.begin(); entry != projects.end(); ++entry) {
      const auto& pid = entry.key();
      const auto& record = entry.value();
      auto path_it = record.find("path");
      if (!record.is_object() || path_it == record.end() || !path_it->is_string() ||
          path_it->get_ref<const std::string&>().empty())
        continue;
      fs::path project_dir = path_it->get<std::string>();
      std::optional<PortAllocation> alloc;
      try {
        alloc = load_project_allocated_ports(project_dir);
      } catch (const ProjectFolderOutsideError& e) {
        // One project whose data folder leads out of it keeps no port; the others are indexed.
        out.warnings.push_back(fmt::format("跳过项目 {}: {}", pid, e.what()));
        continue;
      }
      if (!alloc || alloc->empty()) continue;
      bool alloc_changed = false;
      // Bound by reference: assigning port below changes alloc itself, which is then queued in
      // changed and saved.
      for (auto& [svc, port] : *alloc) {
        auto owner = _service_owner(pid, svc);
        auto key = std::to_string(port);
        ojson old = current["ports"].contains(key) ? current["ports"][key] : ojson(nullptr);
        ojson feature_id = old.is_object() ? old.value("feature_id", ojson(nullptr)) : ojson(nullptr);
        ojson created_at = old.is_object() ? old.value("created_at", ojson(nullptr)) : ojson(nullptr);
        // Only a record without a time gets a new one. Stamping each record afresh would make the
        // result differ from the file on every run and defeat the comparison at the end.
        if (created_at.is_null()) created_at = local_iso_now();
        if (!fresh_ports.contains(key)) {
          fresh_ports[key] = ojson{{"project_id", owner},
                                   {"feature_id", feature_id},
                                   {"status", "allocated"},
                                   {"created_at", created_at}};
          continue;
        }
        auto conflict_owner = owner_of(fresh_ports[key]);
        out.warnings.push_back(
            fmt::format("端口 {} 冲突: {} vs {}，为 {} 重新分配", port, conflict_owner, owner, owner));
        // Collected again for each conflict, because ports handed out earlier in this rebuild are
        // in the fresh index but not in the one find_available_port reads.
        std::set<int> exclude;
        for (auto it = fresh_ports.begin(); it != fresh_ports.end(); ++it)
          if (auto p = parse_port_key(it.key())) exclude.insert(*p);
        int new_port = mgr.find_available_port(exclude);
        fresh_ports[std::to_string(new_port)] = ojson{{"project_id", owner},
                                                      {"feature_id", feature_id},
                                                      {"status", "allocated"},
                                                      {"created_at", local_iso_now()}};
        out.warnings.push_back(
            fmt::format("  → {} 的 {} 端口从 {} 改为 {}", owner, svc, port, new_port));
        port = new_port;
        alloc_changed = true;
      }
      if (alloc_changed) changed.emplace_back(project_dir, *alloc);
    }
    out.count = static_cast<int>(fresh_ports.size());
    // A start that finds the index as it would write it leaves the file alone, and so does one
    // with no file and nothing to record (a missing file reads as the empty index).
    const auto on_disk = read_text_file(mgr.index_path());
    const bool unchanged = on_disk ? *on_disk == dump_pretty(fresh) : fresh == current;
    mgr.set_ports(std::move(fresh));
    if (!unchanged) mgr._save();
  }
  // Done after the index lock is released. A failure for one project becomes a warning and the
  // others are still written; the index already holds the new port.
  for (const auto& [dir, alloc] : changed) {
    try {
      save_project_allocated_ports(dir, alloc);
      sync_project_port_env_file(dir);
    } catch (const std::exception& e) {
      out.warnings.push_back(fmt::format("更新 {} 的端口文件失败: {}", dir.string(), e.what()));
    }
  }
  // Counts projects, not ports: two moved ports in one project add one.
  out.resolved_conflicts = static_cast<int>(changed.size());
  return out;
}

// Ports of 0 are left out. The map sorts the names, so the same allocation always gives the same
// block text.
EnvMap build_project_port_env_values(const fs::path& project_dir) {
  EnvMap out;
  auto alloc = load_project_allocated_ports(project_dir);
  if (!alloc) return out;
  for (const auto& [svc, port] : *alloc) {
    if (port == 0) continue;
    if (const auto* vars = service_vars(svc))
      for (const auto& name : vars->env_file) out[name] = std::to_string(port);
  }
  return out;
}

std::optional<fs::path> sync_project_port_env_file(const fs::path& project_dir,
                                                   const std::string& file_name) {
  auto values = build_project_port_env_values(project_dir);
  // Through the file layer: an env file that is a link out of the project is refused (409),
  // its target's text never copied into the project.
  const SystemPath file = SystemPath::project_file(project_dir, file_name);
  auto path = project_dir / file_name;
  bool exists = system_files::exists(file);
  // Nothing to write and no file means no file is created. If the file exists but there are no
  // ports, the block is still written with its two markers alone, which clears earlier values.
  if (values.empty() && !exists) return std::nullopt;

  std::string block = kEnvBegin;
  for (const auto& [name, value] : values) block += "\n" + name + "=" + value;
  block += "\n";
  block += kEnvEnd;

  std::string text;
  if (exists) {
    // Stops here because going on with empty text would replace the user's own settings with just
    // the block.
    auto content = system_files::read(file);
    if (!content) throw std::runtime_error("无法读取 " + path.string());
    text = std::move(*content);
  }
  // Replaces the block where it stands and leaves the text around it alone. The span includes the
  // line feed after the end marker, so adding one back keeps repeated runs from growing the file.
  if (auto span = find_managed_block(text)) {
    text = text.substr(0, span->first) + block + "\n" + text.substr(span->second);
  } else {
    // Without a block, trailing white space is cut and the block goes to the end after one blank
    // line: "A=1" is followed by an empty line and then the begin marker.
    size_t end = text.find_last_not_of(" \t\r\n\f\v");
    text = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    if (!text.empty()) text += "\n\n";
    text += block + "\n";
  }
  system_files::write(file, text, {.keep_existing_mode = true, .follow_links = true});
  return path;
}

// A missing or empty base means the environment of this process; a non-empty base is used alone,
// without merging the two.
EnvMap build_project_port_env(const fs::path& project_dir, const std::optional<EnvMap>& base) {
  EnvMap env;
  if (base && !base->empty()) {
    env = *base;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Entries without one
      // are skipped.
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  auto alloc = load_project_allocated_ports(project_dir);
  if (!alloc) return env;
  // Applied last so that the project's ports override inherited values: a frontend on 3000 sets
  // FRONTEND_PORT and FRONTEND_HOST_PORT to 3000 and BASE_URL to a localhost address with that
  // port.
  for (const auto& [svc, port] : *alloc) {
    if (port == 0) continue;
    const auto* vars = service_vars(svc);
    if (!vars) continue;
    for (const auto& name : vars->child) env[name] = std::to_string(port);
    if (vars->url_var) env[vars->url_var] = "http://localhost:" + std::to_string(port);
  }
  return env;
}

}  // namespace quorvanel
