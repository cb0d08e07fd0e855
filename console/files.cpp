#include "console/files.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bounded_write.h"
#include "platform/lasting.h"

namespace console {
namespace {
constexpr size_t read_block = 1 << 17;
// More than the capture ring: the write-out never reaches the descriptor before the close.
constexpr size_t write_block = 1 << 17;

// The streams opened for writing, each with its block, whose start holds what the stream
// has taken since the open until the close sends it. Lasting: a stream may be closed by exit.
struct output {
  std::FILE* stream;
  std::unique_ptr<char[]> block;
};
std::mutex outputs_lock;
platform::lasting<std::vector<output>> outputs;
std::atomic<bool> waiting_source{false};

}  // namespace

std::FILE* fopen(const char* name, const char* mode) {
  std::FILE* f = std::fopen(name, mode);
  if (f == nullptr) return nullptr;
  // What was opened, not the name again: the name may have been replaced meanwhile.
  struct stat st;
  if (fstat(fileno(f), &st) != 0) st.st_mode = 0;
  if (S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  if (mode[0] == 'r' && !S_ISREG(st.st_mode)) waiting_source.store(true, std::memory_order_relaxed);
  if (mode[0] == 'r' && std::strchr(mode, '+') == nullptr) {
    // A file that is only read is read through, in blocks far larger than the 4 KiB the
    // library would take. The block stays with the process: a stream may be closed by exit.
    static platform::lasting<std::vector<std::unique_ptr<char[]>>> blocks;
    blocks->push_back(std::make_unique<char[]>(read_block));
    std::setvbuf(f, blocks->back().get(), _IOFBF, read_block);
  } else if (mode[0] == 'w' && std::strchr(mode, '+') == nullptr) {
    // The description is this stream's alone: non-blocking, so that the close can wait for a
    // reader with a bound.
    int fd = fileno(f);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard guard(outputs_lock);
    outputs->push_back({f, std::make_unique<char[]>(write_block)});
    std::setvbuf(f, outputs->back().block.get(), _IOFBF, write_block);
  }
  return f;
}

bool reads_may_wait() {
  return waiting_source.load(std::memory_order_relaxed);
}

int fclose(std::FILE* stream) {
  std::unique_ptr<char[]> block;
  {
    std::lock_guard guard(outputs_lock);
    for (auto it = outputs->begin(); it != outputs->end(); ++it) {
      if (it->stream != stream) continue;
      block = std::move(it->block);
      outputs->erase(it);
      break;
    }
  }
  if (!block) return std::fclose(stream);
  int err = std::ferror(stream) ? EIO : 0;
  size_t held = __fpending(stream);
  if (err == 0 && held > write_block) err = EFBIG;
  if (err == 0) err = platform::bounded_write(fileno(stream), block.get(), held);
  // Sent, or given up: the library must not try again.
  __fpurge(stream);
  int closed = std::fclose(stream);
  if (err != 0) {
    errno = err;
    return EOF;
  }
  return closed;
}

}  // namespace console
