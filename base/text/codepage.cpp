#include "base/text/codepage.h"

#include <algorithm>
#include <cstring>

#include "base/text/codepage_tables.h"

namespace {

constexpr uint16_t NO_CODE = 0xFFFF;
constexpr uint32_t NO_CHAR = 0xFFFF;
// Highest value of the GBK table; nothing above it is encoded.
constexpr uint32_t HIGHEST_CODE_POINT = 0xFFE5;
// Room the converters assume when they only measure.
constexpr size_t MEASURE_ROOM = 0x0FFFFFFF;

// First index of each GBK area (see gbk_code_to_index).
constexpr int32_t GBK_SYMBOLS_FIRST = 6080;
constexpr int32_t GBK_SECOND_BLOCK_FIRST = 6948;
constexpr int32_t GBK_COMMON_FIRST = 7524;
constexpr int32_t GBK_LAST_ROWS_FIRST = 21204;
constexpr int32_t BIG5_COLUMNS = 157;
// Last index before the missing positions 0xA3C0-0xA3FE, and the first position of the
// missing row 0xC8 counted without either gap.
constexpr int32_t BIG5_LAST_BEFORE_GAP = 407;
constexpr int32_t BIG5_ROW_C8_FIRST = (0xC8 - 0xA1) * BIG5_COLUMNS;

uint8_t byte_at(const char* p, size_t i) { return static_cast<uint8_t>(p[i]); }

bool is_continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Decodes one sequence of at most `left` bytes; NO_CHAR when it is not a 1- to 3-byte form.
uint32_t utf8_decode(const uint8_t* p, size_t left) {
    if (left == 0 || p[0] == 0) return NO_CHAR;
    uint8_t lead = p[0];
    if (lead < 0x80) return lead;
    if (lead < 0xC0 || lead >= 0xF0) return NO_CHAR;
    size_t n = lead >= 0xE0 ? 3 : 2;
    if (left < n) return NO_CHAR;
    uint32_t cp = lead & (n == 3 ? 0x0F : 0x1F);
    for (size_t i = 1; i < n; ++i) {
        if (!is_continuation(p[i])) return NO_CHAR;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return cp;
}

// Column of a GBK trail byte: 0x40-0x7E and 0x80-0xFE numbered without 0x7F.
int32_t gbk_column(uint8_t trail) { return trail - 0x40 - (trail > 0x7F ? 1 : 0); }
uint8_t gbk_trail(int32_t column) { return static_cast<uint8_t>(column + 0x40 + (column >= 0x3F ? 1 : 0)); }

uint16_t make_code(int32_t lead, int32_t trail) { return static_cast<uint16_t>((lead << 8) | trail); }

uint16_t code_of(const char* two) { return make_code(byte_at(two, 0), byte_at(two, 1)); }

void put_code(uint16_t code, char* out) {
    out[0] = static_cast<char>(code >> 8);
    out[1] = static_cast<char>(code & 0xFF);
}

// Halving search for v in the ascending entries first..last, stepping over 0xFFFF gaps.
int32_t gbk_search_sorted(uint32_t v, int32_t first, int32_t last) {
    int32_t lo = first, hi = last;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t m = mid;
        while (m <= hi && gbk_unicode_table[m] == NO_CODE) ++m;
        if (m > hi) {
            hi = mid - 1;
            continue;
        }
        uint32_t at = gbk_unicode_table[m];
        if (at == v) return m;
        if (at < v) lo = m + 1;
        else hi = mid - 1;
    }
    return -1;
}

// First entry of table[first..last] that holds v, or -1. Blocks of 16 entries are tested
// whole first, which the compiler turns into vector compares.
int32_t search_linear(const uint16_t* table, uint32_t v, int32_t first, int32_t last) {
    const uint16_t key = static_cast<uint16_t>(v);
    int32_t i = first;
    for (; i + 16 <= last + 1; i += 16) {
        uint32_t hits = 0;
        for (int32_t k = 0; k < 16; ++k) hits += table[i + k] == key ? 1u : 0u;
        if (hits != 0) break;
    }
    for (; i <= last; ++i)
        if (table[i] == key) return i;
    return -1;
}

int32_t gbk_search_linear(uint32_t v, int32_t first, int32_t last) {
    return search_linear(gbk_unicode_table, v, first, last);
}

int32_t unicode_to_big5_index(uint32_t v) {
    if (v >= NO_CHAR) return -1;
    return search_linear(big5_unicode_table, v, 0, BIG5_TABLE_SIZE - 1);
}

bool input_length_matches(const char* in, size_t in_len) {
    return in != nullptr && in_len < SIZE_MAX && strnlen(in, in_len + 1) == in_len;
}

// Output room of a string converter. A character needing more than is left, or leaving no
// place for the terminator, fails the conversion.
struct Room {
    size_t left;
    // True when a character that needs `need` units may be written.
    bool fits(size_t need) const { return left >= need; }
    // Takes the units written; false when no place for the terminator is left.
    bool take(size_t used) {
        left -= used;
        return left != 0;
    }
};

// A string conversion from a byte encoding; one const table per variant.
template <typename Out>
struct Conversion {
    // Length of the character at p (1, 2 or 3 bytes) with `left` bytes to the end; -1 when a
    // multi-byte character is cut short by the end.
    int32_t (*char_length)(const uint8_t* p, size_t left);
    // Converts the multi-byte character at in; units written, -1 when it has no conversion.
    int32_t (*convert_char)(const char* in, Out* out);
    // Room a multi-byte character needs before it is converted.
    size_t room_needed;
};

int32_t gbk_char_length(const uint8_t* p, size_t left) { return p[0] >= 0x81 && left >= 2 && p[1] != 0 ? 2 : 1; }
int32_t big5_char_length(const uint8_t* p, size_t left) { return p[0] >= 0xA1 && left >= 2 && p[1] != 0 ? 2 : 1; }
int32_t utf8_char_length(const uint8_t* p, size_t left) {
    if (p[0] < 0xC0 || left < 2 || (p[1] & 0x80) == 0) return 1;
    size_t n = p[0] >= 0xE0 ? 3 : 2;
    return n <= left ? static_cast<int32_t>(n) : -1;
}

int32_t utf8_to_gbk_char(const char* in, char* out) { return utf8_char_to_gbk(in, out) == 0 ? 2 : -1; }
int32_t utf8_to_big5_char(const char* in, char* out) { return utf8_char_to_big5(in, out) == 0 ? 2 : -1; }
// The five unassigned codes hold 0xFFFF: they cannot be converted.
int32_t gbk_to_ucs2_char(const char* in, uint16_t* out) {
    uint16_t unit = NO_CODE;
    if (gbk_char_to_ucs2(in, &unit) != 0 || unit == NO_CODE) return -1;
    *out = unit;
    return 1;
}

const Conversion<char> GBK_TO_UTF8 = {
    gbk_char_length,    // char_length
    gbk_char_to_utf8,   // convert_char
    3,                  // room_needed
};
const Conversion<char> UTF8_TO_GBK = {
    utf8_char_length,   // char_length
    utf8_to_gbk_char,   // convert_char
    2,                  // room_needed
};
const Conversion<char> BIG5_TO_UTF8 = {
    big5_char_length,   // char_length
    big5_char_to_utf8,  // convert_char
    3,                  // room_needed
};
const Conversion<char> UTF8_TO_BIG5 = {
    utf8_char_length,   // char_length
    utf8_to_big5_char,  // convert_char
    2,                  // room_needed
};
const Conversion<char> BIG5_TO_GBK = {
    big5_char_length,   // char_length
    big5_char_to_gbk,   // convert_char
    3,                  // room_needed
};
const Conversion<uint16_t> GBK_TO_UCS2 = {
    gbk_char_length,    // char_length
    gbk_to_ucs2_char,   // convert_char
    1,                  // room_needed
};

int32_t fail(size_t* out_len) {
    if (out_len) *out_len = 0;
    return -1;
}

// The shared loop of the converters from a byte encoding: single bytes are copied, multi-byte
// characters converted through the variant's table.
template <typename Out>
int32_t convert_text(const Conversion<Out>& conv, const char* in, size_t in_len, Out* out, size_t* out_len) {
    if (out_len == nullptr || !input_length_matches(in, in_len)) return fail(out_len);
    if (out && *out_len == 0) return fail(out_len);  // no place even for the terminator
    Room room{out ? *out_len : MEASURE_ROOM};
    if (out) std::fill(out, out + *out_len, Out{0});
    Out scratch[4];
    size_t written = 0;
    int32_t converted = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in);
    for (size_t i = 0; i < in_len;) {
        int32_t n = conv.char_length(p + i, in_len - i);
        if (n < 0) return fail(out_len);
        int32_t used = 1;
        if (n == 1) {
            if (!room.fits(1)) return fail(out_len);
            if (out) out[written] = static_cast<Out>(p[i]);
        } else {
            if (!room.fits(conv.room_needed)) return fail(out_len);
            used = conv.convert_char(in + i, out ? out + written : scratch);
            if (used < 0) return fail(out_len);
            ++converted;
        }
        if (!room.take(static_cast<size_t>(used))) return fail(out_len);
        written += static_cast<size_t>(used);
        i += static_cast<size_t>(n);
    }
    *out_len = written;
    return converted;
}

