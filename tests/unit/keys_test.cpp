// The key decoder: terminal byte sequences, with the time between them, to BIOS key codes. The
// sequences come from a terminfo entry (xterm-256color, in Debian's ncurses-base) or from a
// hand-made description of another terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/terminfo.h"

namespace {

using namespace std::chrono_literals;
using console::key_decoder;
using console::key_table;

// Bytes that arrive after some quiet time; empty bytes: only time passes.
struct input {
  std::string bytes;
  // Counted before `bytes` are taken: {"x", 60ms} means that 60 ms pass first and then the x
  // comes, so an Esc held from the feed before has run out by then.
  std::chrono::milliseconds after = 0ms;
};

// One row of a test. The feeds go in order to one decoder, and `keys` is all that has come out
// after the last of them. An empty `keys` therefore says that the decoder still holds the bytes
// and has decided nothing.
struct key_case {
  const char* name;
  std::vector<input> feeds;
  // The high byte is the scan code and the low byte the character: 0x1E61 is the A key giving 'a',
  // and 0x4400 is F10, which has no character.
  std::vector<uint16_t> keys;
};

// Makes a new decoder for each call, so nothing held over from one case reaches the next. It does
// not call finish(), so a lone Esc stays inside unless a later feed lets its time pass.
std::vector<uint16_t> decode(const key_table& table, const std::vector<input>& feeds) {
  key_decoder decoder(table);
  std::vector<uint16_t> keys;
  // feed() appends to `keys` and does not clear it, so the result is the keys of all feeds in
  // order.
  for (const input& in : feeds) decoder.feed(in.bytes, in.after, keys);
  return keys;
}

// Turns the codes into text so that a failed comparison prints them as the tables write them:
// {0x1E61, 0x011B} gives "1E61 011B ".
std::string hex(const std::vector<uint16_t>& keys) {
  std::string s;
  // Four digits, a space and the terminating null take 6 bytes, and a uint16_t has no more than
  // four hex digits, so 8 are enough.
  char buf[8];
  for (uint16_t k : keys) {
    std::snprintf(buf, sizeof buf, "%04X ", k);
    s += buf;
  }
  return s;
}

void check(const key_table& table, const std::vector<key_case>& cases) {
  for (const key_case& c : cases) {
    std::vector<uint16_t> got = decode(table, c.feeds);
    // EXPECT and not ASSERT: a wrong row is reported by its name and the remaining rows still run.
    EXPECT_EQ(hex(got), hex(c.keys)) << c.name;
  }
}

key_table xterm_table() {
  console::terminal_caps caps = console::read_terminfo("xterm-256color");
  // An ASSERT cannot stand here, since it returns without a value and this function returns a
  // table. After a failure the caller goes on with whatever table the entry gave.
  EXPECT_TRUE(caps.known) << "xterm-256color is not in the terminfo database";
  return caps.key_sequences;
}

// The modifier parameter is 1 plus the sum of Shift 1, Alt 2, Ctrl 4 and Meta 8. So 6 is 1+1+4,
// Ctrl-Shift, and takes the Ctrl code 0x6700 for F10; 7 is 1+2+4, Ctrl-Alt, and takes the Alt code
// 0x7100; 9 is 1+8, Meta, which counts as Alt. Each group runs on by key: Shift-F1 is 0x54, so
// Shift-F10 is 0x54 + 9 = 0x5D.
TEST(KeysXterm, FunctionKeys) {
  check(xterm_table(), {
                           {"F1", {{"\x1bOP"}}, {0x3B00}},
                           {"F2", {{"\x1bOQ"}}, {0x3C00}},
                           {"F4", {{"\x1bOS"}}, {0x3E00}},
                           {"F5", {{"\x1b[15~"}}, {0x3F00}},
                           {"F9", {{"\x1b[20~"}}, {0x4300}},
                           {"F10", {{"\x1b[21~"}}, {0x4400}},
                           {"F11", {{"\x1b[23~"}}, {0x8500}},
                           {"F12", {{"\x1b[24~"}}, {0x8600}},
                           {"Shift-F1", {{"\x1b[1;2P"}}, {0x5400}},
                           {"Shift-F10", {{"\x1b[21;2~"}}, {0x5D00}},
                           {"Ctrl-F10", {{"\x1b[21;5~"}}, {0x6700}},
                           {"Alt-F10", {{"\x1b[21;3~"}}, {0x7100}},
                           {"Shift-F12", {{"\x1b[24;2~"}}, {0x8800}},
                           {"Ctrl-F11", {{"\x1b[23;5~"}}, {0x8900}},
                           {"Alt-F12", {{"\x1b[24;3~"}}, {0x8C00}},
                           // Several modifiers: Alt goes first, then Ctrl, as in the BIOS.
                           {"Ctrl-Shift-F10", {{"\x1b[21;6~"}}, {0x6700}},
                           {"Ctrl-Shift-F1", {{"\x1b[1;6P"}}, {0x5E00}},
                           {"Alt-Shift-F2", {{"\x1b[1;4Q"}}, {0x6900}},
                           {"Ctrl-Alt-F10", {{"\x1b[21;7~"}}, {0x7100}},
                           {"Meta-F10", {{"\x1b[21;9~"}}, {0x7100}},
                       });
}

// A terminal sends ESC O A for Up in application mode and ESC [ A in normal mode. Both forms must
// give one code, whichever of them the entry names.
TEST(KeysXterm, CursorAndEditingKeysInBothKeypadModes) {
  check(xterm_table(), {
                           {"Up SS3", {{"\x1bOA"}}, {0x4800}},
                           {"Up CSI", {{"\x1b[A"}}, {0x4800}},
                           {"Down SS3", {{"\x1bOB"}}, {0x5000}},
                           {"Down CSI", {{"\x1b[B"}}, {0x5000}},
                           {"Right SS3", {{"\x1bOC"}}, {0x4D00}},
                           {"Left CSI", {{"\x1b[D"}}, {0x4B00}},
                           {"Home SS3", {{"\x1bOH"}}, {0x4700}},
                           {"Home CSI", {{"\x1b[H"}}, {0x4700}},
                           {"End CSI", {{"\x1b[F"}}, {0x4F00}},
                           {"PgUp", {{"\x1b[5~"}}, {0x4900}},
                           {"PgDn", {{"\x1b[6~"}}, {0x5100}},
                           {"Ins", {{"\x1b[2~"}}, {0x5200}},
                           {"Del", {{"\x1b[3~"}}, {0x5300}},
                           {"Shift-Tab", {{"\x1b[Z"}}, {0x0F00}},
                           {"Keypad Enter", {{"\x1bOM"}}, {0x1C0D}},
                       });
}

// The scan code tells the key and the low byte what it gives: 'a' and 'A' share scan code 0x1E,
// and Ctrl-C is the C key, 0x2E, with character 0x03. Beyond ASCII, the UTF-8 bytes C3 A9 are one
// character, e acute, which is 0x82 in code page 437.
TEST(KeysXterm, TextAndControlKeys) {
  check(xterm_table(), {
                           {"a", {{"a"}}, {0x1E61}},
                           {"A", {{"A"}}, {0x1E41}},
                           {"1", {{"1"}}, {0x0231}},
                           {"!", {{"!"}}, {0x0221}},
                           {"space", {{" "}}, {0x3920}},
                           {"tilde", {{"~"}}, {0x297E}},
                           {"slash", {{"/"}}, {0x352F}},
                           {"Enter", {{"\r"}}, {0x1C0D}},
                           {"Backspace DEL", {{"\x7F"}}, {0x0E08}},
                           {"Backspace BS", {{"\x08"}}, {0x0E08}},
                           {"Tab", {{"\t"}}, {0x0F09}},
                           {"Ctrl-C", {{"\x03"}}, {0x2E03}},
                           {"Ctrl-A", {{"\x01"}}, {0x1E01}},
                           {"Ctrl-Z", {{"\x1A"}}, {0x2C1A}},
                           {"several at once", {{"ab\x1bOP\r"}}, {0x1E61, 0x3062, 0x3B00, 0x1C0D}},
                           // A character beyond ASCII is the PC's code page character, with
                           // no scan code, as Alt and the keypad give it.
                           {"e acute", {{"\xC3\xA9x"}}, {0x0082, 0x2D78}},
                           {"alpha", {{"\xCE\xB1"}}, {0x00E0}},
                           {"block", {{"\xE2\x96\x88"}}, {0x00DB}},
                       });
}

// An ESC byte may be the Esc key, an Alt prefix or the start of a sequence, and time decides.
// After 49 ms it is still open; 20 ms and 30 ms in separate feeds add up to 50 and make it Esc. An
// x after 10 ms makes Alt-x, after 60 ms a key of its own. Of the longer beginnings, ESC O becomes
// Alt-O when the wait ends, while ESC [ 21 is dropped without a key. The literals for Alt-1 and
// Alt-0 are in two pieces because a hex escape would take the digit in.
TEST(KeysXterm, EscAloneAltAndSplitSequences) {
  check(xterm_table(),
        {
            {"Esc waits for what follows", {{"\x1b"}, {"", 49ms}}, {}},
            {"Esc alone after the wait", {{"\x1b"}, {"", 20ms}, {"", 30ms}}, {0x011B}},
            {"Esc then x after the wait", {{"\x1b"}, {"x", 60ms}}, {0x011B, 0x2D78}},
            {"Alt-x", {{"\x1bx"}}, {0x2D00}},
            {"Alt-x in two reads", {{"\x1b"}, {"x", 10ms}}, {0x2D00}},
            {"Alt-X", {{"\x1bX"}}, {0x2D00}},
            {"Alt-1",
             {{"\x1b"
               "1"}},
             {0x7800}},
            {"Alt-0",
             {{"\x1b"
               "0"}},
             {0x8100}},
            {"Alt-F1 as Esc prefix", {{"\x1b\x1bOP"}}, {0x6800}},
            {"Alt-Esc", {{"\x1b\x1b"}, {"", 60ms}}, {0x0100}},
            {"Alt-O after the wait", {{"\x1bO"}, {"", 60ms}}, {0x1800}},
            {"F10 split", {{"\x1b[2"}, {"1~", 1ms}}, {0x4400}},
            {"Shift-F10 split three ways", {{"\x1b"}, {"[21;", 5ms}, {"2~", 5ms}}, {0x5D00}},
            {"F10 prefix then a key", {{"\x1b[21"}, {"", 60ms}, {"a"}}, {0x1E61}},
            // One not over within 32 bytes is no key, through its end or the wait.
            {"runaway dropped", {{"\x1b[" + std::string(40, '1')}, {"~a"}}, {0x1E61}},
            {"runaway given up", {{"\x1b[" + std::string(40, '1')}, {"a", 60ms}}, {0x1E61}},
        });
}

// Another terminal's description, made by hand: rxvt-style function keys and cursor keys
// given in their normal-mode form.
std::map<std::string, std::string> other_terminal = {
    {"kf1", "\x1b[11~"},  {"kf10", "\x1b[21~"}, {"kf22", "\x1b[34~"}, {"kf34", "\x1b[21^"},
    {"kf58", "\x1b[21@"}, {"kcuu1", "\x1b[A"},  {"khome", "\x1b[7~"}, {"kbs", "\x08"},
    {"kcud1", "\x1b[B"},  {"kend", "\x1b[8~"},
};

key_table other_table() {
  return console::key_table_from([](const char* name) {
    // find() and not operator[], which would add an empty entry to the shared map for each name
    // asked for and missing.
    auto it = other_terminal.find(name);
    return it == other_terminal.end() ? std::string() : it->second;
  });
}

// The names count the keys in groups of twelve: kf10 is F10, kf22 is 12 + 10, Shift-F10, and kf34
// is 24 + 10, Ctrl-F10. This entry gives ESC [ 21 @ to kf58, Alt-F10, and that wins over the rxvt
// reading of the same bytes, Ctrl-Shift-F10, which holds where no entry claims them.
TEST(KeysOtherTerminal, TheTableDecidesWhatASequenceIs) {
  check(other_table(), {
                           {"F1", {{"\x1b[11~"}}, {0x3B00}},
                           {"F10", {{"\x1b[21~"}}, {0x4400}},
                           {"Shift-F10", {{"\x1b[34~"}}, {0x5D00}},
                           {"Ctrl-F10", {{"\x1b[21^"}}, {0x6700}},
                           {"Alt-F10", {{"\x1b[21@"}}, {0x7100}},
                           {"Up as described", {{"\x1b[A"}}, {0x4800}},
                           {"Up in keypad mode", {{"\x1bOA"}}, {0x4800}},
                           {"Down in keypad mode", {{"\x1bOB"}}, {0x5000}},
                           {"Home", {{"\x1b[7~"}}, {0x4700}},
                           {"End", {{"\x1b[8~"}}, {0x4F00}},
                           {"Backspace", {{"\x08"}}, {0x0E08}},
                           // What xterm sends is still known where the entry says nothing.
                           {"xterm F1", {{"\x1bOP"}}, {0x3B00}},
                           {"xterm Shift-F10", {{"\x1b[21;2~"}}, {0x5D00}},
                           {"Esc alone", {{"\x1b"}, {"", 50ms}}, {0x011B}},
                       });
}

// With no description the decoder falls back on the forms it knows itself. A sequence it does not
// know is still consumed whole: ESC [ 99 ~ gives one 0xFF00, and its digits do not come out as
// typed text before the b.
TEST(KeysNoTerminal, AnEmptyTableStillGivesTextEscAndAlt) {
  check(key_table(), {
                         {"text", {{"a\r"}}, {0x1E61, 0x1C0D}},
                         {"Esc alone", {{"\x1b"}, {"", 50ms}}, {0x011B}},
                         {"Alt-x", {{"\x1bx"}}, {0x2D00}},
                         {"F10 as xterm sends it", {{"\x1b[21~b"}}, {0x4400, 0x3062}},
                         {"an unknown sequence is one key", {{"\x1b[99~b"}}, {0xFF00, 0x3062}},
                     });
}

// The function keys as common terminals send them, known whatever the terminal's description
// says, and with no description at all.
const std::vector<key_case> common_function_keys = {
    {"F1 SS3", {{"\x1bOP"}}, {0x3B00}},
    {"F4 SS3", {{"\x1bOS"}}, {0x3E00}},
    {"F1 VT220", {{"\x1b[11~"}}, {0x3B00}},
    {"F5 VT220", {{"\x1b[15~"}}, {0x3F00}},
    {"F6", {{"\x1b[17~"}}, {0x4000}},
    {"F10", {{"\x1b[21~"}}, {0x4400}},
    {"F11", {{"\x1b[23~"}}, {0x8500}},
    {"F12", {{"\x1b[24~"}}, {0x8600}},
    {"F1 Linux console", {{"\x1b[[A"}}, {0x3B00}},
    {"F5 Linux console", {{"\x1b[[E"}}, {0x3F00}},
    {"Shift-F10", {{"\x1b[21;2~"}}, {0x5D00}},
    {"Alt-F10", {{"\x1b[21;3~"}}, {0x7100}},
    {"Ctrl-F10", {{"\x1b[21;5~"}}, {0x6700}},
    {"Ctrl-Shift-F10", {{"\x1b[21;6~"}}, {0x6700}},
    {"Ctrl-F12", {{"\x1b[24;5~"}}, {0x8A00}},
    {"Shift-F1", {{"\x1b[1;2P"}}, {0x5400}},
    {"Ctrl-Shift-F1", {{"\x1b[1;6P"}}, {0x5E00}},
    {"Alt-Shift-F2", {{"\x1b[1;4Q"}}, {0x6900}},
    // rxvt's forms: '$' Shift, '^' Ctrl, '@' Ctrl-Shift after the number.
    {"rxvt Shift-F11", {{"\x1b[23$"}}, {0x8700}},
    {"rxvt Shift-F12", {{"\x1b[24$"}}, {0x8800}},
    {"rxvt Shift-F10", {{"\x1b[21$"}}, {0x5D00}},
    {"rxvt Ctrl-F10", {{"\x1b[21^"}}, {0x6700}},
    {"rxvt Ctrl-F1", {{"\x1b[11^"}}, {0x5E00}},
    {"rxvt Ctrl-Shift-F10", {{"\x1b[21@"}}, {0x6700}},
    {"rxvt Ctrl-Shift-F12", {{"\x1b[24@"}}, {0x8A00}},
    {"rxvt Shift-F11 then a key", {{"\x1b[23$a"}}, {0x8700, 0x1E61}},
    {"rxvt Shift-F12 split", {{"\x1b[24"}, {"$", 1ms}}, {0x8800}},
    // ESC O with a modifier: Konsole's ESC O 2 P, older VTE's ESC O 1 ; 2 P.
    {"Konsole Shift-F1", {{"\x1bO2P"}}, {0x5400}},
    {"Konsole Ctrl-F2", {{"\x1bO5Q"}}, {0x5F00}},
    {"Konsole Alt-F4", {{"\x1bO3S"}}, {0x6B00}},
    {"VTE Shift-F1", {{"\x1bO1;2P"}}, {0x5400}},
    {"VTE Ctrl-Shift-F3", {{"\x1bO1;6R"}}, {0x6000}},
    {"Konsole Shift-F1 then a key", {{"\x1bO2Pa"}}, {0x5400, 0x1E61}},
    {"Konsole Shift-F2 split", {{"\x1bO"}, {"2", 1ms}, {"Q", 1ms}}, {0x5500}},
    {"F10 split", {{"\x1b[2"}, {"1~", 1ms}}, {0x4400}},
    {"Linux F3 split", {{"\x1b["}, {"[C", 1ms}}, {0x3D00}},
    {"F10 then a key", {{"\x1b[21~a"}}, {0x4400, 0x1E61}},
};

TEST(KeysCommon, FunctionKeysWhateverTheDescriptionSays) {
  for (const char* term : {"vt100", "vt102", "vt220", "dumb", "ansi", "xterm-mono", "linux",
                           "screen", "tmux-256color", "rxvt-unicode", "xterm-256color"}) {
    console::terminal_caps caps = console::read_terminfo(term);
    // This has to stop the test. An unknown terminal has an empty table, and the list below passes
    // with an empty table too, so a missing entry would otherwise go unnoticed.
    ASSERT_TRUE(caps.known) << term << " is not in the terminfo database";
    // The same case names come round for each terminal, so a failure needs the terminal's name
    // beside them.
    SCOPED_TRACE(term);
    check(caps.key_sequences, common_function_keys);
  }
  SCOPED_TRACE("no description");
  check(key_table(), common_function_keys);
}

TEST(KeysCommon, TheDescriptionWinsWhereItSaysOtherwise) {
  // A VT100 has four function keys; its entry gives F5 to F10 as keypad keys.
  check(console::read_terminfo("vt100").key_sequences,
        {
            {"F10 as described", {{"\x1bOx"}}, {0x4400}},
            {"F5 as described", {{"\x1bOt"}}, {0x3F00}},
            {"F10 as xterm sends it", {{"\x1b[21~"}}, {0x4400}},
        });
  // A description that numbers its keys otherwise: ESC [ 23 ~ is Shift-F1 there.
  key_table table = console::key_table_from(
      [](const char* name) { return std::string(name) == "kf13" ? "\x1b[23~" : ""; });
  // Undescribed, ESC [ 23 ~ is F11, 0x8500. Here kf13, which is 12 + 1, claims it for Shift-F1,
  // and its neighbour ESC [ 24 ~ keeps the common meaning, F12.
  check(table, {
                   {"Shift-F1 as described", {{"\x1b[23~"}}, {0x5400}},
                   {"F12 as xterm sends it", {{"\x1b[24~"}}, {0x8600}},
               });
}

// Only F10 itself ends a capture: every other modifier form of every function key is a key of
// its own, under any description.
TEST(KeysCommon, EveryModifierFormIsAKeyAndOnlyF10IsF10) {
  // The numbers for F1 to F12 have gaps at 16 and 22: F1 to F5 are 11 to 15, F6 to F10 are 17 to
  // 21, F11 and F12 are 23 and 24.
  const int numbers[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (const key_table& table :
       {xterm_table(), console::read_terminfo("vt100").key_sequences,
        console::read_terminfo("rxvt-unicode").key_sequences, key_table()}) {
    // 0 stands for no parameter at all, 1 is a parameter that says no modifier, and 2 to 16 are
    // the combinations of Shift, Alt, Ctrl and Meta, up to 1 + 15.
    for (int modifier = 0; modifier <= 16; ++modifier) {
      std::string param = modifier ? ";" + std::to_string(modifier) : "";
      std::vector<std::string> sequences;
      for (int n : numbers) sequences.push_back("\x1b[" + std::to_string(n) + param + "~");
      if (modifier) {
        // F1 to F4 end in a letter, and the modifier can stand in three places. For Shift-F1 these
        // are ESC [ 1 ; 2 P, ESC O 2 P and ESC O 1 ; 2 P.
        for (char f : {'P', 'Q', 'R', 'S'}) {
          sequences.push_back("\x1b[1" + param + f);
          sequences.push_back("\x1bO" + std::to_string(modifier) + f);
          sequences.push_back("\x1bO1" + param + f);
        }
      } else {
        // rxvt puts its sign where the '~' would be and has no parameter, so these forms are tried
        // once, with modifier 0.
        for (int n : numbers)
          for (char rxvt : {'$', '^', '@'}) sequences.push_back("\x1b[" + std::to_string(n) + rxvt);
      }
      for (const std::string& seq : sequences) {
        std::vector<uint16_t> keys = decode(table, {{seq}});
        // One key exactly, with no time passed: the sequence must be complete at its last byte and
        // leave no rest to come out as text. ASSERT, because keys[0] is read next. The message
        // leaves out the ESC byte, which a terminal would act on.
        ASSERT_EQ(keys.size(), 1u) << seq.substr(1);
        // The keyboard buffer's peek() gives 0 when it is empty, so a key with code 0 would look
        // like no key.
        EXPECT_NE(keys[0], 0) << seq.substr(1);
        // Plain F10 has two spellings, without a parameter and with parameter 1. From ;2 on a
        // modifier is held, and the code must differ from key_f10.
        bool f10 = seq == "\x1b[21~" || seq == "\x1b[21;1~";
        EXPECT_EQ(keys[0] == console::key_f10, f10) << seq.substr(1);
      }
    }
  }
}

// At a wait every complete input is a key: whatever the PC has no code for is the other key,
// which is not F10.
TEST(KeysAny, EveryCompleteInputIsAKey) {
  // A broken input must not swallow what broke it. After ESC [ 2 the control byte 0x03 still
  // arrives as Ctrl-C, and 0xE9, which asks for two more bytes, gives 0xFF00 when x follows, then
  // x itself. A character cut off at the end of a read waits the same 50 ms as Esc. Alt with a key
  // that has no Alt code gives 0xFF00 as well.
  check(xterm_table(),
        {
            {"unknown sequence", {{"\x1b[99~a"}}, {0xFF00, 0x1E61}},
            {"Ctrl-Up, not in the entry", {{"\x1b[1;5Ab"}}, {0xFF00, 0x3062}},
            {"F13 of a VT220", {{"\x1b[25~"}}, {0xFF00}},
            {"Ctrl-Shift-F12", {{"\x1b[24;6~"}}, {0x8A00}},
            {"sequence broken off by a control", {{"\x1b[2\x03"}}, {0xFF00, 0x2E03}},
            {"character outside the code page", {{"\xE4\xB8\xAD"}}, {0xFF00}},
            {"four-byte character", {{"\xF0\x9F\x98\x80"}}, {0xFF00}},
            {"character split across reads", {{"\xC3"}, {"\xA9", 10ms}}, {0x0082}},
            {"character waits for its rest", {{"\xE2\x96"}, {"", 49ms}}, {}},
            {"cut-off character after the wait", {{"\xE2\x96"}, {"", 50ms}}, {0xFF00}},
            {"cut-off character then text", {{"\xE9x"}}, {0xFF00, 0x2D78}},
            {"stray continuation byte", {{"\x80"}}, {0xFF00}},
            {"byte no character starts with", {{"\xFF"}}, {0xFF00}},
            {"Alt with a character beyond ASCII", {{"\x1b\xC3\xA9"}}, {0xFF00}},
            {"Alt with Ctrl-C", {{"\x1b\x03"}}, {0x2E00}},
            {"Alt with Shift-F10", {{"\x1b\x1b[21;2~"}}, {0x7100}},
            {"Alt with an unknown sequence", {{"\x1b\x1b[99~"}}, {0xFF00}},
        });
}

TEST(KeysDecoder, TimeLeftCountsDownTheEscWait) {
  // The braces matter: with parentheses, `decoder(key_table())` would declare a function and not a
  // decoder.
  key_decoder decoder{key_table()};
  std::vector<uint16_t> keys;
  EXPECT_FALSE(decoder.pending());
  decoder.feed("\x1b", 0ms, keys);
  EXPECT_TRUE(decoder.pending());
  EXPECT_EQ(decoder.time_left(), key_decoder::esc_wait);
  decoder.advance(30ms, keys);
  EXPECT_EQ(decoder.time_left(), key_decoder::esc_wait - 30ms);
  EXPECT_TRUE(keys.empty());
  // Exactly the time left is enough to end the wait, so a caller that sleeps for time_left() has
  // the key on waking and need not go round again.
  decoder.advance(decoder.time_left(), keys);
  EXPECT_FALSE(decoder.pending());
  EXPECT_EQ(hex(keys), hex({0x011B}));
}

// finish() settles what is held without waiting: the 'a' came out during feed(), and the ESC byte,
// still open, becomes the Esc key.
TEST(KeysDecoder, FinishDecodesWhatIsHeld) {
  key_decoder decoder(xterm_table());
  std::vector<uint16_t> keys;
  decoder.feed("a\x1b", 0ms, keys);
  decoder.finish(keys);
  EXPECT_EQ(hex(keys), hex({0x1E61, 0x011B}));
  EXPECT_FALSE(decoder.pending());
}

// Every printable character and control code has the key of a US keyboard, and the character
// itself in the low byte.
TEST(KeysAscii, EveryPrintableAndControlByteIsAKey) {
  for (int ch = 0x00; ch < 0x80; ++ch) {
    uint16_t code = console::ascii_key(static_cast<uint8_t>(ch));
    // DEL is the exception to the low-byte rule below: it comes as 0x7F but gives character 0x08,
    // the same Backspace key as BS.
    if (ch == 0x7F || ch == 0x08) {
      EXPECT_EQ(code, 0x0E08);
      continue;
    }
    EXPECT_EQ(code & 0xFF, ch) << ch;
    // The range runs from Esc, scan code 0x01, to the space bar, 0x39. It also keeps byte 0x00
    // from giving code 0, since its scan code must not be zero.
    uint8_t scan = code >> 8;
    EXPECT_TRUE(scan >= 0x01 && scan <= 0x39) << ch;
  }
  // 0 means that there is no such key. Bytes from 0x80 up are parts of a UTF-8 character, which
  // the decoder has to put together first.
  EXPECT_EQ(console::ascii_key(0x80), 0);
  EXPECT_EQ(console::ascii_key(0xFF), 0);
}

// A letter keeps its scan code and loses its character, 0x1E61 to 0x1E00. The digit row moves up
// by 0x76: '1' from 0x02 to 0x78, '0' from 0x0B to 0x81. Alt replaces another modifier, so F10 and
// Shift-F10 both give 0x7100. 0 says that the key has no Alt code.
TEST(KeysAscii, AltCodes) {
  struct {
    uint16_t key, alt;
  } cases[] = {
      {0x1E61, 0x1E00}, {0x2D78, 0x2D00}, {0x0231, 0x7800}, {0x0B30, 0x8100}, {0x0C2D, 0x8200},
      {0x3B00, 0x6800}, {0x4400, 0x7100}, {0x8500, 0x8B00}, {0x8600, 0x8C00}, {0x4800, 0x9800},
      {0x011B, 0x0100}, {0x1C0D, 0x1C00}, {0x2E03, 0x2E00}, {0x5D00, 0x7100}, {0x8900, 0x8B00},
      {0x0F00, 0xA500}, {0x0082, 0},      {0xFF00, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(console::alt_key(c.key), c.alt) << std::hex << c.key;
}

TEST(Terminfo, ReadsTheEntryOfANamedTerminal) {
  console::terminal_caps xterm = console::read_terminfo("xterm-256color");
  EXPECT_TRUE(xterm.known);
  EXPECT_TRUE(xterm.colour);
  EXPECT_EQ(xterm.clear, "\x1b[H\x1b[2J");
  EXPECT_FALSE(xterm.rmkx.empty());

  console::terminal_caps dumb = console::read_terminfo("dumb");
  // `known` and `colour` are separate answers: this entry exists and has no colour.
  EXPECT_TRUE(dumb.known);
  EXPECT_FALSE(dumb.colour);

  console::terminal_caps none = console::read_terminfo("no-such-terminal-here");
  // A missing entry is an ordinary result, with `known` false and no key sequences.
  EXPECT_FALSE(none.known);
  EXPECT_FALSE(none.colour);
  EXPECT_EQ(none.key_sequences.size(), 0u);
}

}  // namespace
