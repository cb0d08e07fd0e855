#include "console/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace console {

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
  return f;
}

}  // namespace console
