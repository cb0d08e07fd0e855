#pragma once
// A pseudo-terminal pair for a host device under test: the slave's path stands as a serial
// port, the master plays the far end. Unlike pty_line, the slave keeps the settings the code
// under test gives it, and the test may drop it.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testkit/check.h"

namespace testkit {

struct pty_pair {
  pty_pair() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~pty_pair() {
    drop_slave();
    close_master();
  }
  pty_pair(const pty_pair&) = delete;
  pty_pair& operator=(const pty_pair&) = delete;

  // On Linux the master reports and changes the slave's settings.
  termios settings() const {
    termios t{};
    tcgetattr(master, &t);
    return t;
  }
  void drop_slave() {
    if (slave >= 0) ::close(slave);
    slave = -1;
  }
  // The far end goes away: the device hangs up.
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // The far end sends bytes.
  void put(const std::string& bytes) const {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        report_failure(std::string("pty_pair: write: ") + std::strerror(errno));
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

}  // namespace testkit
