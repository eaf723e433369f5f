/*
 * Keeps attachments in memory from their arrival as pending until they are consumed, expire or are
 * removed. entries_ holds the records by id and order_ holds the same ids in order of arrival, so
 * both must change together under mu_. Adding and the pending lookups first expire what is
 * overdue. Consumed and expired records stay readable through get() until trimming drops the
 * oldest above a limit.
 */
#include "backend/bridge/attachment_inbox.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "backend/utils/json_io.h"
#include "backend/utils/process_object.h"

namespace quorvanel::bridge {
namespace {

using oj = nlohmann::ordered_json;

double inbox_system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_image_mime(std::string_view mime_type) {
  return std::find(IMAGE_MIMES.begin(), IMAGE_MIMES.end(), mime_type) != IMAGE_MIMES.end();
}

oj AttachmentMeta::serialise() const {
  oj out = oj::object();
  out["id"] = id;
  out["project_id"] = project_id;
  out["channel"] = channel;
  out["filename"] = filename;
  out["mime_type"] = mime_type;
  out["status"] = status;
  out["created_at"] = created_at;
  out["window_id"] = json_or_null<oj>(window_id);
  out["caption"] = json_or_null<oj>(caption);
  return out;
}

AttachmentInbox::AttachmentInbox(AttachmentInboxOptions options) : options_(std::move(options)) {}

double AttachmentInbox::now() const { return options_.clock ? options_.clock() : inbox_system_now(); }

// An early answer only: the lock is released on return and nothing is reserved, so add() checks
// again.
void AttachmentInbox::check_room(std::string_view project_id, size_t size) {
  std::lock_guard lock(mu_);
  expire_locked(now());
  check_room_locked(project_id, size);
}

// The caller holds mu_ and has already expired overdue entries, which would otherwise still take
// up room. Only pending entries count.
void AttachmentInbox::check_room_locked(std::string_view project_id, size_t size) const {
  if (size > options_.max_file_bytes)
    throw InboxRefused(413, "Attachment too large: at most " + std::to_string(options_.max_file_bytes) + " bytes");
  size_t count = 0, bytes = 0, total = 0;
  for (const auto& [id, e] : entries_) {
    if (e.status != "pending") continue;
    ++total;
    if (e.project_id != project_id) continue;
    ++count;
    bytes += e.size_bytes;
  }
  if (total >= options_.max_pending_total)
    throw InboxRefused(409, "Attachment inbox full: at most " + std::to_string(options_.max_pending_total) +
                                " pending attachments");
  if (count >= options_.max_pending_per_project)
    throw InboxRefused(409, "Attachment inbox full: at most " + std::to_string(options_.max_pending_per_project) +
                                " pending attachments per project");
  // Reaching the limit exactly is allowed: with a limit of 100 and 70 pending, 30 more fit and 31
  // are refused.
  if (bytes + size > options_.max_pending_bytes_per_project)
    throw InboxRefused(409, "Attachment inbox full: at most " +
                                std::to_string(options_.max_pending_bytes_per_project) +
                                " pending bytes per project");
}

AttachmentMeta AttachmentInbox::add(AttachmentMeta entry) {
  std::lock_guard lock(mu_);
  const double t = now();
  expire_locked(t);
  // Runs before anything changes, so a refusal leaves an existing entry with the same id in place.
  check_room_locked(entry.project_id, entry.size_bytes);
  // Zero means unset. A time given by the caller is kept, and the entry's lifetime counts from it.
  if (entry.created_at == 0) entry.created_at = t;
  entry.status = "pending";
  // A known id is replaced and moves to the end; leaving its old place in order_ would make
  // get_pending() list it twice.
  if (entries_.erase(entry.id) > 0) order_.erase(std::remove(order_.begin(), order_.end(), entry.id), order_.end());
  order_.push_back(entry.id);
  entries_[entry.id] = entry;
  return entry;
}

std::vector<AttachmentMeta> AttachmentInbox::get_pending(std::string_view project_id,
                                                         std::optional<std::string_view> channel,
                                                         std::optional<std::string_view> window_id) {
  std::lock_guard lock(mu_);
  expire_locked(now());
  std::vector<AttachmentMeta> out;
  for (const auto& id : order_) {
    const auto& e = entries_.at(id);
    if (e.project_id != project_id || e.status != "pending") continue;
    if (channel && e.channel != *channel) continue;
    // An entry bound to no window matches every window; only one bound to a different window is
    // skipped.
    if (window_id && e.window_id && *e.window_id != *window_id) continue;
    out.push_back(e);
  }
  return out;
}

std::optional<AttachmentMeta> AttachmentInbox::get_pending_by_id(std::string_view project_id,
                                                                 std::string_view attachment_id) {
  std::lock_guard lock(mu_);
  expire_locked(now());
  auto it = entries_.find(attachment_id);
  // An id of another project gets the same answer as an unknown one.
  if (it == entries_.end() || it->second.project_id != project_id || it->second.status != "pending")
    return std::nullopt;
  return it->second;
}

void AttachmentInbox::consume(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  // Unknown ids are skipped, and an entry that had already expired becomes consumed too.
  for (const auto& id : ids)
    if (auto it = entries_.find(id); it != entries_.end()) it->second.status = "consumed";
  trim_final_locked();
}

bool AttachmentInbox::remove(std::string_view attachment_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(attachment_id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), attachment_id), order_.end());
  return true;
}

void AttachmentInbox::clear_pending(std::string_view project_id) {
  std::lock_guard lock(mu_);
  // The predicate erases the record while erase_if drops its id, keeping both containers in step.
  // It uses the lookup unchecked, relying on every id in order_ having a record.
  std::erase_if(order_, [&](const std::string& id) {
    auto it = entries_.find(id);
    if (it->second.project_id != project_id || it->second.status != "pending") return false;
    entries_.erase(it);
    return true;
  });
}

void AttachmentInbox::expire() {
  std::lock_guard lock(mu_);
  expire_locked(now());
}

// Returns an entry of any status without expiring first, so an overdue one may still read as
// pending.
std::optional<AttachmentMeta> AttachmentInbox::get(std::string_view attachment_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(attachment_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void AttachmentInbox::expire_locked(double t) {
  bool changed = false;
  for (auto& [id, e] : entries_) {
    // The comparison is strict: with a lifetime of 60 s, an entry created at 100 is still pending
    // at 160 and expires after that.
    if (e.status == "pending" && t - e.created_at > options_.ttl_seconds) {
      e.status = "expired";
      changed = true;
    }
  }
  // Trimming waits for the loop to end because it erases from entries_, which the loop is
  // iterating.
  if (changed) trim_final_locked();
}

void AttachmentInbox::trim_final_locked() {
  size_t finals = 0;
  for (const auto& [id, e] : entries_)
    if (e.status != "pending") ++finals;
  if (finals <= options_.max_final_entries) return;
  // Five finished entries with a limit of two give a drop of three. Walking order_ removes those
  // that arrived first, whenever they finished, and passes over pending ones.
  size_t drop = finals - options_.max_final_entries;
  std::erase_if(order_, [&](const std::string& id) {
    if (drop == 0) return false;
    auto it = entries_.find(id);
    if (it->second.status == "pending") return false;
    entries_.erase(it);
    --drop;
    return true;
  });
}

AttachmentInbox& attachment_inbox() { return process_object<AttachmentInbox>(); }

}  // namespace quorvanel::bridge
