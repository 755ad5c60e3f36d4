#include "toolkit/text/text_layout.h"

namespace {

constexpr uint16_t kSpace = 0x20;
constexpr uint16_t kCr = 0x0D;
constexpr uint16_t kLf = 0x0A;

bool is_wide(uint16_t unit)
{
    return unit >= 0x80;
}

// Punctuation that closes what comes before it: a line never starts with it.
bool is_closing(uint16_t unit)
{
    static constexpr uint16_t kClosing[] = {
        u'，', u'。', u'、', u'；', u'：', u'？', u'！', u'）', u'》', u'」', u'』', u'】',
        u'〕', u'〉', u'”', u'’', u'…', u',', u'.', u';', u':', u'?', u'!', u')', u']', u'}',
    };
    for (uint16_t c : kClosing)
        if (unit == c)
            return true;
    return false;
}

// Whether a line may break between units at - 1 and at.
bool may_break(const uint16_t* units, int32_t at)
{
    return is_wide(units[at]) || is_wide(units[at - 1]) || units[at - 1] == kSpace;
}

// Whether the space at `at` stands between two wide characters: Chinese is written without
// spaces, so there it marks a place between words where the text wants a line to end.
bool is_word_mark(const uint16_t* units, int32_t count, int32_t at)
{
    return units[at] == kSpace && at > 0 && at + 1 < count && is_wide(units[at - 1]) &&
           is_wide(units[at + 1]);
}

// The place a line ended by width breaks at: `at`, or an earlier place when the next line would
// start with closing punctuation (so that it moves down with what it closes), as long as the
// line keeps a character.
int32_t break_place(const uint16_t* units, int32_t start, int32_t at)
{
    int32_t place = at;
    while (place > start + 1 && is_closing(units[place])) {
        int32_t earlier = place - 1;
        while (earlier > start && !may_break(units, earlier))
            --earlier;
        if (earlier <= start)
            break;
        place = earlier;
    }
    return place;
}

int64_t width_of(const int32_t* advances, int32_t from, int32_t to)
{
    int64_t w = 0;
    for (int32_t i = from; i < to; ++i)
        w += advances[i];
    return w;
}

// A line ended by width at `at`: the spaces there are dropped from both lines.
void soft_break(const uint16_t* units, const int32_t* advances, int32_t count, int32_t start,
                int32_t at, TextLine* line)
{
    int32_t end = at;
    while (end > start && units[end - 1] == kSpace)
        --end;
    int32_t next = at;
    while (next < count && units[next] == kSpace)
        ++next;
    *line = TextLine{start, end, next, width_of(advances, start, end)};
}

}  // namespace

bool text_next_line(const uint16_t* units, const int32_t* advances, int32_t count, int64_t width,
                    int32_t start, TextLine* line)
{
    if (!units || !advances || !line || start < 0 || start >= count)
        return false;
    int64_t used = 0;
    int32_t last_place = -1;  // the latest place after start where the line may break
    int32_t last_mark = -1;   // the latest word mark in the line (is_word_mark)
    for (int32_t i = start; i < count; ++i) {
        uint16_t u = units[i];
        if (u == kCr || u == kLf) {
            int32_t next = i + 1;
            if (u == kCr && next < count && units[next] == kLf)
                ++next;
            *line = TextLine{start, i, next, used};
            return true;
        }
        if (is_wide(u) && i > start)
            last_place = i;
        if (u != kSpace && i > start && used + advances[i] > width) {
            int32_t at = last_place > start ? last_place : i;
            // A break between two wide characters after a word mark would split the word that
            // follows the mark: the line ends at the mark instead.
            if (last_mark > start && at > last_mark + 1 && is_wide(units[at - 1]) && is_wide(units[at]))
                at = last_mark;
            soft_break(units, advances, count, start, break_place(units, start, at), line);
            return true;
        }
        used += advances[i];
        if (u == kSpace || is_wide(u))
            last_place = i + 1;
        if (i > start && is_word_mark(units, count, i))
            last_mark = i;
    }
    *line = TextLine{start, count, count, used};
    return true;
}
