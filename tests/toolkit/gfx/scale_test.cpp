// The nearest-neighbour scaler: the column and row mappings, reuse of the tables kept on the
// source, the per-pixel fall-back when a table cannot be had, and the stretch refusals.
#include "toolkit/gfx/scale.h"
#include "toolkit/toolkit_status.h"

#include "tests/toolkit/support/surfaces.h"

#include "platform/sim_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A w x h 32-bit source whose pixel (x, y) holds the value y * 100 + x.
SurfacePtr indexed(int32_t w, int32_t h)
{
    SurfacePtr s(surface_new(w, h, 32, PIXEL_ARGB8888));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            (void)surface_put_pixel(s.get(), x, y, uint32_t(y * 100 + x));
    return s;
}

// Which source pixel each destination pixel came from, as "row.column" per row.
std::vector<std::vector<uint32_t>> origins(const Surface* s)
{
    std::vector<std::vector<uint32_t>> rows;
    for (int32_t y = 0; y < s->height; ++y) {
        rows.emplace_back();
        for (int32_t x = 0; x < s->width; ++x)
            rows.back().push_back(pixel_value(s, x, y));
    }
    return rows;
}

using Rows = std::vector<std::vector<uint32_t>>;

TEST(Scale, NearestNeighbourMapping)
{
    struct Case {
        int32_t sw, sh, w, h;
        Rows expected;
    };
    const Case cases[] = {
        {2, 1, 4, 1, {{0, 0, 1, 1}}}, {2, 1, 3, 1, {{0, 0, 1}}},
        {5, 1, 2, 1, {{0, 2}}},       {3, 3, 2, 4, {{0, 1}, {0, 1}, {100, 101}, {200, 201}}},
        {1, 2, 3, 1, {{0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SurfacePtr src = indexed(c.sw, c.sh);
        SurfacePtr copy(surface_scaled_copy(src.get(), c.w, c.h));
        ASSERT_TRUE(copy);
        EXPECT_EQ(origins(copy.get()), c.expected)
            << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h;
        EXPECT_EQ(copy->stride, c.w * 4);
        EXPECT_EQ(copy->not_owned, 0);
    }
}

TEST(Scale, ScaledCopyKeepsDepthLayoutAndAlphaFlag)
{
    SurfacePtr src(surface_from_colours(2, 1, 16, PIXEL_BGR565, {0xFFF80000, 0xFF0000F8}));
    SurfacePtr copy(surface_scaled_copy(src.get(), 4, 2));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->bpp, 16);
    EXPECT_EQ(copy->layout, PIXEL_BGR565);
    EXPECT_EQ(surface_colours(copy.get()),
              (std::vector<uint32_t>{0xFFF80000, 0xFFF80000, 0xFF0000F8, 0xFF0000F8, 0xFFF80000,
                                     0xFFF80000, 0xFF0000F8, 0xFF0000F8}));
    SurfacePtr argb(surface_new(3, 3, 32, PIXEL_ARGB8888));
    argb->alpha = 0;  // a flag the copy takes over, whatever the layout says
    SurfacePtr argb_copy(surface_scaled_copy(argb.get(), 1, 1));
    EXPECT_EQ(argb_copy->alpha, 0);
    EXPECT_EQ(surface_scaled_copy(nullptr, 1, 1), nullptr);
    EXPECT_EQ(surface_scaled_copy(argb.get(), 0, 1), nullptr);
    EXPECT_EQ(surface_scaled_copy(argb.get(), 1, -1), nullptr);
}

TEST(Scale, TablesAreReusedForTheSameSize)
{
    SurfacePtr src = indexed(7, 5);
    SurfacePtr first(surface_scaled_copy(src.get(), 20, 9));
    int32_t* columns = src->column_table;
    uint8_t** rows = src->row_table;
    ASSERT_NE(columns, nullptr);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(src->column_table_length, 20);
    EXPECT_EQ(src->row_table_length, 9);

    SurfacePtr again(surface_scaled_copy(src.get(), 20, 9));
    EXPECT_EQ(src->column_table, columns);
    EXPECT_EQ(src->row_table, rows);
    EXPECT_EQ(origins(again.get()), origins(first.get()));

    SurfacePtr wider(surface_scaled_copy(src.get(), 11, 9));
    EXPECT_EQ(src->column_table_length, 11);
    EXPECT_EQ(src->row_table, rows);  // the row table still fits
    EXPECT_EQ(src->column_table[10], 4 * (10 * 7 / 11));
}

// With the heap refusing the tables the same mapping is computed pixel by pixel.
TEST(Scale, FallBackWithoutTables)
{
    SurfacePtr src = indexed(7, 5);
    SurfacePtr with_tables(surface_scaled_copy(src.get(), 13, 3));
    surface_drop_tables(src.get());
    sim_heap_fail_after(2);  // the copy's record and buffer, then nothing
    SurfacePtr without(surface_scaled_copy(src.get(), 13, 3));
    sim_heap_fail_after(-1);
    ASSERT_TRUE(without);
    EXPECT_EQ(src->column_table, nullptr);
    EXPECT_EQ(origins(without.get()), origins(with_tables.get()));
}

TEST(Scale, Stretch)
{
    SurfacePtr src = indexed(2, 2);
    SurfacePtr dst(surface_new(5, 5, 32, PIXEL_ARGB8888));
    EXPECT_EQ(surface_stretch(dst.get(), src.get(), 4, 3), TK_OK);
    Rows got = origins(dst.get());
    EXPECT_EQ(got[0], (std::vector<uint32_t>{0, 0, 1, 1, 0xFF000000}));
    EXPECT_EQ(got[2], (std::vector<uint32_t>{100, 100, 101, 101, 0xFF000000}));
    EXPECT_EQ(got[3], std::vector<uint32_t>(5, 0xFF000000));

    // At the source's own size: a plain copy.
    EXPECT_EQ(surface_stretch(dst.get(), src.get(), 2, 2), TK_OK);
    EXPECT_EQ(pixel_value(dst.get(), 1, 1), 101u);

    SurfacePtr small(surface_new(3, 3, 32, PIXEL_ARGB8888));
    std::vector<uint32_t> before = surface_colours(small.get());
    EXPECT_EQ(surface_stretch(small.get(), src.get(), 4, 3), TK_DEST_TOO_SMALL);
    EXPECT_EQ(surface_stretch(small.get(), src.get(), 3, 4), TK_DEST_TOO_SMALL);
    EXPECT_EQ(surface_colours(small.get()), before);

    SurfacePtr s16(surface_new(8, 8, 16, PIXEL_RGB565));
    SurfacePtr other_layout(surface_new(8, 8, 32, PIXEL_ABGR8888));
    EXPECT_EQ(surface_stretch(s16.get(), src.get(), 4, 4),
              INVALID_ARGUMENT);  // would run past its rows
    EXPECT_EQ(surface_stretch(other_layout.get(), src.get(), 4, 4), INVALID_ARGUMENT);
    EXPECT_EQ(surface_stretch(dst.get(), nullptr, 4, 4), INVALID_ARGUMENT);
    EXPECT_EQ(surface_stretch(dst.get(), src.get(), 0, 4), INVALID_ARGUMENT);
}

}  // namespace
