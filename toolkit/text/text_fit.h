// A text too wide for its place, shortened where it is least needed, with an ellipsis ("…", GBK
// A1 AD) where it was cut: a name or a sentence keeps its start, a path its end (the folder it
// names), a link its start and its last part (the host and the file name). A text that fits is
// given whole. GBK text; whole characters are kept or dropped, never half of one.
//
// The renderer cuts a line at its end by itself; these forms are for places that show what
// identifies the text better from its other end or its two ends. UI thread (the measuring goes
// through the installed renderer).
#pragma once

#include <cstddef>
#include <cstdint>

// Where a text is cut.
enum TextCut : int32_t {
    TEXT_CUT_END = 0,    // its start kept: "korvane-setup-20…"
    TEXT_CUT_START = 1,  // its end kept: "…\Storage Card\KXDownload"
    TEXT_CUT_LINK = 2,   // its start and its part after the last '/' kept: "http://127.0.0.1…/big.bin";
                         // a last part too wide to show with the scheme ("http://") keeps its own
                         // end, the start a third of the room
};

// The width in pixels of a NUL-terminated GBK text; negative when it cannot be measured.
using TextWidth = int32_t (*)(void* context, const char* text);

// Into out (size bytes, with its terminator): text whole when it is width pixels wide or less,
// else shortened by cut. TK_OK; TK_NOT_DONE for a null argument or a width measure refuses;
// TK_DEST_TOO_SMALL when out cannot hold the text and an ellipsis (its length + 3).
[[nodiscard]] int32_t text_fit(const char* text, int32_t width, int32_t cut, TextWidth measure, void* context,
                               char* out, size_t size);
