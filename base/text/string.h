// String and memory helpers over NUL-terminated byte strings (GBK or UTF-8) in caller buffers.
// Thin wrappers over the C library where it has the function; the case-insensitive searches,
// trimming, splitting and replacing are our own.
//
// The user-interface side and the engine side share these calls. Where the two differ the
// user-interface form carries the prefix ui_.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct List;

// Case-folding table used by the case-insensitive searches: A-Z -> a-z and 0xC1-0xDA ->
// 0xE1-0xFA; every other byte (0xC0, 0xDB-0xDF, 0xE0 and above included) maps to itself.
inline constexpr std::array<uint8_t, 256> string_fold_table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        bool upper = (i >= 0x41 && i <= 0x5A) || (i >= 0xC1 && i <= 0xDA);
        t[i] = static_cast<uint8_t>(upper ? i + 0x20 : i);
    }
    return t;
}();

// Length in bytes; 0 for a null pointer.
size_t string_len(const char* text);
// Copies until the terminator has been copied or n bytes have been; no padding, and a copy cut
// at n bytes is not terminated.
void string_ncpy(char* dst, const char* src, size_t n);
// Appends at most n bytes of src to dst and terminates (dst needs room for them plus one).
void string_ncat(char* dst, const char* src, size_t n);
// Standard comparisons: negative, 0 or positive.
[[nodiscard]] int32_t string_cmp(const char* a, const char* b);
[[nodiscard]] int32_t string_ncmp(const char* a, const char* b, size_t n);
// Comparison ignoring ASCII case (bytes compared unsigned after folding A-Z).
[[nodiscard]] int32_t string_icmp(const char* a, const char* b);

// Searches start at text + offset; an offset past the terminator finds nothing.
char* string_chr(const char* text, int ch, size_t offset);
char* string_str(const char* text, const char* pattern, size_t offset);
char* string_rchr(const char* text, int ch);
// As string_chr and string_str, both sides compared through string_fold_table. string_istr
// finds nothing in an empty text; an empty pattern matches at the first byte of any other.
char* string_ichr(const char* text, int ch, size_t offset);
char* string_istr(const char* text, const char* pattern, size_t offset);

// Fills n bytes.
void mem_set(void* area, int value, size_t n);
// Forward copy of n bytes; the areas must not overlap.
void mem_copy(void* dst, const void* src, size_t n);
// Copy of n bytes that is correct for overlapping areas.
void mem_move(void* dst, const void* src, size_t n);
// Compares bytes as signed 8-bit values: a[i] - b[i] at the first difference, 0 when equal.
[[nodiscard]] int32_t mem_compare(const void* a, const void* b, size_t n);
// True when the first n bytes are equal (also for n of 0).
bool mem_equal(const void* a, const void* b, size_t n);
// True when both pointers are non-null, the lengths are equal and so are the bytes.
bool mem_equal_sized(const void* a, size_t a_len, const void* b, size_t b_len);

// Remove leading / trailing tab, line feed, carriage return and space in place.
void string_trim_left(char* text);
void string_trim_right(char* text);
// Lower-cases A-Z in place. The engine form returns the length; the user-interface form
// returns nothing.
size_t string_to_lower(char* text);
void ui_string_to_lower(char* text);
// a-z to A-Z; every other value unchanged.
int char_to_upper(int ch);

// Appends to list every piece of text between separators, each as a new string from the
// engine's pool (pool_alloc) that the caller frees with pool_free. Empty pieces between
// separators or before the first are kept; after the last separator only a non-empty rest is
// added; a text without the separator (or a separator of 0) adds nothing. 0; INVALID_ARGUMENT
// for a null text or list; or the allocation error, in which case every string in the list
// (also those that were there before the call) has been removed and freed.
[[nodiscard]] int32_t string_split(const char* text, char separator, List* list);

// Replaces every occurrence of pattern by replacement in place, scanning on after each inserted
// replacement. -1, with the text unchanged, when the replacement is longer than the pattern or
// an argument is null; an empty pattern changes nothing. 0.
[[nodiscard]] int32_t string_replace(char* text, const char* pattern, const char* replacement);
