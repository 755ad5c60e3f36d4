// Runs the outside programs the toolkit tests take as oracles (ImageMagick), without a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs argv[0] (found on PATH) with the arguments; its standard output goes to *out when given.
// True when it ran and exited with status 0.
bool run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// ImageMagick's convert: the Debian binary by its own name when present, else "convert".
std::string magick_convert();
// Reads such a PAM file (grey, grey with alpha, RGB or RGBA tuples) as colours 0xAARRGGBB, row
// by row. False when it is not one.
bool read_pam(const std::string& bytes, int32_t* width, int32_t* height,
              std::vector<uint32_t>* colours);
// The pixels of an image file as ImageMagick reads them. False when ImageMagick fails.
bool magick_pixels(const std::string& path, int32_t* width, int32_t* height,
                   std::vector<uint32_t>* colours);