int32_t front(int32_t count, size_t* out_len) { return count < 0 ? fail(out_len) : 0; }

// Length of the UTF-8 form of a unit, 0 when ucs2_to_utf8 refuses it.
size_t utf8_length_of_unit(uint16_t unit) {
    if (unit > HIGHEST_CODE_POINT || (unit >= 0xD800 && unit <= 0xDFFF)) return 0;
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

// Class counters of a detection pass: classes 0 and 3 together, 1 and 2 each their own.
struct ClassCounts {
    int32_t c03 = 0;
    int32_t c1 = 0;
    int32_t c2 = 0;
    void count(uint16_t gbk_code) {
        switch (dbcs_code_class(gbk_code)) {
            case DBCS_CLASS_COMMON_HANZI:
            case DBCS_CLASS_SYMBOL: ++c03; break;
            case DBCS_CLASS_EXTENDED_FIRST: ++c1; break;
            case DBCS_CLASS_EXTENDED_SECOND: ++c2; break;
            default: break;
        }
    }
};

struct Trial {
    bool alive = true;
    int32_t count = 0;
    ClassCounts classes;
    void die() {
        alive = false;
        count = 0;
    }
};

// Trial pass: every double-byte code is tried as GBK and as Big5 while each trial lives.
void detect_double_byte(const uint8_t* p, size_t len, Trial& gbk, Trial& big5) {
    for (size_t i = 0; i < len;) {
        if (p[i] < 0x81 || p[i] > 0xFE) {
            ++i;
            continue;
        }
        uint8_t next = i + 1 < len ? p[i + 1] : 0;
        if (next == 0) {
            gbk.count = 0;
            big5.count = 0;
            return;
        }
        uint16_t code = make_code(p[i], next);
        if (gbk.alive) {
            int32_t index = gbk_code_to_index(code);
            if (index >= 0 && gbk_index_to_code(index) == code) {
                ++gbk.count;
                gbk.classes.count(code);
            } else {
                gbk.die();
            }
        }
        if (big5.alive) {
            int32_t index = big5_code_to_index(code);
            if (index >= 0 && big5_index_to_code(index) == code) {
                ++big5.count;
                char two[2] = {static_cast<char>(p[i]), static_cast<char>(next)};
                char utf8[4] = {};
                char gbk_bytes[2];
                if (big5_char_to_utf8(two, utf8) > 0 && utf8_char_to_gbk(utf8, gbk_bytes) == 0)
                    big5.classes.count(code_of(gbk_bytes));
            } else {
                big5.die();
            }
        }
        if (!gbk.alive && !big5.alive) return;
        i += 2;
    }
}

struct Utf8Pass {
    int32_t count = 0;
    int32_t no_gbk = 0;
    ClassCounts classes;
};

// UTF-8 pass: every byte of 0x81-0xFE must start a two- or three-byte sequence.
void detect_utf8(const uint8_t* p, size_t len, Utf8Pass& pass) {
    for (size_t i = 0; i < len;) {
        if (p[i] < 0x81 || p[i] > 0xFE) {
            ++i;
            continue;
        }
        if (p[i] < 0xC0 || p[i] > 0xEF || i + 1 >= len || !is_continuation(p[i + 1])) {
            pass.count = 0;
            return;
        }
        ++pass.count;
        int32_t index = unicode_to_gbk_index(utf8_decode(p + i, len - i));
        if (index < 0) ++pass.no_gbk;
        else pass.classes.count(gbk_index_to_code(index));
        bool three = p[i] >= 0xE0 && i + 2 < len && is_continuation(p[i + 2]);
        i += three ? 3 : 2;
    }
}

// The decision for the side (GBK or Big5) with the larger trial count.
int32_t decide(const Trial& side, int32_t answer, const Utf8Pass& u) {
    const ClassCounts& s = side.classes;
    const ClassCounts& uc = u.classes;
    if (u.count == 0) return answer;
    if (uc.c03 == 0 && uc.c1 == 0 && uc.c2 == 0 && u.no_gbk != 0 && s.c03 == 0) return CHARSET_UTF8;
    if (side.count == s.c03) return answer;
    if (u.count == uc.c03 + u.no_gbk) return CHARSET_UTF8;
    if (s.c03 > uc.c03) return answer;
    if (s.c03 < uc.c03) return CHARSET_UTF8;
    bool utf8_all_first_block = u.count == uc.c1 + uc.c03 + u.no_gbk;
    if (side.count == s.c03 + s.c1) return utf8_all_first_block ? CHARSET_UTF8 : answer;
    if (utf8_all_first_block) return CHARSET_UTF8;
    if (s.c1 > uc.c1) return answer;
    if (s.c1 < uc.c1) return CHARSET_UTF8;
    if (s.c2 > uc.c1) return answer;
    return s.c2 >= uc.c2 ? answer : CHARSET_UTF8;
}

}  // namespace

