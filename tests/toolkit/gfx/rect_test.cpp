// The edge rules of Rect: half-open emptiness, intersections that keep touching Rects, closed
// containment and overlap, and the single-rectangle subtraction.
#include "toolkit/gfx/rect.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <ostream>

// Runs tables of rectangle pairs through the Rect functions and compares each answer with edges
// worked out by hand. The printing and equality operators let the test macros compare whole Rects
// and show them on failure. Two readings of the right and bottom edges meet here: emptiness treats
// them as outside, while containment and overlap count them as inside, so a result can be reported
// as met and still hold no pixels.
std::ostream& operator<<(std::ostream& os, const Rect& r)
{
    return os << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

// Kept out of the unnamed namespace, as is the printing operator: the test macros compare inside
// gtest's own templates, which find operators through the namespace of Rect.
bool operator==(const Rect& a, const Rect& b)
{
    return rect_equal(&a, &b);
}

namespace {

// In the table TK_OK goes with overlaps being true, and TK_NOT_DONE with false and an all-zero
// intersection.
struct PairCase {
    Rect a;
    Rect b;
    int32_t intersect_rc;  // rect_intersect's answer
    Rect intersection;     // its out Rect
    bool overlaps;         // rect_overlaps
};

TEST(Rect, IntersectionAndOverlapTable)
{
    // The result takes the larger left and top and the smaller right and bottom: {-5, -5, 0, 0}
    // with {-10, -3, -4, 7} gives {-5, -3, -4, 0}. A larger left equal to the smaller right still
    // counts as a meeting; one beyond it does not.
    const PairCase cases[] = {
        // a                b                 rc           intersection      overlaps
        {{0, 0, 10, 10}, {5, 5, 15, 15}, TK_OK, {5, 5, 10, 10}, true},  // plain overlap
        {{0, 0, 10, 10},
         {10, 0, 20, 10},
         TK_OK,
         {10, 0, 10, 10},
         true},  // touch on a vertical edge
        {{0, 0, 10, 10},
         {0, 10, 10, 20},
         TK_OK,
         {0, 10, 10, 10},
         true},  // touch on a horizontal edge
        {{0, 0, 10, 10}, {10, 10, 20, 20}, TK_OK, {10, 10, 10, 10}, true},    // touch at a corner
        {{0, 0, 10, 10}, {11, 0, 20, 10}, TK_NOT_DONE, {0, 0, 0, 0}, false},  // one pixel apart
        {{0, 0, 10, 10}, {0, 11, 10, 20}, TK_NOT_DONE, {0, 0, 0, 0}, false},
        {{0, 0, 10, 10}, {2, 2, 4, 4}, TK_OK, {2, 2, 4, 4}, true},         // b inside a
        {{-5, -5, 0, 0}, {-10, -3, -4, 7}, TK_OK, {-5, -3, -4, 0}, true},  // negative coordinates
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " and " << c.b);
        // Filled with sevens so that a miss has to write its zeros rather than leave the output
        // alone.
        Rect out{7, 7, 7, 7};
        EXPECT_EQ(rect_intersect(&out, &c.a, &c.b), c.intersect_rc);
        EXPECT_EQ(out, c.intersection);
        EXPECT_EQ(rect_overlaps(&c.a, &c.b), c.overlaps);
        EXPECT_EQ(rect_overlaps(&c.b, &c.a), c.overlaps);
        // The output may be either input.
        Rect a = c.a;
        Rect b = c.b;
        // Works only if an edge is read before it is overwritten. On a miss the input passed as
        // output is lost to zeros.
        EXPECT_EQ(rect_intersect(&a, &a, &c.b), c.intersect_rc);
        EXPECT_EQ(a, c.intersection);
        EXPECT_EQ(rect_intersect(&b, &c.a, &b), c.intersect_rc);
        EXPECT_EQ(b, c.intersection);
    }
}

TEST(Rect, TouchingIntersectionIsEmptyButMeets)
{
    Rect a{0, 0, 10, 10};
    Rect b{10, 0, 20, 10};
    Rect i{};
    // TK_OK alone does not promise pixels: the result {10, 0, 10, 10} has no width, so a caller
    // that goes on to draw also needs the emptiness test.
    EXPECT_EQ(rect_intersect(&i, &a, &b), TK_OK);
    EXPECT_TRUE(rect_is_empty(&i));
}

TEST(Rect, EmptinessAndContainment)
{
    // Zero and negative sizes both count as empty, in either direction.
    const Rect empties[] = {{0, 0, 0, 10}, {0, 0, 10, 0}, {5, 5, 4, 9}, {5, 5, 9, 4}};
    for (const Rect& r : empties)
        EXPECT_TRUE(rect_is_empty(&r)) << r;
    const Rect one{3, 4, 4, 5};
    EXPECT_FALSE(rect_is_empty(&one));

    // Every edge is inside, including the right and bottom ones.
    const Rect r{0, 0, 10, 5};
    // (10, 5) is accepted although the pixels of a 10 x 5 Rect end at (9, 4).
    const Point inside[] = {{0, 0}, {10, 0}, {0, 5}, {10, 5}, {4, 3}};
    const Point outside[] = {{-1, 0}, {11, 0}, {0, 6}, {0, -1}, {11, 6}};
    for (Point p : inside)
        EXPECT_TRUE(rect_contains_point(&r, p)) << p.x << "," << p.y;
    for (Point p : outside)
        EXPECT_FALSE(rect_contains_point(&r, p)) << p.x << "," << p.y;
}

TEST(Rect, UnionIgnoresEmptinessAndOffsetMoves)
{
    Rect a{0, 0, 0, 0};
    Rect b{5, 6, 7, 8};
    Rect u{};
    // The empty Rect still pulls the result to its corner (0, 0); skipping it would give b alone.
    EXPECT_EQ(*rect_union(&u, &a, &b), (Rect{0, 0, 7, 8}));
    // The offset changes b itself, so the copy at the end is compared with the moved Rect.
    EXPECT_EQ(*rect_offset(&b, -5, 2), (Rect{0, 8, 2, 10}));
    // Both edges stop at INT32_MAX, so the Rect loses its width of 1 and becomes empty.
    Rect far{INT32_MAX - 1, 0, INT32_MAX, 1};
    EXPECT_EQ(*rect_offset(&far, 5, 0), (Rect{INT32_MAX, 0, INT32_MAX, 1}));  // saturates, no wrap
    EXPECT_EQ(*rect_clear(&u), (Rect{0, 0, 0, 0}));
    EXPECT_EQ(*rect_copy(&u, &b), b);
}

TEST(Rect, SubtractTable)
{
    const Rect a{0, 0, 10, 10};
    struct Case {
        const char* what;
        Rect b;
        Rect expected;
    };
    // One Rect can only describe what is left when b spans a's full width or height and reaches
    // one of its edges; otherwise a comes back whole. Full cover acts as a top band moved down to
    // a's bottom, 10, which gives an empty Rect but not a zeroed one.
    const Case cases[] = {
        {"top band", {-5, -5, 15, 3}, {0, 3, 10, 10}},
        {"bottom band", {0, 6, 10, 20}, {0, 0, 10, 6}},
        {"left band", {-2, -2, 4, 12}, {4, 0, 10, 10}},
        {"right band", {7, 0, 10, 10}, {0, 0, 7, 10}},
        {"hole in the middle", {3, 3, 6, 6}, a},
        {"a corner", {8, 8, 12, 12}, a},
        {"a notch in the top edge", {3, -1, 6, 2}, a},
        {"a middle band across", {-1, 4, 11, 6}, a},
        {"disjoint", {20, 20, 30, 30}, a},
        {"touching on the right", {10, 0, 20, 10}, a},
        {"cover", {-1, -1, 11, 11}, {0, 10, 10, 10}},
        {"equal", a, {0, 10, 10, 10}},
    };
    for (const Case& c : cases) {
        Rect out{};
        EXPECT_EQ(*rect_subtract(&out, &a, &c.b), c.expected) << c.what;
    }
    Rect covered{};
    const Rect all{-1, -1, 11, 11};
    EXPECT_TRUE(rect_is_empty(rect_subtract(&covered, &a, &all)));
}

}  // namespace
