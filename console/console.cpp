// Placeholder glue until the terminal lands: colour text mode is refused, so every program
// draws plain characters on standard output.
#include "console/console.h"

#include <cstdio>

#include "console/keyboard.h"
#include "console/video.h"
#include "hardware/signals.h"

#include <signal.h>

namespace console {
namespace {
video_memory* installed_video = nullptr;
keyboard* installed_keyboard = nullptr;
}  // namespace

video_memory& video() {
  static video_memory own;
  return installed_video ? *installed_video : own;
}
void install_video(video_memory* vm) { installed_video = vm; }

keyboard& keys() {
  static keyboard own;
  return installed_keyboard ? *installed_keyboard : own;
}
void install_keyboard(keyboard* kb) { installed_keyboard = kb; }

int16_t _setvideomode(int16_t) { return 0; }
int16_t _wrapon(int16_t wrap) { return video().set_wrap(wrap); }
int32_t _setbkcolor(int32_t color) { return video().set_background(color); }

void _outtext(const char* text) {
  if (installed_video) {
    installed_video->outtext(text);
    return;
  }
  std::fputs(text, stdout);
}

uint16_t _bios_keybrd(uint16_t service) { return service == 1 ? keys().peek() : keys().take(); }

int getch() {
  std::fflush(stdout);
  int ch = keys().getch();
  if (ch < 0) hardware::end_by_signal(SIGINT);
  return ch;
}

}  // namespace console
