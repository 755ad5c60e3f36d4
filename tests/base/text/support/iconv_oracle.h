// glibc iconv(3) as a test oracle for the code-page converters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Converts all of `in` from charset `from` to charset `to`; nullopt when iconv refuses any
// part of it.
std::optional<std::string> iconv_convert(const char* to, const char* from, const std::string& in);

// UCS-2 units as little-endian bytes for iconv's "UCS-2LE", and back.
std::string ucs2_bytes(const std::u16string& units);
std::u16string ucs2_units(const std::string& bytes);
