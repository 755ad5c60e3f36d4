/*
 * Does edge arithmetic on caller-owned rectangles for clipping, merging, moving and hit testing.
 * Null pointers are tolerated throughout: functions that return a pointer hand back the output
 * pointer unchanged, and predicates give a fixed answer. Results are built in full before the
 * output is assigned, so an output may alias an input. rect_subtract builds on rect_intersect and
 * relies on its clearing the result when the inputs do not meet.
 */
#include "toolkit/gfx/rect.h"

#include "toolkit/toolkit_status.h"

#include <algorithm>

namespace {

int32_t saturate(int64_t v)
{
    // The sum arrives in 64 bits, so it is exact before clamping and the narrowing cast cannot
    // lose bits.
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

Rect* rect_copy(Rect* dst, const Rect* src)
{
    if (dst && src)
        *dst = *src;
    return dst;
}

Rect* rect_clear(Rect* r)
{
    if (r)
        *r = Rect{0, 0, 0, 0};
    return r;
}

int32_t rect_intersect(Rect* out, const Rect* a, const Rect* b)
{
    if (!out || !a || !b)
        return TK_NOT_DONE;
    Rect i{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    // Using >= keeps touching edges: spans 0-10 and 10-20 give 10-10, a zero-width hit that
    // rect_is_empty nevertheless calls empty.
    if (i.right >= i.left && i.bottom >= i.top) {
        *out = i;
        return TK_OK;
    }
    *out = Rect{0, 0, 0, 0};
    return TK_NOT_DONE;
}

bool rect_is_empty(const Rect* r)
{
    return !r || r->bottom <= r->top || r->right <= r->left;
}

bool rect_equal(const Rect* a, const Rect* b)
{
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right &&
           a->bottom == b->bottom;
}

Rect* rect_offset(Rect* r, int32_t dx, int32_t dy)
{
    // Edges clamp separately, so a move near the limit can shrink the rectangle: left 2147483640
    // and right 2147483646 moved by 10 both become 2147483647.
    if (r)
        *r = Rect{saturate(int64_t{r->left} + dx), saturate(int64_t{r->top} + dy),
                  saturate(int64_t{r->right} + dx), saturate(int64_t{r->bottom} + dy)};
    return r;
}

bool rect_contains_point(const Rect* r, Point p)
{
    return r && r->left <= p.x && p.x <= r->right && r->top <= p.y && p.y <= r->bottom;
}

Rect* rect_union(Rect* out, const Rect* a, const Rect* b)
{
    if (out && a && b)
        *out = Rect{std::min(a->left, b->left), std::min(a->top, b->top),
                    std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
    return out;
}

Rect* rect_subtract(Rect* out, const Rect* a, const Rect* b)
{
    if (!out || !a || !b)
        return out;
    Rect i{};
    (void)rect_intersect(&i, a, b);  // cleared when they do not meet
    Rect r = *a;
    // The common part spans the full width of a, so a top or bottom band can go. With a 0-10 and b
    // 0-4 vertically, 4-10 remains; a band strictly in the middle leaves a whole.
    if (i.left == a->left && i.right == a->right) {
        if (i.top == a->top)
            r = Rect{a->left, i.bottom, a->right, a->bottom};
        else if (i.bottom == a->bottom)
            r = Rect{a->left, a->top, a->right, i.top};
    } else if (i.top == a->top && i.bottom == a->bottom) {
        if (i.left == a->left)
            r = Rect{i.right, a->top, a->right, a->bottom};
        else if (i.right == a->right)
            r = Rect{a->left, a->top, i.left, a->bottom};
    }
    *out = r;
    return out;
}

bool rect_overlaps(const Rect* a, const Rect* b)
{
    if (!a || !b)
        return false;
    return !(a->right < b->left || b->right < a->left || a->bottom < b->top || b->bottom < a->top);
}
