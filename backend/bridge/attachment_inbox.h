// backend/bridge/attachment_inbox.h: the inbox of files the outside agent hands over before a
// bridge chat send.
//
// An entry names a file that was uploaded through the bridge: its picture copy in the image
// cache (cache_id) and its copy among the project's attachments (file_path, project-relative).
// The inbox keeps only these records, in memory; the bytes live in those two stores, written
// there by their own services (atomically, under names they choose: a client's file name
// never becomes a path here). Entries are "pending" until a send selects them ("consumed") or
// TTL seconds pass ("expired", applied whenever an entry is added or pending entries are
// listed or selected, on the inbox's clock, which tests replace).
//
// Bounded: an upload larger than max_file_bytes is refused before anything is stored, and so
// is one that would take a project beyond max_pending_per_project pending entries or
// max_pending_bytes_per_project pending bytes, or the inbox beyond max_pending_total pending
// entries in all (uploads name any project id; an unknown one only fails to store its copy
// among the project's attachments). Consumed and expired entries are kept for the
// record, at most max_final_entries of them in all; beyond that the oldest go.
//
// Threads: any thread; one lock guards the map.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::bridge {

// The media types taken into the image cache.
inline constexpr std::array<std::string_view, 5> IMAGE_MIMES{"image/gif", "image/png", "image/jpeg", "image/webp",
                                                             "image/svg+xml"};
bool is_image_mime(std::string_view mime_type);

struct AttachmentMeta {
  std::string id;  // "att_" + 12 lower-case hex digits
  std::string project_id;
  std::string channel;  // as given at upload
  std::string filename;
  std::string mime_type;
  std::string status = "pending";  // pending, consumed, expired
  std::optional<std::string> cache_id;
  std::string file_path;  // project-relative; "" when the project attachment store failed
  double created_at = 0;
  std::optional<std::string> window_id;  // none: meant for any window
  std::optional<std::string> caption;
  size_t size_bytes = 0;

  // id, project_id, channel, filename, mime_type, status, created_at, window_id, caption
  // (never the cache id, the file path or the size).
  nlohmann::ordered_json serialise() const;
};

struct AttachmentInboxOptions {
  // Epoch seconds with fraction; the system clock when empty.
  std::function<double()> clock;
  double ttl_seconds = 1800;
  size_t max_file_bytes = 10485760;  // the attachment and image stores' own limit
  size_t max_pending_per_project = 50;
  size_t max_pending_bytes_per_project = 104857600;
  size_t max_pending_total = 1000;  // over every project id, registered or not
  size_t max_final_entries = 1000;
};

// An upload the inbox does not take: too large (413) or the project's inbox is full (409).
class InboxRefused : public std::runtime_error {
 public:
  InboxRefused(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class AttachmentInbox {
 public:
  static constexpr double TTL = 1800;

  explicit AttachmentInbox(AttachmentInboxOptions options = {});

  double now() const;
  const AttachmentInboxOptions& options() const { return options_; }

  // Throws InboxRefused when an upload of `size` bytes for the project would be refused
  // (checked again by add).
  void check_room(std::string_view project_id, size_t size);
  // Expires, then stores the entry (its created_at set to now when 0). Throws InboxRefused as
  // check_room does.
  AttachmentMeta add(AttachmentMeta entry);
  // Expires, then the pending entries of the project in upload order; with a channel only
  // those of it; with a window only those whose window is none or equals it.
  std::vector<AttachmentMeta> get_pending(std::string_view project_id, std::optional<std::string_view> channel = {},
                                          std::optional<std::string_view> window_id = {});
  // Expires, then the pending entry of that id and project, or none.
  std::optional<AttachmentMeta> get_pending_by_id(std::string_view project_id, std::string_view attachment_id);
  // Marks the listed ids "consumed" (unknown ids ignored).
  void consume(const std::vector<std::string>& ids);
  // Removes the entry, whatever its status or project; true when it existed.
  bool remove(std::string_view attachment_id);
  // Removes every pending entry of the project.
  void clear_pending(std::string_view project_id);
  // Every pending entry older than the TTL becomes "expired".
  void expire();
  // The entry, or none (tests and diagnostics).
  std::optional<AttachmentMeta> get(std::string_view attachment_id);

 private:
  void expire_locked(double now);
  void check_room_locked(std::string_view project_id, size_t size) const;
  void trim_final_locked();

  const AttachmentInboxOptions options_;
  std::mutex mu_;
  std::map<std::string, AttachmentMeta, std::less<>> entries_;
  std::vector<std::string> order_;  // ids in upload order
};

// The process-wide inbox (backend/utils/process_object.h).
AttachmentInbox& attachment_inbox();

}  // namespace quorvanel::bridge