// ---- Single characters ----

int32_t utf8_encode_char(uint32_t code_point, char* out) {
    if (out == nullptr || code_point > HIGHEST_CODE_POINT) return -1;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return -1;
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        out[1] = 0;
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        out[2] = 0;
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
}

uint32_t utf8_decode_char(const char* text) {
    if (text == nullptr) return NO_CHAR;
    // A terminator ends the text before any missing continuation byte is read past.
    return utf8_decode(reinterpret_cast<const uint8_t*>(text), 3);
}

// GBK index areas, by lead byte L and column c of the trail byte:
//   0x81-0xA0, trail 0x40-0xFE: (L - 0x81) x 190 + c                  -> 0-6079
//   0xA1-0xA9: position in the assigned symbol codes, + 6080           -> 6080-6947
//   0xAA-0xAF, trail 0x40-0xA0: 6948 + (L - 0xAA) x 96 + c             -> 6948-7523
//   0xB0-0xF7, trail 0x40-0xFE: 7524 + (L - 0xB0) x 190 + c            -> 7524-21203
//   0xF8-0xFE, trail 0x40-0xA0 (up to 0xFE4F): 21204 + (L - 0xF8) x 96 + c -> 21204-21795
int32_t gbk_code_to_index(uint16_t code) {
    int32_t lead = code >> 8, trail = code & 0xFF;
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return -1;
    int32_t c = gbk_column(static_cast<uint8_t>(trail));
    if (lead >= 0x81 && lead <= 0xA0) return (lead - 0x81) * 190 + c;
    if (lead >= 0xA1 && lead <= 0xA9) {
        const uint16_t* end = gbk_symbol_codes + GBK_SYMBOL_CODE_COUNT;
        const uint16_t* at = std::lower_bound(gbk_symbol_codes, end, code);
        if (at == end || *at != code) return -1;
        return GBK_SYMBOLS_FIRST + static_cast<int32_t>(at - gbk_symbol_codes);
    }
    if (lead >= 0xAA && lead <= 0xAF && trail <= 0xA0) return GBK_SECOND_BLOCK_FIRST + (lead - 0xAA) * 96 + c;
    if (lead >= 0xB0 && lead <= 0xF7) return GBK_COMMON_FIRST + (lead - 0xB0) * 190 + c;
    if (lead >= 0xF8 && lead <= 0xFE && trail <= 0xA0 && code <= 0xFE4F)
        return GBK_LAST_ROWS_FIRST + (lead - 0xF8) * 96 + c;
    return -1;
}

