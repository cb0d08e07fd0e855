#pragma once
// What every program needs before its first line: called first thing in its main.
namespace platform {

// What a write to a pipe whose reader has gone away does.
enum class broken_pipe {
  reported,  // the write fails with EPIPE and the program decides (SIGPIPE ignored)
  ends,      // the process ends by SIGPIPE there and then, as cat does
};

// Standard streams found closed are opened on /dev/null, so that no file the program opens
// takes their numbers; SIGPIPE as the program wants it; and where the terminal stops writes
// from the background (stty tostop), a program started there waits for fg before its first
// line, since a blocked SIGTTOU would let stdio's writes through.
void start_process(broken_pipe pipe);

}  // namespace platform
