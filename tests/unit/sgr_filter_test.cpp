// The painter's frame filter: the library's frames, as it writes them for an ECMA-48
// terminal, become frames that set each colour only where it changes.
#include "console/sgr_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using console::terminal::sgr_filter;

// Frames one after another through one filter: what each becomes.
std::vector<std::string> tidied(const std::vector<std::string>& frames) {
  sgr_filter f;
  std::vector<std::string> out;
  for (const std::string& frame : frames) {
    std::string bytes = "kept:" + frame;
    f.tidy(bytes, 5);
    EXPECT_EQ(bytes.substr(0, 5), "kept:") << "what came before the frame is left alone";
    out.push_back(bytes.substr(5));
  }
  return out;
}

struct filter_case {
  const char* name;
  std::vector<std::string> frames;
  std::vector<std::string> sent;
};

class SgrFilter : public testing::TestWithParam<filter_case> {};

TEST_P(SgrFilter, SendsEachRenditionOnlyWhereItChanges) {
  EXPECT_EQ(tidied(GetParam().frames), GetParam().sent);
}

// The library's frame: the foreground sent again with each background, the reset at the end.
const char* reset = "\x1b(B\x1b[m\x1b[39;49m\x1b[37m\x1b[40m";

INSTANTIATE_TEST_SUITE_P(
    Frames, SgrFilter,
    testing::Values(
        filter_case{"OnlyTheBackgroundThatChanges",
                    {"\x1b[37m\x1b[44mab\x1b[37m\x1b[41mc\x1b[37m\x1b[44md"},
                    {"\x1b[0;37;44mab\x1b[41mc\x1b[44md"}},
        // The reset ending a frame is not sent; the next frame starts from what the last one
        // left the terminal with, and its first cell gets what differs from that, also where
        // the library takes it as set.
        filter_case{"NoResetEndingAFrame",
                    {std::string("\x1b[37m\x1b[41mx") + reset + "\x1b[3;4H",
                     std::string("y\x1b[37m\x1b[44mz") + reset},
                    {"\x1b[0;37;41mx\x1b(B\x1b[3;4H", "\x1b[40my\x1b[44mz"}},
        // An attribute the last frame left on is turned off where the next shows a character.
        filter_case{"AnAttributeLeftOnEndsInTheNextFrame",
                    {std::string("\x1b[1;37m\x1b[44mw") + reset, std::string("v") + reset},
                    {"\x1b[0;1;37;44mw\x1b(B", "\x1b[0;37;40mv"}},
        filter_case{"CursorMovesWaitForNothing",
                    {"\x1b[37m\x1b[44m\x1b[5;1H\r\bA"},
                    {"\x1b[5;1H\r\b\x1b[0;37;44mA"}},
        // An erase and a line feed fill in the background: it is set before them.
        filter_case{"ErasesAndLineFeedsShowTheBackground",
                    {"\x1b[37m\x1b[41m\x1b[K\x1b[44m\n"},
                    {"\x1b[0;37;41m\x1b[K\x1b[44m\n"}},
        filter_case{"AnAttributeTurnedOffIsAReset",
                    {"\x1b[1;37;44mA\x1b[22mB\x1b[7mC"},
                    {"\x1b[0;1;37;44mA\x1b[0;37;44mB\x1b[7mC"}},
        filter_case{"BrightAndIndexedColours",
                    {"\x1b[91m\x1b[104mA\x1b[38;5;200mB\x1b[39mC"},
                    {"\x1b[0;91;104mA\x1b[38;5;200mB\x1b[39mC"}},
        // The rendition sent again unchanged, and the character set the terminal has.
        filter_case{"NothingSentTwice",
                    {"\x1b(B\x1b[37m\x1b[44mA\x1b(B\x1b[37m\x1b[44mB"},
                    {"\x1b(B\x1b[0;37;44mAB"}},
        // Once a frame has what the filter does not read, it and every later frame go as they
        // came.
        filter_case{"WhatItDoesNotReadGoesAsItCame",
                    {"\x1b[37m\x1b[44mA\x1bPq#0\x1b\\\x1b[41mB", "\x1b[37m\x1b[41mC"},
                    {"\x1b[0;37;44mA\x1bPq#0\x1b\\\x1b[41mB", "\x1b[37m\x1b[41mC"}},
        // An operating system command shows nothing: it goes as it is, the rest tidied.
        filter_case{"AnOperatingSystemCommandAsItCame",
                    {"\x1b[37m\x1b[44mA\x1b]104\x07\x1b[37m\x1b[44mB\x1b]0;t\x1b\\\x1b[41mC"},
                    {"\x1b[0;37;44mA\x1b]104\x07"
                     "B\x1b]0;t\x1b\\\x1b[41mC"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the terminal's cursor steps, a row run is sent one rendition first and the last
// cell's after, where that is shorter; only where the cursor's column is known, and never
// past the row's last column, where the cursor wraps.
struct run_case {
  const char* name;
  int column;  // where the frame finds the cursor
  std::string frame;
  std::string sent;
};

class SgrFilterRuns : public testing::TestWithParam<run_case> {};

TEST_P(SgrFilterRuns, SendsARowRunByRenditionWhereShorter) {
  sgr_filter f;
  f.set_steps({.forward = true, .forward_n = true, .backspace = true, .back_n = true}, true);
  std::string bytes = GetParam().frame;
  f.tidy(bytes, 0, GetParam().column, 16);
  EXPECT_EQ(bytes, GetParam().sent);
}

const std::string abcd = "\x1b[37m\x1b[44ma\x1b[41mb\x1b[44mc\x1b[41md";

INSTANTIATE_TEST_SUITE_P(
    Frames, SgrFilterRuns,
    testing::Values(
        run_case{"ByRendition", 0, abcd, "\x1b[0;37;44ma\x1b[Cc\b\b\x1b[41mb\x1b[Cd"},
        run_case{"EndingInTheLastColumn", 12, abcd, "\x1b[0;37;44ma\x1b[Cc\b\b\x1b[41mb\x1b[Cd"},
        // The cursor at the row's end: what follows goes in order, from wherever it wrapped.
        run_case{"PastTheLastColumnInOrder", 9, abcd + "\x1b[44me\x1b[41mf\x1b[44mg\x1b[41mh",
                 "\x1b[C\x1b[0;37;41mb\x1b[Cd\x1b[Cf\x1b[6D\x1b[44ma\x1b[Cc\x1b[Ce\x1b[Cg"
                 "\x1b[41mh"},
        run_case{"ColumnNotKnownInOrder", -1, abcd, "\x1b[0;37;44ma\x1b[41mb\x1b[44mc\x1b[41md"},
        run_case{"AnAbsoluteMoveMakesItKnown", -1, "\x1b[2;1H" + abcd,
                 "\x1b[2;1H\x1b[0;37;44ma\x1b[Cc\b\b\x1b[41mb\x1b[Cd"},
        // The output may take it for a new line: only the row's start stays known.
        run_case{"ALineFeedMakesItUnknown", 2, "\n" + abcd,
                 "\x1b[0m\n\x1b[37;44ma\x1b[41mb\x1b[44mc\x1b[41md"},
        run_case{"ALineFeedAtTheRowsStartKeepsIt", 0, "\n" + abcd,
                 "\x1b[0m\n\x1b[37;44ma\x1b[Cc\b\b\x1b[41mb\x1b[Cd"},
        // In insert mode each character moves the ones after it, wherever the cursor went.
        run_case{"InsertModeInOrder", -1, "\x1b[4h\x1b[2;1H" + abcd + "\x1b[4l\x1b[3;1H" + abcd,
                 "\x1b[0m\x1b[4h\x1b[2;1H\x1b[37;44ma\x1b[41mb\x1b[44mc\x1b[41md\x1b[4l"
                 "\x1b[3;1H\x1b[44ma\x1b[Cc\b\b\x1b[41mb\x1b[Cd"},
        // Two cells of a rendition together need no step; a run all of one goes as it is.
        run_case{
            "CaretPairs", 0,
            "\x1b[37m\x1b[44m^A\x1b[41mb\x1b[44m^C\x1b[41md\x1b[44m^E\x1b[41mf\x1b[44m^G\x1b[41mh",
            "\x1b[0;37;44m^A\x1b[C^C\x1b[C^E\x1b[C^G\x1b[9D\x1b[41mb\x1b[2Cd\x1b[2Cf\x1b[2Ch"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a terminal larger than the library's screen (3 x 8 here), an erase or a scroll in a
// colour reaches no cell outside the screen: a row's end is erased up to the screen's edge,
// the rest of the screen after the terminal's in its own colours a row at a time, a scroll
// opens rows in the terminal's own colours. Where the terminal is as large, or the cursor's
// place is not known, erases go as they came.
struct within_case {
  const char* name;
  int terminal_rows, terminal_columns;
  int row, column;  // where the frame finds the cursor
  std::string frame;
  std::string sent;
  bool erases_characters = true;  // the terminal has erase-character
};
void PrintTo(const within_case& c, std::ostream* os) {
  *os << c.name;
}

class SgrFilterWithin : public testing::TestWithParam<within_case> {};

TEST_P(SgrFilterWithin, KeepsErasesAndScrollsInsideTheScreen) {
  const within_case& c = GetParam();
  sgr_filter f;
  f.keep_within(3, 8, c.terminal_rows, c.terminal_columns, c.erases_characters);
  std::string bytes = c.frame;
  f.tidy(bytes, 0, c.column, 8, c.row);
  EXPECT_EQ(bytes, c.sent);
}

const std::string red = "\x1b[37m\x1b[41m";

INSTANTIATE_TEST_SUITE_P(
    Frames, SgrFilterWithin,
    testing::Values(
        within_case{"ARowsEndUpToTheScreensEdge", 5, 12, 1, 3, red + "\x1b[K",
                    "\x1b[0;37;41m\x1b[5X"},
        // Without erase-character the cells are written blank, and the cursor goes back.
        within_case{"ARowsEndWrittenBlank", 5, 12, 1, 3, red + "\x1b[K",
                    "\x1b[0;37;41m     \x1b[2;4H", false},
        within_case{"TheRestOfTheScreenWrittenBlank", 5, 12, 1, 3, red + "\x1b[J",
                    "\x1b[m\x1b[J\x1b[37;41m     \x1b[3H        \x1b[2;4H", false},
        within_case{"AWholeRowUpToTheScreensEdge", 5, 12, 1, 3, red + "\x1b[2K",
                    "\x1b[0;37;41m\x1b[1K\x1b[5X"},
        within_case{"ARowsStartAsItCame", 5, 12, 1, 3, red + "\x1b[1K", "\x1b[0;37;41m\x1b[1K"},
        within_case{"AnEraseInTheTerminalsOwnColoursAsItCame", 5, 12, 1, 3, "\x1b[m\x1b[K\x1b[J",
                    "\x1b[0m\x1b[K\x1b[J"},
        within_case{"TheScreenClearedARowAtATime", 5, 12, -1, -1, "\x1b[H" + red + "\x1b[2J",
                    "\x1b[H\x1b[m\x1b[2J\x1b[37;41m\x1b[8X\x1b[2H\x1b[8X\x1b[3H\x1b[8X\x1b[1H"},
        within_case{"TheRestOfTheScreen", 5, 12, 1, 3, red + "\x1b[J",
                    "\x1b[m\x1b[J\x1b[37;41m\x1b[5X\x1b[3H\x1b[8X\x1b[2;4H"},
        within_case{"TheScreenUpToTheCursor", 5, 12, 1, 3, red + "\x1b[1J",
                    "\x1b[m\x1b[1J\x1b[37;41m\x1b[1H\x1b[8X\x1b[2;4H\x1b[1K"},
        within_case{"TheScrollbackAsItCame", 5, 12, 1, 3, red + "\x1b[3J", "\x1b[0;37;41m\x1b[3J"},
        within_case{"NowhereToKeepItToInTheTerminalsOwnColours", 5, 12, 1, -1, red + "\x1b[K",
                    "\x1b[m\x1b[K"},
        within_case{"ALineFeedOnTheRegionsBottomRowInTheTerminalsOwnColours", 5, 12, -1, -1,
                    "\x1b[1;3r\x1b[3;1H" + red + "\nx", "\x1b[1;3r\x1b[3;1H\x1b[m\n\x1b[37;41mx"},
        within_case{"ALineFeedAboveItMoves", 5, 12, -1, -1, "\x1b[1;3r\x1b[2;1H" + red + "\nx",
                    "\x1b[1;3r\x1b[2;1H\x1b[0;37;41m\nx"},
        // A cursor restored is anywhere.
        within_case{"ALineFeedWhereTheRowIsNotKnown", 5, 12, -1, -1,
                    "\x1b[1;3r\x1b"
                    "8" +
                        red + "\nx",
                    "\x1b[1;3r\x1b[0m\x1b"
                    "8\x1b[m\n\x1b[37;41mx"},
        within_case{"ScrollsInTheTerminalsOwnColours", 5, 12, -1, -1,
                    "\x1b[1;3r" + red + "\x1b[2S\x1bMx\x1b[L",
                    "\x1b[1;3r\x1b[m\x1b[2S\x1bM\x1b[37;41mx\x1b[m\x1b[L"},
        // An insert pushes the row's last cells past the screen: they are put back blank.
        within_case{"CellsAnInsertPushedOutPutBack", 5, 12, 2, 6, red + "\x1b[1@x",
                    "\x1b[0;37;41m\x1b[1@\x1b[3;9H\x1b[m\x1b[X\x1b[3;7H\x1b[37;41mx"},
        within_case{"CellsInsertModePushedOutPutBack", 5, 12, 1, 5, red + "\x1b[4hxy\x1b[4l",
                    "\x1b[0;37;41m\x1b[4hxy\x1b[4l\x1b[2;9H\x1b[m\x1b[2X\x1b[2;8H"},
        within_case{"OnlyTallerARowsEndAsItCame", 5, 8, 1, 3, red + "\x1b[K\x1b[S",
                    "\x1b[0;37;41m\x1b[K\x1b[S"},
        within_case{"OnlyTallerTheRestOfTheScreenKept", 5, 8, 1, 3, red + "\x1b[J",
                    "\x1b[m\x1b[J\x1b[37;41m\x1b[5X\x1b[3H\x1b[8X\x1b[2;4H"},
        within_case{"AsLargeAsTheScreenAsItCame", 3, 8, 2, 3, red + "\x1b[K\x1b[J\n\x1b[S",
                    "\x1b[0;37;41m\x1b[K\x1b[J\n\x1b[S"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