uint16_t gbk_index_to_code(int32_t index) {
    if (index < 0 || index >= GBK_TABLE_SIZE) return NO_CODE;
    if (index < GBK_SYMBOLS_FIRST) return make_code(0x81 + index / 190, gbk_trail(index % 190));
    if (index < GBK_SECOND_BLOCK_FIRST) return gbk_symbol_codes[index - GBK_SYMBOLS_FIRST];
    if (index < GBK_COMMON_FIRST) {
        int32_t i = index - GBK_SECOND_BLOCK_FIRST;
        return make_code(0xAA + i / 96, gbk_trail(i % 96));
    }
    if (index < GBK_LAST_ROWS_FIRST) {
        int32_t i = index - GBK_COMMON_FIRST;
        return make_code(0xB0 + i / 190, gbk_trail(i % 190));
    }
    int32_t i = index - GBK_LAST_ROWS_FIRST;
    return make_code(0xF8 + i / 96, gbk_trail(i % 96));
}

// Big5 rows 0xA1-0xF9 of 157 columns (trail 0x40-0x7E, then 0xA1-0xFE); the 63 positions
// 0xA3C0-0xA3FE and row 0xC8 do not exist and take no index.
int32_t big5_code_to_index(uint16_t code) {
    if (code < 0xA140 || code > 0xF9D5) return -1;
    int32_t lead = code >> 8, trail = code & 0xFF;
    if (lead == 0xC8 || (code >= 0xA3C0 && code <= 0xA3FE)) return -1;
    int32_t column;
    if (trail >= 0x40 && trail <= 0x7E) column = trail - 0x40;
    else if (trail >= 0xA1 && trail <= 0xFE) column = trail - 0x62;
    else return -1;
    int32_t index = (lead - 0xA1) * BIG5_COLUMNS + column;
    if (code >= 0xA440) index -= 63;
    if (code >= 0xC940) index -= BIG5_COLUMNS;
    return index;
}

