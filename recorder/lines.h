#pragma once
// The lines a recorder listens to: each a host serial device, opened, locked and set up as
// twintap's are (wire/host_tty.h), every read handed to the journal with its time. A line
// whose device hangs up or goes away is noted in the journal and looked for again by its
// path; when the path leads to a device again it is set up again and noted back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wake_event.h"
#include "recorder/options.h"
#include "wire/host_tty.h"
#include "wire/journal.h"
#include "wire/line_format.h"

namespace recorder {

class lines {
 public:
  // How often a gone line's path is looked at.
  static constexpr std::chrono::milliseconds look_again{200};

  lines(std::vector<line_option> options, wire::serial_format format, wire::journal& journal);
  lines(const lines&) = delete;
  lines& operator=(const lines&) = delete;

  // Opens and sets up every line, in order: 0, or the errno of the first that failed, failed
  // its index. Each is an interface of the journal from here on.
  int open(size_t& failed);

  // Reads what has come, waiting up to timeout for something (a byte, a wake-up, a line to
  // look for again).
  void serve(std::chrono::milliseconds timeout);
  // Ends a serve from any thread.
  void wake() const { wake_.signal(); }

  size_t size() const { return lines_.size(); }
  const line_option& option(size_t k) const { return lines_[k].option; }
  uint64_t bytes(size_t k) const { return lines_[k].bytes.load(std::memory_order_relaxed); }
  uint64_t conditions(size_t k) const {
    return lines_[k].conditions.load(std::memory_order_relaxed);
  }
  bool up(size_t k) const { return lines_[k].up; }
  // Since when every line has been gone; max() while any is up.
  std::chrono::steady_clock::time_point all_gone_since() const { return all_gone_; }

  // The devices' settings as found, and the devices let go.
  void put_back();

 private:
  struct line {
    line_option option;
    std::unique_ptr<wire::host_tty> tty = std::make_unique<wire::host_tty>();
    bool up = false;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> conditions{0};
  };
  void read(size_t k, short events);
  void lose(size_t k);
  void look_for_gone();
  void note_gone();

  std::vector<line> lines_;
  wire::serial_format format_;
  wire::journal& journal_;
  platform::wake_event wake_;
  std::chrono::steady_clock::time_point looked_{};
  std::chrono::steady_clock::time_point all_gone_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace recorder
