/*
 * Cuts one pcapng stream into files at block boundaries. open makes the first file and a pipe and
 * gives back a path to the pipe's write end; the journal opens that path, and then start closes
 * the ring's own write descriptor and runs a thread that reads until end of file. There run puts
 * whole blocks together, take_block writes them and judges sizes and packets, and switch_due tells
 * when a cut by time is next. The journal has to be closed before finish, which joins the thread
 * and only then reads error_ and lost_.
 */
#include "recorder/file_ring.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pcapng/pcapng.h"
#include "platform/bounded_write.h"
#include "platform/retry.h"
#include "platform/thread.h"

namespace recorder {

namespace {

using sys_clock = std::chrono::system_clock;

uint32_t u32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// Whole intervals since the epoch, so cuts fall on multiples of the interval: for 3600 seconds,
// 7199 gives 1 and 7200 gives 2. seconds must not be 0.
int64_t interval_of(sys_clock::time_point t, uint64_t seconds) {
  return static_cast<int64_t>(sys_clock::to_time_t(t)) / static_cast<int64_t>(seconds);
}

}  // namespace

file_ring::file_ring(std::string name, ring_option ring, stop_option stop)
    : single_(name), ring_(ring), stop_(stop) {
  // dumpcap's way: the name's extension goes after the number and time.
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // run/cap.pcapng splits into run/cap and .pcapng. A dot in a directory's name, or one that
  // begins the file's name after a slash as in run/.cap, starts no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    prefix_ = name.substr(0, dot);
    suffix_ = name.substr(dot);
  } else {
    prefix_ = name;
  }
}

file_ring::~file_ring() {
  int error;
  finish(error);
}

std::string file_ring::name_of(uint64_t n, sys_clock::time_point t) const {
  if (!ring_on()) return single_;
  std::time_t seconds = sys_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::snprintf(text, sizeof text, "_%05llu_", static_cast<unsigned long long>(n % 100000));
  char when[20];
  std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &local);
  return prefix_ + text + when + suffix_;
}

std::string file_ring::current() const {
  std::lock_guard hold(names_);
  return current_;
}

int file_ring::open(std::string& journal_path) {
  if (int err = begin_file(sys_clock::now())) return err;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  read_fd_ = ends[0];
  write_fd_ = ends[1];
  // Room for a burst of every line while this thread writes a file out.
  ::fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
  // Opening this path makes a new description of the same pipe, so the journal's end stays open
  // when start closes write_fd_.
  journal_path = "/proc/self/fd/" + std::to_string(write_fd_);
  return 0;
}

void file_ring::start(std::function<void()> stopped) {
  stopped_ = std::move(stopped);
  // Only the journal's own description writes the pipe: its end is seen when that closes.
  ::close(write_fd_);
  write_fd_ = -1;
  thread_ = platform::start_thread("file ring", [this] { run(); });
}

int file_ring::begin_file(sys_clock::time_point now) {
  uint64_t n = files_.load(std::memory_order_relaxed) + 1;
  std::string name = name_of(n, now);
  int f = platform::retry_interrupted([&] {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  });
  if (f < 0) return errno;
  fd_ = f;
  files_.store(n, std::memory_order_relaxed);
  {
    std::lock_guard hold(names_);
    current_ = name;
  }
  made_.push_back(name);
  // Keep the newest files: the oldest goes once a new one is begun.
  if (ring_.files && made_.size() > ring_.files) {
    ::unlink(made_.front().c_str());
    made_.erase(made_.begin());
  }
  file_bytes_ = 0;
  file_packets_ = 0;
  file_began_ = std::chrono::steady_clock::now();
  if (ring_.interval_s) file_interval_ = interval_of(now, ring_.interval_s);
  // Empty for the first file, whose headers come through the pipe. A later file gets the kept
  // interface blocks in their old order, because a pcapng packet names its interface by its index.
  if (!section_.empty()) {
    write(reinterpret_cast<const uint8_t*>(section_.data()), section_.size(), 0);
    for (const std::string& i : interfaces_)
      write(reinterpret_cast<const uint8_t*>(i.data()), i.size(), 0);
  }
  return 0;
}

void file_ring::end_file() {
  if (fd_ < 0) return;
  if (::close(fd_) != 0 && errno != EINTR && error_ == 0) error_ = errno;
  fd_ = -1;
}

