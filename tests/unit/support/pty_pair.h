#pragma once
// A pseudo-terminal pair for a host device under test: the slave's path stands as a serial
// port, the master plays the far end.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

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
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }

  int master = -1;
  int slave = -1;
  std::string path;
};
