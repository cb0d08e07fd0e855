#include "hardware/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/signals.h"

namespace hardware {
namespace {

// Seconds of both lines at full speed; a static block, so only the pages the traffic reaches
// are ever touched.
constexpr uint64_t capacity = uint64_t{1} << 22;
// The longest a byte waits in the buffer before its write starts.
constexpr auto period = std::chrono::milliseconds(500);

uint8_t buffer[capacity];
// Counts of bytes since the open: put by the handlers, taken by the writer. The buffer holds
// [taken, put), each byte at its count modulo the capacity.
std::atomic<uint64_t> put{0};
std::atomic<uint64_t> taken{0};
std::atomic<uint64_t> lost{0};
std::atomic<bool> journal_is_open{false};
// Set by the writer before it waits for a first byte; the handler that finds it set wakes
// it. Both sides store, then load the other's flag, sequentially consistent, so at least one
// of them sees the other: no byte can wait unseen.
std::atomic<bool> idle{false};

int fd = -1;
int first_error = 0;  // writer side, then the closer's
bool failed = false;  // writer side: from the first failed write on, bytes are only counted

std::mutex waits;  // the writer's waits and the wake-ups; never held across a write
std::condition_variable wakeup;
bool stopping = false;

std::mutex closing;  // one close at a time, from the program or the way out
bool closed = false;
std::thread writer;

const char* name_of_journal() {
  const char* name = std::getenv("TWINTAP_JOURNAL");
  return name && *name ? name : nullptr;
}

void wake_writer() {
  std::lock_guard<std::mutex> hold(waits);
  wakeup.notify_one();
}

// Everything the buffer holds now, to the file; after a failure only counted.
void drain() {
  uint64_t from = taken.load(std::memory_order_relaxed);
  uint64_t to = put.load(std::memory_order_acquire);
  while (from != to) {
    uint64_t at = from % capacity;
    auto n = static_cast<size_t>(std::min(to - from, capacity - at));
    if (!failed) {
      ssize_t w = ::write(fd, buffer + at, n);
      if (w < 0 && errno == EINTR) continue;
      if (w > 0) {
        n = static_cast<size_t>(w);
      } else {
        failed = true;
        first_error = w < 0 ? errno : ENOSPC;
      }
    }
    if (failed) lost.fetch_add(n, std::memory_order_relaxed);
    from += n;
    taken.store(from, std::memory_order_release);
  }
}

void write_out() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(waits);
      idle.store(true);
      wakeup.wait(hold, [] { return put.load() != taken.load() || stopping; });
      idle.store(false);
      // A first byte: the rest of the period's traffic goes out with it in one write,
      // sooner when the buffer is half full.
      wakeup.wait_for(hold, period, [] {
        return put.load(std::memory_order_acquire) - taken.load(std::memory_order_relaxed) >=
                   capacity / 2 ||
               stopping;
      });
      if (stopping) break;
    }
    drain();
  }
  drain();
}

void close_quietly() {
  int error = 0;
  journal_close(error);
}

}  // namespace

const char* journal_name() {
  return name_of_journal();
}

int journal_open(std::FILE* capture) {
  const char* name = name_of_journal();
  if (name == nullptr) return 0;
  // One journal a run.
  if (fd >= 0 || closed) return EBUSY;
  int f;
  // Not blocking at the open: a FIFO without a reader would hold the program before the
  // banner; it fails with ENXIO instead.
  do {
    f = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return errno;
  // The writes block as any file's do: the writer thread is the only one that waits.
  int flags = ::fcntl(f, F_GETFL);
  if (flags < 0 || ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(f);
    return err;
  }
  struct stat journal_st, capture_st;
  if (::fstat(f, &journal_st) != 0) {
    int err = errno;
    ::close(f);
    return err;
  }
  // The capture file itself would be written twice over. A device such as /dev/null is no
  // file: both may go to it.
  if (capture != nullptr && !S_ISCHR(journal_st.st_mode) &&
      ::fstat(fileno(capture), &capture_st) == 0 && journal_st.st_dev == capture_st.st_dev &&
      journal_st.st_ino == capture_st.st_ino) {
    ::close(f);
    return EEXIST;
  }
  fd = f;
  // The writer inherits the mask that leaves the signals to the signal thread.
  platform::signals_init();
  try {
    writer = std::thread(write_out);
  } catch (const std::system_error& e) {
    ::close(fd);
    fd = -1;
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  journal_is_open.store(true);
  platform::on_way_out(close_quietly);
  return 0;
}

void journal_put(uint8_t tagged) {
  if (!journal_is_open.load(std::memory_order_relaxed)) return;
  uint64_t at = put.load(std::memory_order_relaxed);
  uint64_t fill = at - taken.load(std::memory_order_acquire);
  if (fill == capacity) {
    lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  buffer[at % capacity] = tagged;
  put.store(at + 1);
  if ((idle.load() && idle.exchange(false)) || fill + 1 == capacity / 2) wake_writer();
}

uint64_t journal_close(int& error) {
  std::lock_guard<std::mutex> hold(closing);
  if (fd >= 0 && !closed) {
    closed = true;
    {
      std::lock_guard<std::mutex> w(waits);
      stopping = true;
    }
    wakeup.notify_one();
    writer.join();
    journal_is_open.store(false);
    if (::close(fd) != 0 && errno != EINTR && !failed) {
      failed = true;
      first_error = errno;
    }
  }
  error = first_error;
  return lost.load(std::memory_order_relaxed);
}

}  // namespace hardware
