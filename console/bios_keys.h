#pragma once
// The PC BIOS's key codes (INT 16h function 00h): scan code in the high byte, character in the
// low byte. The key decoder makes them and the programs look for them.
#include <cstdint>

namespace console {

constexpr uint16_t key_esc = 0x011B;
constexpr uint16_t key_enter = 0x1C0D;
constexpr uint16_t key_backspace = 0x0E08;
constexpr uint16_t key_tab = 0x0F09;
constexpr uint16_t key_shift_tab = 0x0F00;
constexpr uint16_t key_ctrl_c = 0x2E03;
constexpr uint16_t key_f1 = 0x3B00;
constexpr uint16_t key_f10 = 0x4400;
constexpr uint16_t key_f11 = 0x8500;
constexpr uint16_t key_f12 = 0x8600;
constexpr uint16_t key_home = 0x4700;
constexpr uint16_t key_up = 0x4800;
constexpr uint16_t key_page_up = 0x4900;
constexpr uint16_t key_left = 0x4B00;
constexpr uint16_t key_right = 0x4D00;
constexpr uint16_t key_end = 0x4F00;
constexpr uint16_t key_down = 0x5000;
constexpr uint16_t key_page_down = 0x5100;
constexpr uint16_t key_insert = 0x5200;
constexpr uint16_t key_delete = 0x5300;
// A complete input that no PC key gives: a control sequence the decoder does not know, a
// character outside the PC's code page. Still a key, as every key of a PC keyboard has a code;
// it has no character, so getch gives it as 0 and then 0xFF.
constexpr uint16_t key_other = 0xFF00;

}  // namespace console
