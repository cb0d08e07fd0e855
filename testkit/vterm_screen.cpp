/*
 * Feeds a program's output bytes into libvterm and reads the resulting screen back as text, cells
 * and cursor. While feed runs, libvterm calls back into the object: replies to queries go on to
 * answer_, and switches of the alternate screen and of cursor visibility are kept as flags. Size,
 * cells and cursor are asked of libvterm afresh on each read, and the text readers all build on
 * row_run.
 */
#include "testkit/vterm_screen.h"

#include <vterm.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "console/utf8.h"

namespace testkit {

struct vterm_callbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* s = static_cast<vterm_screen*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) s->alt_screen_ = val->boolean;
    if (prop == VTERM_PROP_CURSORVISIBLE) s->cursor_visible_ = val->boolean;
    return 1;
  }
  static void output(const char* bytes, size_t len, void* user) {
    auto* s = static_cast<vterm_screen*>(user);
    // Runs inside feed. An empty answer_ drops the reply, since calling an empty std::function
    // throws; the view is good only for the duration of the call.
    if (s->answer_) s->answer_(std::string_view(bytes, len));
  }
  // Filled by position, settermprop being the fourth member. Static because libvterm keeps the
  // pointer it is given, not a copy.
  static constexpr VTermScreenCallbacks screen = {nullptr, nullptr, nullptr, settermprop,
                                                  nullptr, nullptr, nullptr, nullptr};
};

vterm_screen::vterm_screen(int rows, int columns, std::function<void(std::string_view)> answer)
    : answer_(std::move(answer)) {
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  // libvterm holds this as its user pointer from here on, so the object must stay at one address.
  vterm_output_set_callback(vt_, vterm_callbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  // Without this libvterm ignores a program's switch to the alternate screen, and alt_screen_
  // would stay false.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_set_callbacks(screen_, &vterm_callbacks::screen, this);
  // Comes after the callbacks are set, so that the properties the reset reports reach the flags.
  vterm_screen_reset(screen_, 1);
}

vterm_screen::~vterm_screen() {
  if (vt_) vterm_free(vt_);
}

void vterm_screen::feed(const char* bytes, size_t n) {
  vterm_input_write(vt_, bytes, n);
}

void vterm_screen::resize(int rows, int columns) {
  vterm_set_size(vt_, rows, columns);
}

int vterm_screen::rows() const {
  int r = 0, c = 0;
  vterm_get_size(vt_, &r, &c);
  return r;
}

int vterm_screen::columns() const {
  int r = 0, c = 0;
  vterm_get_size(vt_, &r, &c);
  return c;
}

std::string vterm_screen::row_run(int row) const {
  std::string text;
  int cols = columns();
  for (int c = 0; c < cols; ++c) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, c}, &cell);
    if (cell.width == 0) continue;  // the right half of a wide character
    if (cell.chars[0] == 0) {
      text += ' ';
      continue;
    }
    // A cell can hold a base character and its combining marks; a zero ends the list unless the
    // array is full.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) text += utf8(cell.chars[i]);
  }
  return text;
}

std::string vterm_screen::row_text(int row) const {
  std::string text = row_run(row);
  // For "ab  " the last non-blank is at 1, so erasing starts at 2. In a blank row the search gives
  // npos, and npos + 1 wraps to 0, which empties the string.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string vterm_screen::screen_run() const {
  std::string text;
  // No line breaks between rows, so a search also finds text that wraps from one row to the next.
  for (int r = 0, n = rows(); r < n; ++r) text += row_run(r);
  return text;
}

std::string vterm_screen::dump() const {
  std::ostringstream out;
  for (int r = 0, n = rows(); r < n; ++r) {
    char num[16];
    std::snprintf(num, sizeof num, "%2d|", r);
    out << num << row_text(r) << "\n";
  }
  position at = cursor();
  out << "cursor " << at.row << "," << at.column << (cursor_visible_ ? " shown" : " hidden")
      << (alt_screen_ ? ", alternate screen" : ", normal screen");
  return out.str();
}

cell_info vterm_screen::cell(int row, int column) const {
  VTermScreenCell c{};
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
  auto convert = [](const VTermColor& v, bool is_default) {
    colour out;
    // Tested first because a default colour in libvterm also carries an indexed or RGB value,
    // which would otherwise be reported as a chosen one.
    if (is_default) return out;
    if (VTERM_COLOR_IS_INDEXED(&v)) {
      out.type = colour::kind::indexed;
      out.index = v.indexed.idx;
    } else {
      out.type = colour::kind::rgb;
      out.red = v.rgb.red;
      out.green = v.rgb.green;
      out.blue = v.rgb.blue;
    }
    return out;
  };
  cell_info info;
  info.codepoint = c.chars[0];
  info.width = c.width;
  info.fg = convert(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
  info.bg = convert(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
  // Reverse video swaps what the eye sees.
  info.reverse = c.attrs.reverse;
  // Default on index 4, reversed, is reported as fg index 4 and bg default.
  if (c.attrs.reverse) std::swap(info.fg, info.bg);
  return info;
}

position vterm_screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
}

std::ostream& operator<<(std::ostream& out, const colour& c) {
  switch (c.type) {
    case colour::kind::standard:
      return out << "default";
    case colour::kind::indexed:
      return out << "index " << c.index;
    case colour::kind::rgb:
      // Without the casts the uint8_t values would print as characters.
      return out << "rgb(" << int(c.red) << "," << int(c.green) << "," << int(c.blue) << ")";
  }
  return out;
}

std::string utf8(char32_t cp) {
  std::string s;
  console::append_utf8(s, cp);
  return s;
}

}  // namespace testkit
