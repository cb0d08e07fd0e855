#pragma once
// The output channel: frames go to the terminal through a non-blocking description of our
// own, as far as it takes them; the give-back's bytes with the bound.
#include <string>
#include <string_view>

#include "console/terminal_owner.h"

namespace console::terminal {

// As much of what waits as the terminal takes now, without waiting: true when all of it went.
bool send_now(owner& o);
// The terminal's description of our own, and its end.
void open_outputs(owner& o);
void close_outputs(owner& o);
// Bytes for the terminal with the bound; false when it was given up.
bool write_bounded(owner& o, std::string_view out);

}  // namespace console::terminal
