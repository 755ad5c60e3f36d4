// The sub-file table: units, tails and pieces of sub-files (empty ones included), and the
// conversions between torrent ranges, sub-file ranges, byte spans and pieces, as a table of cases
// over small seeds; seeds the engine cannot address are refused.
#include "engine/bt/bt_table.h"
#include "tests/engine/bt/support/parser_fixture.h"
#include "tests/engine/bt/support/seed_build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class BtTableTest : public ParserTest {
protected:
    void TearDown() override
    {
        bt_table_release(&table);
        ParserTest::TearDown();
    }

    // A multi-file seed of the sizes; every sub-file selected unless `selected` says otherwise.
    void build(const std::vector<uint64_t>& sizes, uint32_t piece_length, std::vector<uint32_t> selected = {})
    {
        std::vector<std::string> entries;
        uint64_t total = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            entries.push_back(file_entry(static_cast<int64_t>(sizes[i]), {"f" + std::to_string(i)}));
            total += sizes[i];
        }
        ASSERT_EQ(load(multi_file_seed("t", entries, total, piece_length)), 0);
        if (selected.empty())
            for (uint32_t i = 0; i < sizes.size(); ++i)
                selected.push_back(i);
        ASSERT_EQ(bt_table_build(&table, torrent, selected.data(), static_cast<uint32_t>(selected.size())), 0);
    }

    BtSubFileTable table{};
};

TEST_F(BtTableTest, RowsOfSubFilesWithAnEmptyOne)
{
    build({10000, 0, 20000}, 32768, {0, 2});
    ASSERT_EQ(table.count, 3u);
    struct Row {
        uint32_t first, count, tail, selected;
        uint64_t offset;
    };
    const Row want[] = {{0, 1, 6384, 1, 0}, {1, 0, 0, 0, 10000}, {1, 2, 12768, 1, 10000}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table.rows[i].first_unit, want[i].first);
        EXPECT_EQ(table.rows[i].unit_count, want[i].count);
        EXPECT_EQ(table.rows[i].tail, want[i].tail);
        EXPECT_EQ(table.rows[i].selected, want[i].selected);
        EXPECT_EQ(table.rows[i].offset, want[i].offset);
    }
    EXPECT_EQ(table.piece_count, 1u);
    EXPECT_EQ(table.last_piece_length, 30000u);
    EXPECT_EQ(bt_table_unit_count(&table), 3u);
    uint32_t first = 0;
    uint32_t last = 0;
    EXPECT_EQ(bt_sub_file_inner_pieces(&table, 0, &first, &last), BT_ERR_NO_PIECE);
    EXPECT_EQ(bt_sub_file_pieces(&table, 1, &first, &last), BT_ERR_NO_PIECE);
    ASSERT_EQ(bt_sub_file_pieces(&table, 2, &first, &last), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    uint64_t size = 0;
    EXPECT_EQ(bt_sub_file_size(&table, 3, &size), BT_ERR_INVALID_FILE_INDEX);
}

TEST_F(BtTableTest, UnitsToBytesAndBack)
{
    build({10000, 0, 20000}, 32768);
    struct ToSpan {
        Range in;
        int32_t rc;
        uint64_t offset, length;
    };
    const ToSpan to_span[] = {
        {{0, 3}, 0, 0, 30000},       // the whole torrent, both tails left out
        {{0, 1}, 0, 0, 10000},       // a sub-file's padded last unit
        {{1, 1}, 0, 10000, 16384},   // a whole unit
        {{2, 1}, 0, 26384, 3616},    // the last unit's bytes
        {{0, 2}, 0, 0, 26384},       // across an edge: the first tail goes
        {{3, 1}, BT_ERR_INVALID_SUB_FILE, 0, 0},   // past the table
        {{2, 2}, BT_ERR_INVALID_SUB_FILE, 0, 0},   // ends past the table
    };
    for (const ToSpan& c : to_span) {
        SCOPED_TRACE(testing::Message() << c.in.first << "+" << c.in.count);
        BtSpan span{};
        ASSERT_EQ(bt_range_to_file_span(&table, &c.in, &span), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(span.offset, c.offset);
            EXPECT_EQ(span.length, c.length);
        }
    }
    struct ToUnits {
        BtSpan in;
        int32_t inner_rc;
        Range inner;   // whole units inside
        int32_t touched_rc;
        Range touched;  // units touched
    };
    const ToUnits to_units[] = {
        {{10000, 20000}, 0, {1, 2}, 0, {1, 2}},             // reaches the last byte: its partial unit counts
        {{9000, 2000}, BT_ERR_EMPTY_RANGE, {}, 0, {0, 2}},   // no whole unit inside
        {{0, 30000}, 0, {0, 3}, 0, {0, 3}},
        {{0, 9999}, BT_ERR_EMPTY_RANGE, {}, 0, {0, 1}},      // one byte short of the first sub-file's end
        {{0, 10000}, 0, {0, 1}, 0, {0, 1}},
        {{10001, 16384}, BT_ERR_EMPTY_RANGE, {}, 0, {1, 2}}, // starts one byte into a unit
        {{0, 0}, BT_ERR_EMPTY_RANGE, {}, BT_ERR_EMPTY_RANGE, {}},
        {{29000, 1001}, BT_ERR_BEYOND_END, {}, BT_ERR_BEYOND_END, {}},
    };
    for (const ToUnits& c : to_units) {
        SCOPED_TRACE(testing::Message() << c.in.offset << "+" << c.in.length);
        Range r{};
        ASSERT_EQ(bt_file_span_to_range(&table, &c.in, &r), c.inner_rc);
        if (c.inner_rc == 0) {
            EXPECT_EQ(r.first, c.inner.first);
            EXPECT_EQ(r.count, c.inner.count);
        }
        ASSERT_EQ(bt_span_to_units(&table, &c.in, &r), c.touched_rc);
        if (c.touched_rc == 0) {
            EXPECT_EQ(r.first, c.touched.first);
            EXPECT_EQ(r.count, c.touched.count);
        }
    }
}