uint16_t big5_index_to_code(int32_t index) {
    if (index < 0 || index >= BIG5_TABLE_SIZE) return NO_CODE;
    if (index > BIG5_LAST_BEFORE_GAP) index += 63;
    if (index >= BIG5_ROW_C8_FIRST) index += BIG5_COLUMNS;
    int32_t column = index % BIG5_COLUMNS;
    return make_code(0xA1 + index / BIG5_COLUMNS, column < 63 ? 0x40 + column : 0x62 + column);
}

// Each value other than 0xFFFF occurs once in the table. The ranges that hold ascending
// Unicode values are searched by halving, the symbol and compatibility areas linearly, and
// whatever its range did not yield is searched over the whole table.
int32_t unicode_to_gbk_index(uint32_t v) {
    if (v < 0x80 || v >= NO_CHAR) return -1;
    int32_t found = -1;
    if (v >= 0x4E02 && v <= 0x72DB) found = gbk_search_sorted(v, 0, 6079);
    else if (v >= 0x72DC && v <= 0x76C3) found = gbk_search_sorted(v, 6948, 7619);
    else if (v >= 0x9CE3 && v <= 0x9FA5) found = gbk_search_sorted(v, 21204, 21774);
    else if (v <= 0x3FFF) found = gbk_search_linear(v, 6080, 6947);
    else if (v > 0xFC00) found = gbk_search_linear(v, 6090, 6870);
    else if (v >= 0xF801 && v <= 0xFBFF) found = gbk_search_linear(v, 21775, 21795);
    if (found >= 0) return found;
    return gbk_search_linear(v, 0, GBK_TABLE_SIZE - 1);
}

int32_t gbk_char_to_utf8(const char* gbk, char* out) {
    int32_t index = gbk_code_to_index(code_of(gbk));
    if (index < 0) return -1;
    return utf8_encode_char(gbk_unicode_table[index], out);
}

int32_t gbk_char_to_ucs2(const char* gbk, uint16_t* out) {
    int32_t index = gbk_code_to_index(code_of(gbk));
    if (index < 0) return -1;
    *out = gbk_unicode_table[index];
    return 0;
}

int32_t utf8_char_to_gbk(const char* utf8, char* out) {
    int32_t index = unicode_to_gbk_index(utf8_decode_char(utf8));
    if (index < 0) return -1;
    put_code(gbk_index_to_code(index), out);
    return 0;
}

int32_t ucs2_char_to_gbk(uint16_t unit, char* out) {
    int32_t index = unicode_to_gbk_index(unit);
    if (index < 0) return -1;
    put_code(gbk_index_to_code(index), out);
    return 0;
}

