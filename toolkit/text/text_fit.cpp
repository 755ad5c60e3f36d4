#include "toolkit/text/text_fit.h"

#include "toolkit/toolkit_status.h"

#include <cstring>

namespace {

constexpr char kEllipsis[] = "\xA1\xAD";
constexpr size_t kEllipsisBytes = 2;

// Bytes of the GBK character at text[at]: 1 for ASCII (and a lead byte the text ends after), 2
// for a lead byte and its trail.
size_t char_bytes(const char* text, size_t at)
{
    auto lead = static_cast<unsigned char>(text[at]);
    return lead < 0x80 || text[at + 1] == 0 ? 1 : 2;
}

// The byte where character k of the text starts (the text's length for k past its end).
size_t char_at(const char* text, size_t length, size_t k)
{
    size_t at = 0;
    for (; k > 0 && at < length; --k)
        at += char_bytes(text, at);
    return at;
}

size_t char_count(const char* text, size_t length)
{
    size_t n = 0;
    for (size_t at = 0; at < length; at += char_bytes(text, at))
        ++n;
    return n;
}

// A candidate into out: the bytes [0, head) of text, the ellipsis, the bytes [tail, length).
void compose(const char* text, size_t length, size_t head, size_t tail, char* out)
{
    std::memcpy(out, text, head);
    std::memcpy(out + head, kEllipsis, kEllipsisBytes);
    std::memcpy(out + head + kEllipsisBytes, text + tail, length - tail);
    out[head + kEllipsisBytes + length - tail] = '\0';
}

struct Fitting {
    const char* text;
    size_t length;
    int32_t width;
    TextWidth measure;
    void* context;
    char* out;
    bool failed;
};

// Whether the candidate of head and tail bytes fits (out holds it then).
bool fits(Fitting* f, size_t head, size_t tail)
{
    compose(f->text, f->length, head, tail, f->out);
    int32_t w = f->measure(f->context, f->out);
    f->failed = f->failed || w < 0;
    return w >= 0 && w <= f->width;
}

// The byte where the longest start of the text that fits ends, with the ellipsis and the text
// from byte tail on after it: at most chars_before characters, by a binary search over their
// count (the fewer, the narrower).
size_t most_head(Fitting* f, size_t chars_before, size_t tail)
{
    size_t low = 0, high = chars_before;
    while (low < high) {
        size_t mid = (low + high + 1) / 2;
        if (fits(f, char_at(f->text, f->length, mid), tail))
            low = mid;
        else
            high = mid - 1;
    }
    return char_at(f->text, f->length, low);
}

// The byte where the longest end of the text that fits begins, after the bytes before head and
// the ellipsis: at character first_char or later (the later, the narrower), by a binary search.
size_t least_tail(Fitting* f, size_t head, size_t first_char, size_t chars)
{
    size_t low = first_char, high = chars;
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (fits(f, head, char_at(f->text, f->length, mid)))
            high = mid;
        else
            low = mid + 1;
    }
    return char_at(f->text, f->length, low);
}

}  // namespace

int32_t text_fit(const char* text, int32_t width, int32_t cut, TextWidth measure, void* context, char* out,
                 size_t size)
{
    if (!text || !measure || !out)
        return TK_NOT_DONE;
    size_t length = std::strlen(text);
    if (size < length + kEllipsisBytes + 1)
        return TK_DEST_TOO_SMALL;
    std::memcpy(out, text, length + 1);
    int32_t whole = measure(context, out);
    if (whole < 0)
        return TK_NOT_DONE;
    if (whole <= width)
        return TK_OK;
    Fitting f{text, length, width, measure, context, out, false};
    size_t chars = char_count(text, length);
    size_t head = 0, tail = length;
    if (cut == TEXT_CUT_START) {
        tail = least_tail(&f, 0, 0, chars);
    } else if (cut == TEXT_CUT_LINK) {
        // The last part: from the last '/' that is not the text's last character.
        size_t slash = length;
        for (size_t at = 0; at + 1 < length; at += char_bytes(text, at))
            if (text[at] == '/')
                slash = at;
        size_t slash_char = char_count(text, slash);
        // The least of the start a link keeps with its last part: its scheme ("http://").
        const char* scheme = std::strstr(text, "//");
        size_t least = scheme && size_t(scheme - text) + 2 <= slash ? size_t(scheme - text) + 2 : 0;
        if (slash < length && fits(&f, least, slash)) {
            tail = slash;
            head = most_head(&f, slash_char, tail);
        } else {
            // The last part is too wide to keep whole beside the scheme (or there is none): the
            // start keeps a third of the room, the end of the text what remains.
            int32_t room = width;
            f.width = width / 3;
            head = most_head(&f, chars, length);
            f.width = room;
            tail = least_tail(&f, head, char_count(text, head), chars);
        }
    } else {
        head = most_head(&f, chars, length);
    }
    compose(text, length, head, tail, out);
    return f.failed ? TK_NOT_DONE : TK_OK;
}
