/*
 * Starts linksim, polls for its environment file and takes the two device paths from it; later it
 * reads the byte counts out of the captured output. The constructor returns on success, on the
 * child's early end or at the deadline, so a caller asks started() before using the paths.
 */
#include "testkit/link_run.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "testkit/files.h"

namespace testkit {

link_run::link_run(const std::vector<std::string>& args, const std::string& env_file,
                   std::string linksim, std::chrono::milliseconds timeout)
    : summary_(env_file + ".out") {
  if (linksim.empty()) linksim = binary("linksim");
  std::vector<std::string> argv = {linksim, "--env-file", env_file};
  argv.insert(argv.end(), args.begin(), args.end());
  sim_ = std::make_unique<child>(argv, "/dev/null", summary_);
  // linksim renames the file into place once it is whole; a short look now and then
  // suffices, it comes within milliseconds.
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (sim_->running() && std::chrono::steady_clock::now() < deadline) {
    if (std::optional<std::string> env = read_file(env_file)) {
      std::istringstream words(*env);
      for (std::string w; words >> w;) {
        // The prefix "TWINTAP_COM1=" is 13 characters long, so substr(13) is the bare path.
        if (w.starts_with("TWINTAP_COM1=")) com1_ = w.substr(13);
        if (w.starts_with("TWINTAP_COM2=")) com2_ = w.substr(13);
      }
      if (started()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One name without the other is dropped too, so a failed start leaves both empty.
  com1_.clear();
  com2_.clear();
}

link_run::~link_run() = default;

int link_run::wait() {
  exit_result end = sim_->wait();
  // An end by SIGTERM, signal 15, gives 143, as a shell reports it.
  return end.exited ? end.status : 128 + end.signal;
}

std::array<uint64_t, 2> link_run::written() const {
  std::array<uint64_t, 2> n{0, 0};
  if (std::optional<std::string> out = read_file(summary_)) {
    auto at = out->find("linksim: wrote ");
    if (at != std::string::npos) {
      // Zeros stay in place for whatever the closing line does not supply.
      unsigned long long a = 0, b = 0;
      std::sscanf(out->c_str() + at, "linksim: wrote %llu bytes on line 1 and %llu", &a, &b);
      n = {a, b};
    }
  }
  return n;
}

}  // namespace testkit
