#pragma once
// What the terminal's rooms share: the owner of the user's terminal (the taking in
// terminal.cpp, the session loop, the output channel, the give-back and job control).
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "console/key_decoder.h"
#include "console/painter.h"
#include "console/terminfo.h"
#include "console/tty_modes.h"
#include "console/video.h"
#include "platform/wake_event.h"

#include <unistd.h>

namespace console::terminal {

class session;

// The terminal's owner: the thread and what its life needs.
struct owner {
  // Where the program's threads, the signal thread and the terminal thread meet.
  std::atomic<bool> colour{false};      // colour text mode is on
  std::atomic<bool> keys_ready{false};  // keys_start has nothing to do until the next restore
  std::atomic<bool> stop_asked{false};  // the terminal thread is to end
  // The terminal thread waits for a change with no frame due: only then does a change wake
  // it. While the screen keeps changing the frame clock wakes it, so the program's writes
  // cost no system call.
  std::atomic<bool> idle{false};
  std::atomic<bool> resized{false};
  // The program's change came too early for a frame while it streams: the program draws it
  // at its next change, or when its halt's next tick brings nothing, or hands it to the
  // terminal thread before it waits for a key. The terminal thread is not woken for it.
  std::atomic<bool> owed{false};
  // Ends the terminal thread's poll. It lives as long as the process, as the owner does: a
  // signal may wake the thread while the process exits.
  platform::wake_event wakeup;

  // Everything below is the terminal thread's while it runs, else the lock holder's.
  // Recursive: a thread that cannot be started ends the run from under the lock, and the way
  // out gives the terminal back on the same thread.
  std::recursive_mutex lock;
  bool prepared = false;
  bool utf8 = false;
  terminal_caps caps;
  tty_modes modes;
  std::optional<key_decoder> decoder;
  // The program takes keys: the terminal in raw mode, its input read by the terminal thread.
  bool reads_keys = false;
  bool input_over = false;
  // Where the keys come from: standard input, or the controlling terminal where standard
  // input is not a terminal (as pagers do); standard input again with no terminal at all.
  // A pager whose input and output are both no terminal has none (no_keys).
  int keys_fd = STDIN_FILENO;
  bool keys_terminal = false;
  bool pager = false;
  bool no_keys = false;
  bool suspended = false;  // given back for a stop signal, to be taken again
  // The screen is taken: its description and the painter, which writes each frame into
  // pending. Frames go to the terminal through a description of our own (out_fd),
  // non-blocking, as the terminal takes them: a terminal that stops reading holds back the
  // frames, never the thread or the keys. Frames due while some wait are dropped (skipped),
  // and the next one drawn whole.
  std::optional<screen_caps> drawing_caps;
  std::optional<painter> paint;
  bool screen() const { return paint.has_value(); }
  int out_fd = -1;
  bool own_out = false;  // out_fd is a description of our own, else standard output itself
  std::string pending;
  bool skipped = false;
  bool abandoned = false;  // the terminal took nothing for the bound: given up
  screen_image latest;     // the video memory as last drawn, kept across a stop
  std::thread thread;

  // A frame is painted by the terminal thread, or by the program's thread where its change
  // finds one due: it is awake then anyway, and the terminal thread need not wake for it.
  // One at a time, under this lock, which the program's thread only ever tries; it guards
  // the painter, the frame state above and the drawing session's.
  std::mutex frame_lock;
  session* drawing = nullptr;  // under frame_lock: the session that draws, while it runs
};

owner& the_owner();
// Wakes the terminal thread.
void kick();
bool terminal_size(int& high, int& wide);
// The painter is told how large the terminal is; without a size, as large as the screen.
void tell_size(painter& paint);

}  // namespace console::terminal
