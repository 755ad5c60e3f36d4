/*
 * Turns the text of an ed2k file link into an Ed2kLink record and manages the memory that record
 * owns. The text is cut into pieces at its separators; the first five have fixed meanings (scheme,
 * "file", name, size, hash) and later ones are options told apart by their prefix. Decoders write
 * straight into the record, so a failure midway leaves it partly filled, and ed2k_link_parse then
 * releases what was allocated. After a success the caller owns the source list and the part hashes
 * until it calls ed2k_link_release, or takes the hashes over.
 */
#include "engine/emule/ed2k_link.h"

#include "base/file/path.h"
#include "base/memory/pool.h"
#include "base/net/url.h"
#include "base/text/codec.h"
#include "base/text/codepage.h"
#include "base/text/number.h"
#include "base/text/string.h"
#include "base/trace/trace.h"
#include "engine/engine_status.h"

#include <cstring>

namespace {

constexpr uint32_t kHexHashChars = 32;
constexpr uint32_t kAichChars = 32;  // base32 of 20 bytes
// Each escape turns three characters into one byte: a longer raw name cannot fit.
constexpr size_t kRawNameMax = 3 * ED2K_NAME_MAX;

struct Span {
    const char* text;
    size_t length;
};

// The pieces of a link: separated by '|', or by "%7C" when the link holds no '|' (a link that
// went through a percent-encoder). Empty pieces between separators count; an empty last piece
// does not; a text without any separator has no pieces.
struct Pieces {
    // Points into the caller's text without copying it, so the text must outlive the pieces and
    // spans cut from it.
    const char* text;
    size_t length;
    bool escaped;    // the separator is "%7C" (either case)
    size_t at;       // where the next piece starts
    bool any;        // the text holds a separator
};

// Sets the width even when it answers false; callers use it just after a true answer. The length
// test keeps the escaped form from reading past the end.
bool separator_at(const Pieces& p, size_t i, size_t* width)
{
    if (!p.escaped) {
        *width = 1;
        return p.text[i] == '|';
    }
    *width = 3;
    // Setting bit 0x20 folds 'C' to 'c', so "%7C" and "%7c" both match.
    return i + 3 <= p.length && p.text[i] == '%' && p.text[i + 1] == '7' && (p.text[i + 2] | 0x20) == 'c';
}

void pieces_start(Pieces* p, const char* text, size_t length)
{
    *p = Pieces{text, length, false, 0, false};
    size_t width = 0;
    for (size_t i = 0; i < length; ++i) {
        if (separator_at(*p, i, &width)) {
            p->any = true;
            return;
        }
    }
    // Reached when no '|' was found. In a link that has one, "%7C" is ordinary text and is left to
    // the decoder of its piece.
    p->escaped = true;
    for (size_t i = 0; i < length; ++i) {
        if (separator_at(*p, i, &width)) {
            p->any = true;
            return;
        }
    }
}

// "a||b" gives "a", an empty piece and "b"; "a|b|" gives just "a" and "b", because after the last
// separator the position equals the length.
bool pieces_next(Pieces* p, Span* out)
{
    if (!p->any || p->at >= p->length)
        return false;
    size_t width = 0;
    for (size_t i = p->at; i < p->length; ++i) {
        if (separator_at(*p, i, &width)) {
            *out = Span{p->text + p->at, i - p->at};
            p->at = i + width;
            return true;
        }
    }
    *out = Span{p->text + p->at, p->length - p->at};  // the non-empty rest
    p->at = p->length;
    return true;
}

bool equals_ignoring_case(Span s, const char* word)
{
    size_t n = string_len(word);
    if (s.length != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (char_to_upper(static_cast<unsigned char>(s.text[i])) != char_to_upper(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

// Case matters here, unlike in equals_ignoring_case. On a mismatch rest is left unchanged.
bool starts_with(Span s, const char* prefix, Span* rest)
{
    size_t n = string_len(prefix);
    if (s.length < n || mem_compare(s.text, prefix, n) != 0)
        return false;
    *rest = Span{s.text + n, s.length - n};
    return true;
}

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly 32 hex digits (either case) into 16 bytes.
bool decode_hash(Span s, uint8_t out[ED2K_HASH_BYTES])
{
    // The exact length is tested first, so a hash with a digit missing or added is refused rather
    // than cut or padded.
    if (s.length != kHexHashChars)
        return false;
    for (size_t i = 0; i < s.length; ++i) {
        if (!is_hex(s.text[i]))
            return false;
    }
    return hex_decode(s.text, s.length, out, ED2K_HASH_BYTES) == 0;
}

// Decimal digits only, 1 to 64 x 2^32.
bool decode_size(Span s, uint64_t* out)
{
    if (s.length == 0)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < s.length; ++i) {
        char c = s.text[i];
        if (c < '0' || c > '9')
            return false;
        // "12" goes 0, 1, 12. Leading zeros are harmless: "007" gives 7, while "000" ends at 0 and
        // is refused below.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > ED2K_SIZE_MAX)
            return false;  // checked at every digit, so the product never wraps
    }
    if (value == 0)
        return false;
    *out = value;
    return true;
}

// Percent-decodes a raw name; an escape of a reserved character stays as written. False when the
// result does not fit out_len bytes with its terminator or holds a control byte.
bool decode_name_escapes(Span s, char* out, size_t out_len, size_t* written)
{
    size_t n = 0;
    for (size_t i = 0; i < s.length;) {
        char c = s.text[i];
        size_t width = 1;
        // An escape needs both of its digits inside the span; a cut one such as "%4" at the end is
        // copied as plain text.
        if (c == '%' && i + 2 < s.length && is_hex(s.text[i + 1]) && is_hex(s.text[i + 2])) {
            int v = hex_digit_value(s.text[i + 1]) * 16 + hex_digit_value(s.text[i + 2]);
            if (url_is_reserved_char(v) == 0) {
                c = static_cast<char>(v);
                width = 3;
            }
        }
        // Tests the decoded byte, so a control character is refused whether written raw or as an
        // escape that was decoded. The +1 keeps room for the terminator.
        if (n + 1 >= out_len || is_control(static_cast<unsigned char>(c)))
            return false;
        out[n++] = c;
        i += width;
    }
    out[n] = '\0';
    *written = n;
    return true;
}

// The name piece: decoded, converted to GBK, and a plain file name.
int32_t decode_name(Span s, char out[256])
{
    // Bounds the raw text before the stack buffer is filled. The limit is on raw characters, since
    // a name made of escapes shrinks to a third.
    if (s.length == 0 || s.length > kRawNameMax)
        return DT_ERR_INVALID_FILE_NAME;
    char decoded[kRawNameMax + 1];
    size_t n = 0;
    if (!decode_name_escapes(s, decoded, sizeof decoded, &n) || n == 0 || n > kRawNameMax)
        return DT_ERR_INVALID_FILE_NAME;
    // UTF-8 and Big5 names become GBK, the code page of file names; a GBK name stays.
    size_t out_len = ED2K_NAME_MAX + 1;
    // out_len goes in as the room in out and comes back as the converted length, which is checked
    // again before it is used as an index.
    if (string_to_gbk(decoded, n, out, &out_len) != 0 || out_len == 0 || out_len > ED2K_NAME_MAX)
        return DT_ERR_INVALID_FILE_NAME;
    out[out_len] = '\0';
    // Both would name a folder rather than a file.
    bool dots = string_cmp(out, ".") == 0 || string_cmp(out, "..") == 0;
    if (dots || vz_is_valid_file_name(out) != 1)
        return DT_ERR_INVALID_FILE_NAME;
    // Repeats the control byte test on the GBK text, because the conversion may have changed the
    // bytes tested before.
    for (size_t i = 0; i < out_len; ++i) {
        if (is_control(static_cast<unsigned char>(out[i])))
            return DT_ERR_INVALID_FILE_NAME;
    }
    return 0;
}

// "p=": hashes separated by ':' (an empty last one not counted).
int32_t decode_part_hashes(Span s, Ed2kLink* link)
{
    // Counts first so that one block can hold the whole list. Two hashes "A:B" have one ':' plus
    // an unterminated last one, giving 2; "A:B:" has two ':' and also gives 2.
    uint32_t count = 0;
    for (size_t i = 0; i < s.length; ++i)
        count += s.text[i] == ':' ? 1 : 0;
    if (s.length != 0 && s.text[s.length - 1] != ':')
        ++count;
    // A repeated "p=" piece replaces the earlier list. The pointer is cleared at once, so an error
    // below does not leave the record holding freed memory.
    pool_free(link->part_hashes);
    link->part_hashes = nullptr;
    link->part_hash_bytes = 0;
    if (count == 0)
        return 0;
    void* memory = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(count) * ED2K_HASH_BYTES, &memory);
    if (rc != 0)
        return rc;
    auto* hashes = static_cast<uint8_t*>(memory);
    size_t start = 0;
    for (uint32_t k = 0; k < count; ++k) {
        size_t end = start;
        while (end < s.length && s.text[end] != ':')
            ++end;
        // An empty hash between two ':' fails the length test and refuses the whole link, unlike a
        // bad entry in the sources piece.
        if (!decode_hash(Span{s.text + start, end - start}, hashes + static_cast<size_t>(k) * ED2K_HASH_BYTES)) {
            pool_free(hashes);
            return -1;
        }
        start = end + 1;
    }
    // The record takes ownership only after every hash has decoded; until then the block is freed
    // here on an error.
    link->part_hashes = hashes;
    link->part_hash_bytes = count * ED2K_HASH_BYTES;
    return 0;
}

// One "IP:PORT" of the sources piece; false when it is not one (it is skipped).
bool decode_source(Span s, Ed2kSource* out)
{
    size_t colon = 0;
    while (colon < s.length && s.text[colon] != ':')
        ++colon;
    char address[16];
    if (colon == s.length || colon >= sizeof address)
        return false;
    mem_copy(address, s.text, colon);
    address[colon] = '\0';
    uint32_t ip = 0;
    if (ip_parse(address, &ip) != 0)
        return false;
    Span port{s.text + colon + 1, s.length - colon - 1};
    uint64_t value = 0;
    // Five digits still allow 99999, hence the separate test against 0xFFFF. Port 0 is refused
    // too.
    if (port.length == 0 || port.length > 5 || string_to_u64(port.text, port.length, &value) != 0 || value == 0 ||
        value > 0xFFFF)
        return false;
    *out = Ed2kSource{ip, static_cast<uint16_t>(value)};
    return true;
}

// "sources,": the parts after the first ',' that hold ':'.
int32_t decode_sources(Span s, Ed2kLink* link)
{
    size_t start = 0;
    while (start < s.length && s.text[start] != ',')
        ++start;
    while (start < s.length) {
        size_t from = start + 1;
        size_t end = from;
        while (end < s.length && s.text[end] != ',')
            ++end;
        Ed2kSource source{};
        if (decode_source(Span{s.text + from, end - from}, &source)) {
            void* memory = nullptr;
            int32_t rc = pool_alloc(sizeof(Ed2kSource), &memory);
            if (rc != 0)
                return rc;
            *static_cast<Ed2kSource*>(memory) = source;
            if ((rc = list_push_back(&link->sources, memory)) != 0) {
                // The entry is not in the list yet, so it must be freed here; those added before
                // stay in the list for ed2k_link_release.
                pool_free(memory);
                return rc;
            }
        }
        start = end;
    }
    return 0;
}

// "s=": at most 511 bytes, no control byte.
bool decode_web_source(Span s, char out[516])
{
    // The length is checked before the copy, and a refused text leaves out unchanged.
    if (s.length > ED2K_WEB_SOURCE_MAX)
        return false;
    for (size_t i = 0; i < s.length; ++i) {
        if (is_control(static_cast<unsigned char>(s.text[i])))
            return false;
    }
    mem_copy(out, s.text, s.length);
    out[s.length] = '\0';
    return true;
}

// The optional pieces after the hash.
int32_t decode_option(Span piece, Ed2kLink* link)
{
    Span rest{};
    if (starts_with(piece, "h=", &rest)) {
        // 32 base32 characters of 5 bits each make 160 bits, exactly the 20 bytes of the hash.
        if (rest.length != kAichChars || base32_decode(rest.text, rest.length, link->aich, ED2K_AICH_BYTES) != 0)
            return -1;
        return 0;
    }
    // Passes piece and not rest: decode_sources looks for the first ',' itself and would lose the
    // first source if the prefix were gone.
    if (starts_with(piece, "sources,", &rest))
        return decode_sources(piece, link);
    if (starts_with(piece, "p=", &rest))
        return decode_part_hashes(rest, link);
    if (starts_with(piece, "s=", &rest))
        return decode_web_source(rest, link->web_source) ? 0 : -1;
    // Unknown options are accepted and ignored, which also lets through the "/" that ends a usual
    // link.
    return 0;
}

int32_t parse(const char* text, size_t length, Ed2kLink* link)
{
    Pieces pieces;
    pieces_start(&pieces, text, length);
    Pieces counter = pieces;
    Span piece{};
    uint32_t count = 0;
    while (pieces_next(&counter, &piece))
        ++count;
    if (count < 5)
        return -1;
    for (uint32_t i = 0; pieces_next(&pieces, &piece); ++i) {
        int32_t rc = 0;
        switch (i) {
        case 0:
            rc = equals_ignoring_case(piece, "ed2k://") ? 0 : -1;
            break;
        case 1:
            rc = equals_ignoring_case(piece, "file") ? 0 : -1;
            break;
        case 2:
            rc = decode_name(piece, link->name);
            break;
        case 3:
            rc = decode_size(piece, &link->size) ? 0 : -1;
            break;
        case 4:
            rc = decode_hash(piece, link->hash) ? 0 : -1;
            break;
        default:
            rc = decode_option(piece, link);
            break;
        }
        // The first bad piece ends the parse with its own code: the name gives
        // DT_ERR_INVALID_FILE_NAME, a failed allocation the pool's error, most others -1.
        if (rc != 0) {
            KV_TRACE(TRACE_TASK, "ed2k link refused at piece %u: %d", i, rc);
            return rc;
        }
    }
    return 0;
}

}  // namespace

// Overwrites out without releasing it, so a record still holding sources or hashes from an earlier
// parse must be released first.
int32_t ed2k_link_parse(const char* text, size_t length, Ed2kLink* out)
{
    if (out == nullptr)
        return INVALID_ARGUMENT;
    mem_set(out, 0, sizeof *out);
    // Done before the text is looked at, so that even a failed parse leaves a record which
    // ed2k_link_release can take.
    list_init(&out->sources);
    if (text == nullptr)
        return -1;
    // The text ends at its first zero byte or at length, whichever comes first.
    int32_t rc = parse(text, strnlen(text, length), out);
    if (rc != 0)
        ed2k_link_release(out);
    return rc;
}

// Frees the sources and part hashes and leaves the other fields as they are. The list ends empty
// and the pointer null, so a second call finds nothing left to free.
void ed2k_link_release(Ed2kLink* link)
{
    if (link == nullptr)
        return;
    void* data = nullptr;
    while (list_size(&link->sources) != 0) {
        list_pop_front(&link->sources, &data);
        pool_free(data);
    }
    pool_free(link->part_hashes);
    link->part_hashes = nullptr;
    link->part_hash_bytes = 0;
}

// Hands the block over to the caller, who must free it with pool_free. The record forgets it, so a
// later release does not free it again and a second call gives null and 0 bytes.
uint8_t* ed2k_link_take_part_hashes(Ed2kLink* link, uint32_t* bytes)
{
    uint8_t* hashes = link->part_hashes;
    *bytes = link->part_hash_bytes;
    link->part_hashes = nullptr;
    link->part_hash_bytes = 0;
    return hashes;
}