TEST_F(BtTableTest, SubFileRangesAndSplits)
{
    build({10000, 0, 20000, 40000}, 16384);
    Range out{};
    uint32_t index = 0;
    Range in{1, 2};
    ASSERT_EQ(bt_range_to_one_sub_file(&table, &in, &index, &out), 0);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(out.first, 0u);
    in = Range{0, 2};
    EXPECT_EQ(bt_range_to_one_sub_file(&table, &in, &index, &out), BT_ERR_INVALID_SUB_FILE);
    in = Range{0, 1};
    EXPECT_EQ(bt_range_to_sub_file(&table, 2, &in, &out), BT_ERR_INVALID_SUB_FILE);  // before the sub-file
    in = Range{1, 2};
    ASSERT_EQ(bt_range_from_sub_file(&table, 3, &in, &out), 0);
    EXPECT_EQ(out.first, 4u);

    // A range over three sub-files is cut at their ends; the empty one has no units.
    std::vector<std::pair<uint32_t, Range>> parts;
    in = Range{0, 5};
    auto visit = [](void* context, uint32_t i, const Range* part) {
        static_cast<std::vector<std::pair<uint32_t, Range>>*>(context)->push_back({i, *part});
        return int32_t{0};
    };
    ASSERT_EQ(bt_range_split(&table, &in, visit, &parts), 0);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].first, 0u);
    EXPECT_EQ(parts[1].first, 2u);
    EXPECT_EQ(parts[1].second.first, 1u);
    EXPECT_EQ(parts[1].second.count, 2u);
    EXPECT_EQ(parts[2].first, 3u);
    EXPECT_EQ(parts[2].second.count, 2u);

    // Piece 1 (bytes 16384..32767) covers the end of sub-file 2 and the start of sub-file 3.
    BtSpan span{};
    ASSERT_EQ(bt_piece_span(&table, 1, &span), 0);
    List split;
    list_init(&split);
    ASSERT_EQ(bt_span_split(&table, &span, &split), 0);
    ASSERT_EQ(list_size(&split), 2u);
    auto* a = static_cast<BtPart*>(list_first(&split)->data);
    auto* b = static_cast<BtPart*>(list_first(&split)->next->data);
    EXPECT_EQ(a->index, 2u);
    EXPECT_EQ(a->next_offset, 6384u);
    EXPECT_EQ(a->hash_left, 13616u);
    EXPECT_EQ(a->next_unit, 0u);
    EXPECT_EQ(a->units_left, 2u);
    EXPECT_EQ(b->index, 3u);
    EXPECT_EQ(b->next_offset, 0u);
    EXPECT_EQ(b->hash_left, 2768u);
    EXPECT_EQ(b->units_left, 1u);
    bt_parts_free(&split);
    Range units{};
    ASSERT_EQ(bt_piece_to_range(&table, 1, &units), 0);
    EXPECT_EQ(units.first, 1u);
    EXPECT_EQ(units.count, 3u);
    uint32_t first = 0;
    uint32_t last = 0;
    ASSERT_EQ(bt_sub_file_inner_pieces(&table, 3, &first, &last), 0);  // the torrent's short last piece is whole
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(last, 4u);
    EXPECT_EQ(bt_piece_span(&table, 5, &span), BT_ERR_INVALID_SUB_FILE);
}

TEST_F(BtTableTest, SeedsTheEngineCannotAddressAreRefused)
{
    // Two sub-files of 2^45 bytes need 2^32 units of 16384 bytes: one more than a range holds.
    uint64_t huge = uint64_t{1} << 45;
    uint32_t piece_length = 1u << 31;
    ASSERT_EQ(load(multi_file_seed("t", {file_entry(static_cast<int64_t>(huge), {"a"}),
                                        file_entry(static_cast<int64_t>(huge), {"b"})},
                                   2 * huge, piece_length)),
              0);
    uint32_t all[] = {0, 1};
    EXPECT_EQ(bt_table_build(&table, torrent, all, 2), BT_ERR_INVALID_SEED);
    EXPECT_EQ(table.rows, nullptr);
    ASSERT_EQ(load(multi_file_seed("t", {file_entry(10, {"a"})}, 10)), 0);
    uint32_t bad[] = {1};
    EXPECT_EQ(bt_table_build(&table, torrent, bad, 1), BT_ERR_INVALID_FILE_INDEX);
}

}  // namespace