int32_t big5_char_to_utf8(const char* big5, char* out) {
    int32_t index = big5_code_to_index(code_of(big5));
    if (index < 0) return -1;
    return utf8_encode_char(big5_unicode_table[index], out);
}

int32_t utf8_char_to_big5(const char* utf8, char* out) {
    int32_t index = unicode_to_big5_index(utf8_decode_char(utf8));
    if (index < 0) return -1;
    put_code(big5_index_to_code(index), out);
    return 0;
}

int32_t big5_char_to_gbk(const char* big5, char* out) {
    int32_t big5_index = big5_code_to_index(code_of(big5));
    if (big5_index < 0) return -1;
    uint16_t value = big5_unicode_table[big5_index];
    if (value == NO_CODE) return -1;
    int32_t index = unicode_to_gbk_index(value);
    if (index < 0) return -1;
    put_code(gbk_index_to_code(index), out);
    return 2;
}

int32_t dbcs_code_class(uint16_t code) {
    int32_t lead = code >> 8, trail = code & 0xFF;
    if (lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA0 && trail <= 0xFE) return DBCS_CLASS_COMMON_HANZI;
    if (lead >= 0x81 && lead <= 0xA0 && trail >= 0x40 && trail <= 0xFE) return DBCS_CLASS_EXTENDED_FIRST;
    if (lead >= 0xAA && lead <= 0xFE && trail >= 0x40 && trail <= 0xA0) return DBCS_CLASS_EXTENDED_SECOND;
    if (lead >= 0xA1 && lead <= 0xA9 && trail >= 0xA0 && trail <= 0xEF) return DBCS_CLASS_SYMBOL;
    if (lead >= 0xA8 && lead <= 0xA9 && trail >= 0x40 && trail <= 0x95) return DBCS_CLASS_EXTENDED_SYMBOL;
    return DBCS_CLASS_OTHER;
}

// ---- Strings ----

int32_t gbk_to_utf8_count(const char* in, size_t in_len, char* out, size_t* out_len) {
    return convert_text(GBK_TO_UTF8, in, in_len, out, out_len);
}
int32_t gbk_to_utf8(const char* in, size_t in_len, char* out, size_t* out_len) {
    return front(gbk_to_utf8_count(in, in_len, out, out_len), out_len);
}
int32_t utf8_to_gbk_count(const char* in, size_t in_len, char* out, size_t* out_len) {
    return convert_text(UTF8_TO_GBK, in, in_len, out, out_len);
}
int32_t utf8_to_gbk(const char* in, size_t in_len, char* out, size_t* out_len) {
    return front(utf8_to_gbk_count(in, in_len, out, out_len), out_len);
}
int32_t big5_to_utf8_count(const char* in, size_t in_len, char* out, size_t* out_len) {
    return convert_text(BIG5_TO_UTF8, in, in_len, out, out_len);
}
int32_t big5_to_utf8(const char* in, size_t in_len, char* out, size_t* out_len) {
    return front(big5_to_utf8_count(in, in_len, out, out_len), out_len);
}
int32_t utf8_to_big5_count(const char* in, size_t in_len, char* out, size_t* out_len) {
    return convert_text(UTF8_TO_BIG5, in, in_len, out, out_len);
}
int32_t utf8_to_big5(const char* in, size_t in_len, char* out, size_t* out_len) {
    return front(utf8_to_big5_count(in, in_len, out, out_len), out_len);
}
int32_t big5_to_gbk_count(const char* in, size_t in_len, char* out, size_t* out_len) {
    return convert_text(BIG5_TO_GBK, in, in_len, out, out_len);
}
int32_t gbk_to_ucs2_count(const char* in, size_t in_len, uint16_t* out, size_t* out_len) {
    return convert_text(GBK_TO_UCS2, in, in_len, out, out_len);
}
int32_t gbk_to_ucs2(const char* in, size_t in_len, uint16_t* out, size_t* out_len) {
    return front(gbk_to_ucs2_count(in, in_len, out, out_len), out_len);
}

