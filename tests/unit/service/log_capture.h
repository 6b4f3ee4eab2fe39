// Captures the structured log of the code under test, one message per entry.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

// Sends the default spdlog logger into an in-memory sink for the object's lifetime and puts the
// previous logger back on destruction, so nested captures restore correctly only when destroyed in
// reverse order.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  // Returns a copy taken under the lock, so callers can read while other threads are still
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Matches a whole message exactly, not a substring of one.
  bool contains(const std::string& text) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Messages that start with `prefix`, in order.
  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // base_sink's own mutex only guards sink_it_ and flush_, so lines needs a second lock for
    // reads made through lines().
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // Only the message payload is stored, without level or timestamp, so tests compare bare
      // message text.
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace orvane::test
