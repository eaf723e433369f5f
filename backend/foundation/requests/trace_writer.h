// backend/foundation/requests/trace_writer.h: the background writer of the trace store.
//
// Callers on any thread (the event loop above all) hand over a finished line and the file it
// belongs to; one thread of the writer's own appends the lines in batches (gathered for
// `gather_delay`, so one wake-up serves many appends), each batch's lines of one file in one
// write, in the order they were handed over. Files stay open while lines
// keep coming (at most `max_open_files`, the least recently used closed first) and are all
// closed once the writer has been idle for `idle_close`; a file whose name was removed
// meanwhile is opened afresh. A missing folder of the file is created, and the one above it,
// no further up.
//
// Each folder's files are bounded in number and bytes (TraceWriterOptions), the oldest removed
// first. The queue is bounded in lines and bytes: a line that does not fit is dropped and counted
// (never a wait), and the writer logs the count at WARNING at most once per
// `drop_warning_interval`. Write failures are counted and logged at DEBUG.
//
// Thread-safe. The writer thread starts with the first line and ends in stop(); a line
// appended after stop() starts it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvanel {

struct TraceWriterOptions {
  size_t max_queued_lines = 20000;
  size_t max_queued_bytes = 16u << 20;
  size_t max_open_files = 64;
  std::chrono::milliseconds idle_close{1000};
  // Before taking a batch, the writer waits this long for more lines to join it.
  std::chrono::milliseconds gather_delay{2};
  std::chrono::milliseconds drop_warning_interval{10000};
  // The files of one folder (a day of traces) the writer lets stand, counted and sized over the
  // counted files of that folder (its ".jsonl" files there before included): a new file past
  // the count, or bytes past the size, remove the folder's oldest files first (by modification
  // time).
  size_t max_files_per_folder = 20000;
  uint64_t max_bytes_per_folder = 200ull << 20;
};

struct TraceWriterStats {
  uint64_t appended = 0;  // lines taken into the queue
  uint64_t written = 0;   // lines the writer is done with: in their file, or counted in `failed`
  uint64_t dropped = 0;   // lines refused because the queue was full
  uint64_t failed = 0;    // lines lost to a file-system error
  size_t queued = 0;      // lines waiting, not yet taken by the writer thread
};

class TraceWriter {
 public:
  explicit TraceWriter(TraceWriterOptions options = {});
  // Stops the writer: what was appended is written first.
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Queues `line` (with its line end) for the end of the file at path `file`. Never blocks on
  // the file system and never throws; false when the line was dropped. A file appended to with
  // `counted` false (a folder's own summary) is neither counted in its folder's bounds nor ever
  // removed for them.
  bool append(std::string file, std::string line, bool counted = true) noexcept;
  // Waits until every line appended before the call has been written, at most `timeout`;
  // false on time-out.
  bool flush(std::chrono::milliseconds timeout);
  // flush(timeout), then ends the writer thread and closes its files. When the flush times
  // out (a file system that hangs), the thread is left to finish on its own and false is
  // returned; the lines it still holds may be lost when the process ends.
  bool stop(std::chrono::milliseconds timeout);
  TraceWriterStats stats() const;
  // Replaces the folder bounds of the options (for the lines written from now on).
  void set_folder_limits(size_t max_files, uint64_t max_bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvanel
