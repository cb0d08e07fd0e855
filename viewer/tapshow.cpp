// tapshow: shows a capture file with the colours and caret notation of the live display, a
// screenful at a time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "console/files.h"
#include "format/capture_file.h"
#include "format/show_tagged.h"
#include "platform/exit_status.h"
#include "platform/start.h"

int main(int argc, char** argv) {
  // The reader gone, the terminal is given back before the end by SIGPIPE.
  platform::start_process(platform::broken_pipe::reported);
  if (argc != 2) {
    std::printf("\nDisplay Protocol Analyser data file: TAPSHOW <source.ext>\n");
    std::exit(platform::status::usage);
  }
  std::FILE* const source = console::fopen(argv[1], format::capture_read_mode);
  if (source == nullptr) {
    std::printf("\nFailed to open input file %s\n", argv[1]);
    std::exit(platform::status::input_open);
  }
  // tapshow cap </dev/null >cap.txt: the whole file, with no wait for a key.
  console::keys_as_a_pager();
  console::_setvideomode(3);
  console::_wrapon(1);
  // Writes left before the next pause: a local of the loop, so that it stays in a register,
  // counted down, so that the step's subtraction is its test.
  constexpr int16_t page = 2000;
  int16_t left = page;
  // Before each write that may come: a pause for a key once a screenful of 2000 writes is due.
  auto count_page = [&left](bool write) {
    left -= write;
    if (left == 0) [[unlikely]] {
      console::getch();
      left = page;
    }
  };
  for (;;) {
    // The stream is this thread's alone: no lock for it, once a byte.
    int ch = getc_unlocked(source);
    // Only a read that returned EOF can have set either indicator (a byte 0xFF reads as 255).
    if (ch == EOF && std::feof(source)) break;
    // A failed read never reaches the end of the file; drawing its value would go on forever.
    if (ch == EOF && std::ferror(source)) {
      console::_setvideomode(-1);
      std::printf("\nFailed to read input file %s\n", argv[1]);
      std::exit(platform::status::input_read);
    }
    format::show_tagged(static_cast<uint8_t>(ch), count_page);
  }
  console::getch();
  std::fclose(source);
  console::_setvideomode(-1);
  return platform::status::ok;
}
