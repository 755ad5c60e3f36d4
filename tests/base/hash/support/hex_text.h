// Hex text of test data, written independently of the codecs under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Lower-case hex of `count` bytes.
std::string hex_of(const uint8_t* bytes, size_t count);
// Bytes of lower- or upper-case hex text (whitespace skipped); aborts the test on a bad digit.
std::vector<uint8_t> bytes_of_hex(std::string_view text);
