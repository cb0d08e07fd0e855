#pragma once
// Files of a test or a benchmark run.
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// A fresh directory removed with everything in it at the end.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// A whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

}  // namespace testkit
