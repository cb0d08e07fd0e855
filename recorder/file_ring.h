#pragma once
// The journal's stream cut into files, as dumpcap's ring: the journal writes into a pipe, and
// a thread of its own takes the stream block by block and writes each block whole into the
// current file. A new file begins with the section header and every interface described so
// far, so that each file is a whole journal and no packet is split or lost at a switch.
// The same thread counts the packets and bytes for the stop conditions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recorder/options.h"

namespace recorder {

class file_ring {
 public:
  // ring: switch conditions (none: one file, named name itself); stop: the conditions the
  // ring judges (packets, filesize, files). name: -w's, its extension kept after the number.
  file_ring(std::string name, ring_option ring, stop_option stop);
  ~file_ring();
  file_ring(const file_ring&) = delete;
  file_ring& operator=(const file_ring&) = delete;

  // Opens the first file and the pipe: 0 or the errno (EEXIST for a file of that name;
  // files are always made new). The name the journal opens to write into the pipe.
  int open(std::string& journal_path);
  // Starts the thread; stopped is called (from it) when a stop condition is met.
  void start(std::function<void()> stopped);
  // After the journal is closed: the rest of the stream written, the file closed. The bytes
  // of the lines lost, error the first failure's errno.
  uint64_t finish(int& error);

  // The file being written, and how many were made.
  std::string current() const;
  uint64_t files() const { return files_.load(std::memory_order_relaxed); }
  // The name of file number n (from 1) begun at time t.
  std::string name_of(uint64_t n, std::chrono::system_clock::time_point t) const;

 private:
  void run();
  int begin_file(std::chrono::system_clock::time_point now);
  void end_file();
  void take_block(const uint8_t* block, size_t size);
  void write(const uint8_t* data, size_t size, size_t line_bytes);
  std::chrono::steady_clock::time_point switch_due() const;
  bool ring_on() const { return ring_.filesize_kb || ring_.duration_s || ring_.interval_s; }

  std::string prefix_, suffix_, single_;
  ring_option ring_;
  stop_option stop_;
  int read_fd_ = -1, write_fd_ = -1;
  int fd_ = -1;
  std::function<void()> stopped_;
  std::thread thread_;

  // The writer's state.
  std::string section_;                  // the section header
  std::vector<std::string> interfaces_;  // every interface block so far
  uint64_t file_bytes_ = 0;
  uint64_t file_packets_ = 0;
  uint64_t packets_ = 0;
  bool stop_met_ = false;
  std::chrono::steady_clock::time_point file_began_;
  int64_t file_interval_ = 0;      // the clock's interval number the file began in
  std::vector<std::string> made_;  // the files kept, oldest first
  int error_ = 0;
  uint64_t lost_ = 0;

  mutable std::mutex names_;
  std::string current_;
  std::atomic<uint64_t> files_{0};
};

}  // namespace recorder
