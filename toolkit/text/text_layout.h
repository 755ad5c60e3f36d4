// Where word-wrapped text breaks into lines, from the characters and their advances alone (the
// renderer measures, this module decides).
//
// The rules, line by line, greedily:
//   - a carriage return, a line feed, or the pair CR LF ends the line (and is not drawn); a line
//     break at the very end of the text starts no further line;
//   - a line may break after a run of spaces and before or after any character outside ASCII
//     (Chinese characters and full-width signs, which are written without spaces);
//   - when the next character would pass the width, the line ends at the last such place; the
//     spaces at that place belong to neither line (they are not drawn and not counted);
//   - a word with no such place that is wider than the whole width (an address, a file name) is
//     cut between characters, so that every character stays visible;
//   - a line holds at least one character, however narrow the width;
//   - a space between two wide characters marks a place between words (Chinese is written
//     without spaces): a line that would break inside the run of wide characters after such a
//     mark ends at the mark instead, so that a word is not split needlessly;
//   - a line does not start with closing punctuation ("，", "。", ")" ...): the break moves to
//     the place before the character it closes, unless that would leave the line empty.
// Spaces never make a line too wide by themselves: a run of them at the end of a line is cut
// off with the break.
#pragma once

#include <cstdint>

struct TextLine {
    int32_t start;  // first character of the line
    int32_t end;    // one past its last drawn character
    int32_t next;   // first character of the next line (count when this is the last)
    int64_t width;  // sum of the advances of start .. end - 1
};

// The line that begins at `start` among units[0 .. count - 1] (UTF-16 code units) with their
// advances, for the width available. False when start >= count.
bool text_next_line(const uint16_t* units, const int32_t* advances, int32_t count, int64_t width,
                    int32_t start, TextLine* line);