void file_ring::write(const uint8_t* data, size_t size, size_t line_bytes) {
  // After the first error nothing more is written to any file; run still empties the pipe, so that
  // the journal is not held up, and the line bytes are counted as lost.
  if (fd_ < 0 || error_ != 0) {
    lost_ += line_bytes;
    return;
  }
  if (int err = platform::bounded_write(fd_, data, size)) {
    error_ = err;
    lost_ += line_bytes;
    return;
  }
  file_bytes_ += size;
}

std::chrono::steady_clock::time_point file_ring::switch_due() const {
  auto due = std::chrono::steady_clock::time_point::max();
  if (ring_.duration_s) due = file_began_ + std::chrono::seconds(ring_.duration_s);
  if (ring_.interval_s) {
    auto next = sys_clock::from_time_t(
        static_cast<std::time_t>((file_interval_ + 1) * static_cast<int64_t>(ring_.interval_s)));
    auto in = next - sys_clock::now();
    due = std::min(due, std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(in));
  }
  return due;
}

// One whole block of the stream: kept when it describes, written where it belongs.
void file_ring::take_block(const uint8_t* block, size_t size) {
  uint32_t type = u32(block);
  if (type == pcapng::section_header) {
    section_.assign(reinterpret_cast<const char*>(block), size);
    interfaces_.clear();
    write(block, size, 0);
    return;
  }
  if (type == pcapng::interface_description) {
    interfaces_.emplace_back(reinterpret_cast<const char*>(block), size);
    write(block, size, 0);
    return;
  }
  // In an enhanced packet block the captured length is at byte 20, and the fixed fields end at 28.
  size_t line_bytes = type == pcapng::enhanced_packet && size >= 28 ? u32(block + 20) : 0;
  if (stop_met_) return;  // after the stop, the rest is not wanted
  bool packet = type == pcapng::enhanced_packet;
  // The size a file has reached ends it at the next packet, as dumpcap's filesize does.
  if (packet && ring_.filesize_kb && file_packets_ > 0 && file_bytes_ >= ring_.filesize_kb * 1000) {
    // With files:2 and the second file full, the run stops instead of beginning a third, and this
    // packet goes into no file.
    if (stop_.files && files_.load() >= stop_.files) {
      stop_met_ = true;
      stopped_();
      return;
    }
    end_file();
    if (int err = begin_file(sys_clock::now()); err && error_ == 0) error_ = err;
  }
  write(block, size, line_bytes);
  if (!packet) return;
  ++file_packets_;
  ++packets_;
  if ((stop_.packets && packets_ >= stop_.packets) ||
      (stop_.filesize_kb && file_bytes_ >= stop_.filesize_kb * 1000)) {
    stop_met_ = true;
    stopped_();
  }
}

void file_ring::run() {
  std::vector<uint8_t> stream;
  size_t used = 0;  // bytes of stream at its front already taken
  uint8_t chunk[65536];
  for (;;) {
    int timeout = -1;
    if (!stop_met_ && (ring_.duration_s || ring_.interval_s)) {
      auto left = switch_due() - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        if (stop_.files && files_.load() >= stop_.files) {
          stop_met_ = true;
          stopped_();
        } else {
          end_file();
          if (int err = begin_file(sys_clock::now()); err && error_ == 0) error_ = err;
        }
        continue;
      }
      // Rounded up: with 0.4 ms left the cast gives 0, and poll would return at once again and
      // again until the time came.
      timeout =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    }
    pollfd p{read_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout) == 0) continue;
    ssize_t n = platform::retry_interrupted([&] { return ::read(read_fd_, chunk, sizeof chunk); });
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) continue;
      break;
    }
    stream.insert(stream.end(), chunk, chunk + n);
    while (stream.size() - used >= 8) {
      uint32_t length = u32(stream.data() + used + 4);
      // A block not yet whole stays for the next read: of 140 bytes, 100 wait in stream for the
      // other 40. No block is shorter than 12, its type and two lengths.
      if (length < 12 || stream.size() - used < length) break;
      take_block(stream.data() + used, length);
      used += length;
    }
    if (used > 0) {
      stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(used));
      used = 0;
    }
  }
  end_file();
}

// Without start there is no thread to join and just the descriptors are closed. A second call, as
// the destructor makes after an explicit one, finds them at -1 and gives the same result.
uint64_t file_ring::finish(int& error) {
  if (thread_.joinable()) thread_.join();
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
  end_file();
  error = error_;
  return lost_;
}

}  // namespace recorder
