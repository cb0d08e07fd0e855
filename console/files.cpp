#include "console/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace console {
namespace {
constexpr size_t read_block = 1 << 17;
}  // namespace

std::FILE* fopen(const char* name, const char* mode) {
  std::FILE* f = std::fopen(name, mode);
  if (f == nullptr) return nullptr;
  // What was opened, not the name again: the name may have been replaced meanwhile.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  // A file that is only read is read through, in blocks far larger than the 4 KiB the
  // library would take. The block stays with the process: a stream may be closed by exit.
  if (mode[0] == 'r' && std::strchr(mode, '+') == nullptr) {
    static std::vector<std::unique_ptr<char[]>>* blocks = new std::vector<std::unique_ptr<char[]>>;
    blocks->push_back(std::make_unique<char[]>(read_block));
    std::setvbuf(f, blocks->back().get(), _IOFBF, read_block);
  }
  return f;
}

}  // namespace console
