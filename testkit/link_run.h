#pragma once
// The link simulator as a child: linksim on two pseudo-terminals of its own, whose paths it
// writes to its environment file ("TWINTAP_COM1=... TWINTAP_COM2=..."), its closing line
// kept in a file beside it.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/process.h"

namespace testkit {

class link_run {
 public:
  // linksim --env-file env_file args..., waited for until it has named both lines. linksim:
  // the program, by default the one of this build.
  link_run(const std::vector<std::string>& args, const std::string& env_file,
           std::string linksim = {}, std::chrono::milliseconds timeout = 30s);
  ~link_run();
  link_run(const link_run&) = delete;
  link_run& operator=(const link_run&) = delete;

  // Both lines named: com1() and com2() are the devices a monitor opens.
  bool started() const { return !com1_.empty() && !com2_.empty(); }
  const std::string& com1() const { return com1_; }
  const std::string& com2() const { return com2_; }
  pid_t pid() const { return sim_->pid(); }
  bool running() { return sim_->running(); }
  // Waits for its end: the exit status, or 128 and the signal that ended it.
  int wait();
  // After its end: the bytes each line took, from its closing line.
  std::array<uint64_t, 2> written() const;

 private:
  std::string summary_;
  std::unique_ptr<child> sim_;
  std::string com1_, com2_;
};

}  // namespace testkit
