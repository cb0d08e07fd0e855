/*
 * Keeps a scratch directory for the life of an object, and reads and writes whole files in binary
 * mode, so that no byte is translated.
 */
#include "testkit/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/check.h"

namespace testkit {

scratch_dir::scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/twintap-e2e-XXXXXX";
  // mkdtemp puts the chosen name over the X characters in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    report_failure(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  // With ec a failed removal is dropped instead of thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string scratch_dir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  // An empty file sets the fail bit on all, not on in, so it gives an empty string and not
  // nullopt.
  all << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return all.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) report_failure("cannot write " + path);
}

}  // namespace testkit
