// tests/support/log_capture.h: keeps every line one named logger writes while it lives.
//
//   qvtest::LogCapture log("skill_logger");
//   ... code under test ...
//   EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{"..."});
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/utils/logger_config.h"

namespace qvtest {

// Attaches a sink of its own to the logger and detaches it at the end. The logger's sink list is
// changed without a lock, so no other thread may log through it while a capture is created or
// destroyed.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(const std::string& logger_name)
      : log_(quorvanel::get_logger(logger_name)), sink_(std::make_shared<Sink>()), saved_level_(log_->level()) {
    // Lets debug lines through whatever level was set; trace lines are still dropped.
    log_->set_level(spdlog::level::debug);
    log_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = log_->sinks();
    // Removes this capture's sink by pointer, so other sinks stay. Nested captures must end in
    // reverse order for the original level to return.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log_->set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const { return sink_->lines(); }
  // Matches the level exactly: asking for warn leaves out errors.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Line> lines() {
      // base_sink holds mutex_ while it calls sink_it_, so only this reader has to lock.
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The payload is the message before any pattern is applied, and it is copied because it is
      // only a view.
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<Line> lines_;
  };

  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace qvtest
