#pragma once
// A terminal screen as a real terminal emulator (libvterm) draws it from a program's output,
// read back cell by cell. It erases and scrolls in the colour last set, as xterm does (bce),
// whatever TERM says. Not thread-safe: its owner serialises feeding and reading.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace testkit {

// A colour as libvterm reports it.
struct colour {
  enum class kind { standard, indexed, rgb } type = kind::standard;
  int index = -1;  // palette index, when indexed
  uint8_t red = 0, green = 0, blue = 0;

  bool is_default() const { return type == kind::standard; }
  bool is_index(int i) const { return type == kind::indexed && index == i; }
};
std::ostream& operator<<(std::ostream& out, const colour& c);

struct cell_info {
  char32_t codepoint = 0;  // 0 for a cell never written
  colour fg;
  colour bg;
  bool reverse = false;  // reverse video (fg and bg are already swapped)
  int width = 1;
};

struct position {
  int row = 0;
  int column = 0;
};

class vterm_screen {
 public:
  // answer takes the terminal's replies to the program's queries, as a terminal sends them.
  vterm_screen(int rows, int columns, std::function<void(std::string_view)> answer);
  ~vterm_screen();
  vterm_screen(const vterm_screen&) = delete;
  vterm_screen& operator=(const vterm_screen&) = delete;

  void feed(const char* bytes, size_t n);
  void resize(int rows, int columns);

  // Rows and columns from 0. row_text has its trailing blanks removed; screen_run is every
  // cell in reading order, blanks included, as one continuous run.
  int rows() const;
  int columns() const;
  std::string row_text(int row) const;
  std::string screen_run() const;
  // Every row numbered, then the cursor and the screen in use.
  std::string dump() const;
  cell_info cell(int row, int column) const;
  position cursor() const;
  bool alt_screen() const { return alt_screen_; }
  bool cursor_visible() const { return cursor_visible_; }

 private:
  std::string row_run(int row) const;

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::function<void(std::string_view)> answer_;
  bool alt_screen_ = false;
  bool cursor_visible_ = true;

  friend struct vterm_callbacks;
};

// UTF-8 of one code point.
std::string utf8(char32_t cp);

}  // namespace testkit