// Units below 0x80 become one byte, others two; every unit needs two bytes of room.
int32_t ucs2_to_gbk_count(const uint16_t* in, size_t count, char* out, size_t* out_len) {
    if (in == nullptr || out_len == nullptr || (out && *out_len == 0)) return fail(out_len);
    Room room{out ? *out_len : MEASURE_ROOM};
    if (out) memset(out, 0, *out_len);
    char scratch[2];
    size_t written = 0;
    int32_t converted = 0;
    for (size_t i = 0; i < count && in[i] != 0; ++i) {
        if (!room.fits(2)) return fail(out_len);
        char* dst = out ? out + written : scratch;
        size_t used = 1;
        if (in[i] < 0x80) {
            dst[0] = static_cast<char>(in[i]);
        } else {
            if (ucs2_char_to_gbk(in[i], dst) != 0) return fail(out_len);
            used = 2;
            ++converted;
        }
        if (!room.take(used)) return fail(out_len);
        written += used;
    }
    *out_len = written;
    return converted;
}
int32_t ucs2_to_gbk(const uint16_t* in, size_t count, char* out, size_t* out_len) {
    return front(ucs2_to_gbk_count(in, count, out, out_len), out_len);
}

// Every unit needs room for its bytes and the terminator. A text that cannot be converted
// whole fails instead of being shortened.
int32_t ucs2_to_utf8(const uint16_t* in, size_t count, char* out, size_t* out_len) {
    if (in == nullptr || out_len == nullptr) return fail(out_len);
    if (out == nullptr) {
        size_t needed = 0;
        for (size_t i = 0; i < count; ++i) {
            size_t n = utf8_length_of_unit(in[i]);
            if (n == 0 || needed > MEASURE_ROOM) return fail(out_len);
            needed += n;
        }
        *out_len = needed;
        return 0;
    }
    if (*out_len == 0) return fail(out_len);
    memset(out, 0, *out_len);
    Room room{*out_len};
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t n = utf8_length_of_unit(in[i]);
        if (n == 0 || !room.fits(n + 1)) return fail(out_len);
        (void)utf8_encode_char(in[i], out + written);  // n above is its length: it fits
        room.take(n);
        written += n;
    }
    *out_len = written;
    return 0;
}

int32_t charset_detect(const char* text, size_t len) {
    if (text == nullptr) return CHARSET_ASCII;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    Trial gbk, big5;
    detect_double_byte(p, len, gbk, big5);
    Utf8Pass utf8;
    detect_utf8(p, len, utf8);
    if (gbk.count == 0 && big5.count == 0) return utf8.count != 0 ? CHARSET_UTF8 : CHARSET_ASCII;
    if (gbk.count >= big5.count) return decide(gbk, CHARSET_GBK, utf8);
    return decide(big5, CHARSET_BIG5, utf8);
}

int32_t string_to_gbk(const char* in, size_t in_len, char* out, size_t* out_len) {
    if (out_len == nullptr || in_len == 0 || !input_length_matches(in, in_len)) return fail(out_len);
    switch (charset_detect(in, in_len)) {
        case CHARSET_ASCII:
        case CHARSET_UTF8: return utf8_to_gbk(in, in_len, out, out_len);
        case CHARSET_BIG5: return big5_to_gbk_count(in, in_len, out, out_len) < 0 ? -1 : 0;
        case CHARSET_GBK:
            if (out == nullptr) {
                *out_len = in_len;
                return 0;
            }
            // Copied whole with its terminator, or not at all.
            if (in_len >= *out_len) return fail(out_len);
            memset(out, 0, *out_len);
            memcpy(out, in, in_len);
            *out_len = in_len;
            return 0;
        default: return 1;
    }
}

size_t gbk_whole_prefix(const char* text, size_t len, size_t max) {
    if (text == nullptr) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t at = 0;
    while (at < len) {
        size_t width = p[at] >= 0x81 && p[at] <= 0xFE ? 2 : 1;
        if (at + width > len || at + width > max) break;
        at += width;
    }
    return at;
}

size_t text_whole_prefix(const char* text, size_t len, size_t max) {
    if (text == nullptr) return 0;
    // Big5's lead bytes lie within GBK's, and both have two-byte characters.
    if (charset_detect(text, len) != CHARSET_UTF8) return gbk_whole_prefix(text, len, max);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t at = 0;
    while (at < len) {
        size_t width = p[at] >= 0xF0 ? 4 : p[at] >= 0xE0 ? 3 : p[at] >= 0xC0 ? 2 : 1;
        if (at + width > len || at + width > max) break;
        at += width;
    }
    return at;
}
