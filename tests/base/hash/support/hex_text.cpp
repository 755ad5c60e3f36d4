/*
 * Converts between bytes and hex text for tests, high nibble first in both directions.
 */
#include "tests/base/hash/support/hex_text.h"

#include <gtest/gtest.h>

#include <cctype>

std::string hex_of(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::vector<uint8_t> bytes_of_hex(std::string_view text)
{
    std::vector<uint8_t> bytes;
    int high = -1;
    // The first digit of a pair waits in high, where -1 means none is waiting; "4a" gives 4 << 4 |
    // 10, which is 74.
    for (char ch : text) {
        if (isspace(static_cast<unsigned char>(ch))) continue;
        int v = isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (tolower(ch) >= 'a' && tolower(ch) <= 'f') ? tolower(ch) - 'a' + 10 : -1;
        if (v < 0) {
            // Marks the test as failed but lets it run on, with an empty result for the caller.
            ADD_FAILURE() << "bad hex digit in " << text;
            return {};
        }
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return bytes;
}
