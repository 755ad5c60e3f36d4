// The skin set's glyphs: line icons on a square box of side s centred at (cx, cy), stroked with
// a width proportional to the box (2 pixels at the 240x320 icon size), and the palette they use.
#pragma once

#include "app/programs/skins/canvas.h"

#include <cstdint>

namespace palette {
inline constexpr uint32_t kPrimary = 0x1E5AA8;
inline constexpr uint32_t kPrimaryPressed = 0x17487F;
inline constexpr uint32_t kPage = 0xF4F6F9;
inline constexpr uint32_t kRow = 0xFFFFFF;
inline constexpr uint32_t kSeparator = 0xDDE3EA;
inline constexpr uint32_t kBorder = 0xC9D2DC;
inline constexpr uint32_t kSelected = 0xDCE8F7;
inline constexpr uint32_t kSelectedEdge = 0xC3D6EE;
inline constexpr uint32_t kText = 0x1F2933;
inline constexpr uint32_t kText2 = 0x616E7C;
inline constexpr uint32_t kDisabled = 0xA0AAB4;
inline constexpr uint32_t kRunning = 0x2F80ED;
inline constexpr uint32_t kTrack = 0xE1E7EE;
inline constexpr uint32_t kPaused = 0xF2994A;
inline constexpr uint32_t kDone = 0x27AE60;
inline constexpr uint32_t kFailed = 0xEB5757;
inline constexpr uint32_t kStatus = 0x2B3A4A;
inline constexpr uint32_t kBand = 0xE9EEF4;
inline constexpr uint32_t kMusic = 0x9B51E0;
inline constexpr uint32_t kGold = 0xD99A1E;
inline constexpr uint32_t kTorrent = 0x138D90;
inline constexpr uint32_t kEd2k = 0xB83280;
}  // namespace palette

// The stroke's half width for a box of side s.
float glyph_half_width(float s);

void glyph_download(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_check(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_magnifier(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_gear(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_person(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_person_filled(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_cloud(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_note(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_play(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_play_circle(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_pause(Canvas& c, float cx, float cy, float s, Colour colour);
// Next (forward) or previous.
void glyph_skip(Canvas& c, float cx, float cy, float s, bool forward, Colour colour);
void glyph_speaker(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_grid(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_film(Canvas& c, float cx, float cy, float s, Colour colour);
void glyph_document(Canvas& c, float cx, float cy, float s, Colour colour);
// A page with its corner folded and no lines (a file of no known kind).
void glyph_page(Canvas& c, float cx, float cy, float s, Colour colour);
// A framed landscape: a hill and a sun.
void glyph_picture(Canvas& c, float cx, float cy, float s, Colour colour);
// A box with a zip running down its middle.
void glyph_archive(Canvas& c, float cx, float cy, float s, Colour colour);
// Chevrons pointing left, right or down.
void glyph_chevron(Canvas& c, float cx, float cy, float s, char direction, Colour colour);
// The program's mark: a rounded primary square with a white download arrow.
void glyph_app_mark(Canvas& c, float x, float y, float side);
