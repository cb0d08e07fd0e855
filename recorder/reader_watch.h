#pragma once
// The reader at the other end of the journal's pipe, FIFO or socket (Wireshark, ssh): once it
// has gone nothing will read what follows, so the run ends, even while the lines are silent
// and no write would find out.
#include <thread>

#include "platform/wake_event.h"

namespace recorder {

class reader_watch {
 public:
  // Watches fd (kept open by the caller) when it is a pipe, a FIFO or a socket: gone runs once,
  // on the watch's own thread, when its reader has gone.
  reader_watch(int fd, void (*gone)());
  ~reader_watch();
  reader_watch(const reader_watch&) = delete;
  reader_watch& operator=(const reader_watch&) = delete;

 private:
  void run(int fd, void (*gone)());

  platform::wake_event stop_;
  std::thread thread_;
};

// fd leads to a pipe, a FIFO or a socket.
bool is_stream(int fd);

}  // namespace recorder
