// The skin generator's file writers. Every header is written field by field, little-endian.
// Each returns false (with a message on stderr) when the file cannot be written.
#pragma once

#include "app/programs/skins/canvas.h"

#include <cstdint>
#include <string>
#include <vector>

// A BMP with the 14-byte file header and the 40-byte information header, rows bottom-up: 24 bits
// (the canvas must be opaque) or 32 bits with straight alpha in the fourth byte.
bool write_bmp(const std::string& path, const Canvas& c, int32_t bpp);
// A baseline JPEG (libjpeg-turbo), quality 92; the canvas must be opaque.
bool write_jpeg(const std::string& path, const Canvas& c);
// A PNG with alpha (the toolkit's writer).
bool write_png(const std::string& path, const Canvas& c);
// A mono 16-bit PCM WAV.
bool write_wav(const std::string& path, const std::vector<int16_t>& samples, int32_t rate);
bool write_text(const std::string& path, const std::string& text);
