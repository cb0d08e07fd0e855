#include "capture/loop.h"

#include "capture/ring.h"
#include "capture/sio.h"
#include "console/bios_keys.h"
#include "console/console.h"
#include "format/show_tagged.h"
#include "platform/cpu.h"

namespace capture {
void screen_start() {
  console::_setvideomode(3);
  console::_wrapon(1);
}

void capture_loop(int32_t& m) {
  for (;;) {
    // Armed before the ring is looked at: a byte or key from here on ends the halt at once.
    uint32_t seen = platform::hlt_arm();
    bool busy = false;
    uint8_t ch;
    if (ring_take(ch)) {
      count_shown(m);
      format::show_tagged(ch, nullptr);
      busy = true;
    }
    // After every byte: F10 stops the loop behind the byte just drawn.
    if (console::_bios_keybrd(1) != 0) {
      int16_t i = static_cast<int16_t>(console::_bios_keybrd(0));
      if (i == console::key_f10) {
        sio_stop();
        return;
      }
      busy = true;
    }
    // Neither a byte nor a key: wait for the next interrupt or key, the PC's hlt.
    if (!busy) platform::hlt(seen);
  }
}

}  // namespace capture
