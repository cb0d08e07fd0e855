#pragma once
// A frame as the terminal library wrote it, with the colours and attributes sent only where a
// character or an erase needs them and only as far as they differ from what the terminal has:
// the library sends both colours at every change of pair and a reset at the end of every
// frame. For terminals whose colour and attribute sequences are ECMA-48's SGR.
#include <cstddef>
#include <string>
#include <string_view>

namespace console::terminal {

class sgr_filter {
 public:
  // Rewrites out from `from` on: one frame's bytes. What the terminal has is carried from
  // one frame to the next: a filter is for one run of frames, all of whose bytes reach the
  // terminal through it, in order. What the frame leaves set at its end (the library's reset)
  // is not sent.
  void tidy(std::string& out, size_t from);

 private:
  struct rendition {
    int fg = -1;  // -1: the terminal's default
    int bg = -1;
    unsigned attrs = 0;  // a bit for each SGR attribute 1 to 9
    bool operator==(const rendition&) const = default;
  };
  bool apply(std::string_view params);
  void settle(std::string& to);

  rendition want_;  // what the library has set: what the next character is to have
  rendition has_;   // what the terminal has, where known_
  bool known_ = false;
  char charset_ = 0;  // the G0 character set the terminal has, 0 where not known
  bool off_ = false;  // a frame had what this does not read: frames go as they are
};

}  // namespace console::terminal
