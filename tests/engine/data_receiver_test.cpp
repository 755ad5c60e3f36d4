// The data receiver: sorted buffers, the received and buffered lists, and the flush rules.
// Range lists are drawn one character per unit.
#include "engine/data_receiver.h"
#include "base/settings/settings.h"
#include "engine/data_buffer.h"
#include "engine/data_manager.h"
#include "engine/range.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kPerBlock = 4;  // units per check block in these cases
constexpr uint32_t kThreshold = 8; // data_receiver.max_flush_unit_num

// Each test gets a fresh receiver on top of freshly started modules. The flush threshold is preset
// before settings_init, and the receiver is set up last, once the settings, range and data manager
// modules have started.
class DataReceiverTest : public PoolsTest {
protected:
    DataReceiver dr{};

    void SetUp() override
    {
        PoolsTest::SetUp();
        EXPECT_EQ(settings_preset_int("data_receiver.max_flush_unit_num", kThreshold), 0);
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(data_manager_module_init(), 0);
        data_receiver_init(&dr);
    }
    void TearDown() override
    {
        // The receiver gives up its records and buffers first, while the modules it was set up on
        // are still running; the modules then stop in the reverse of their start order.
        data_receiver_release(&dr);
        data_manager_module_uninit();
        range_module_uninit();
        settings_uninit();
        settings_preset_clear();
        PoolsTest::TearDown();
    }

    // Stores a buffer for the units (its first byte the first unit's number).
    void store(uint32_t first, uint32_t count)
    {
        // The allocator takes the size by pointer, so what it leaves there is what the store below
        // passes both as the data length and as the buffer size.
        uint32_t size = count * range_get_unit_size();
        void* buffer = nullptr;
        ASSERT_EQ(data_buffer_alloc(&size, &buffer), 0);
        static_cast<uint8_t*>(buffer)[0] = static_cast<uint8_t>(first);
        Range r{first, count};
        ASSERT_EQ(data_receiver_store(&dr, &r, static_cast<uint8_t*>(buffer), size, size), 0);
    }
    // The records of a list as "{first, count} ...".
    static std::string records(List* list)
    {
        // Walks the list in its own order and takes nothing out, so the text also shows whether
        // the records are sorted.
        std::string out;
        for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
            auto* r = static_cast<RangeData*>(n->data);
            out += (out.empty() ? "" : " ") + std::string("{") + std::to_string(r->first) + ", " + std::to_string(r->count) + "}";
        }
        return out;
    }
    // Widened before multiplying, so that the product is computed in 64 bits. Zero units give 0
    // bytes, which the flush cases use for an unknown size.
    static uint64_t bytes(uint32_t units) { return static_cast<uint64_t>(units) * range_get_unit_size(); }
};

TEST_F(DataReceiverTest, StoresKeepTheBuffersSortedAndTheListsUpToDate)
{
    store(9, 2);
    store(0, 3);
    store(5, 1);
    EXPECT_EQ(records(&dr.buffered_records), "{0, 3} {5, 1} {9, 2}");
    EXPECT_EQ(range_list_text(&dr.received), "###..#...##");
    EXPECT_EQ(range_list_text(&dr.buffered), "###..#...##");
    // Units 1 and 2 both lie in {0, 3}. The second range covers units 2 and 3, and as unit 3 was
    // never stored, holding a part is not enough.
    Range held{1, 2};
    Range partly{2, 2};
    EXPECT_TRUE(data_receiver_holds(&dr, &held));
    EXPECT_FALSE(data_receiver_holds(&dr, &partly));

    List found;
    list_init(&found);
    // Units 2-9 touch only the last unit of {0, 3} and the first of {9, 2}; an overlap is enough,
    // and the records come back uncut.
    Range span{2, 8};
    ASSERT_EQ(data_receiver_collect(&dr, &span, &found), 0);
    EXPECT_EQ(records(&found), "{0, 3} {5, 1} {9, 2}");
    // Units 4-6 meet only unit 5. The list still holds the three records of the call before, so
    // this also shows that collecting replaces the old content.
    Range middle{4, 3};
    ASSERT_EQ(data_receiver_collect(&dr, &middle, &found), 0);
    EXPECT_EQ(records(&found), "{5, 1}");
    // Emptied before the drop below, so that the list keeps no pointers to records that are about
    // to change or go. The records themselves stay with the receiver.
    list_clear(&found);

    // Dropping takes the range's units: {0, 3} keeps units 0 and 1, {5, 1} goes.
    Range drop{2, 4};
    EXPECT_EQ(data_receiver_drop_range(&dr, &drop), 0);
    EXPECT_EQ(records(&dr.buffered_records), "{0, 2} {9, 2}");
    EXPECT_EQ(range_list_text(&dr.received), "##.......##");
    EXPECT_EQ(range_list_text(&dr.buffered), "##.......##");

    // Forgetting a range in the received list drops the records no longer wholly received.
    store(12, 2);
    // This overwrites the received list with units 9, 10, 12 and 13. Units 0 and 1 are missing
    // from it, so {0, 2} is no longer wholly received even before anything is forgotten.
    range_list_from_text(&dr.received, ".........##.##");
    Range forget{10, 1};
    // Forgetting unit 10 breaks {9, 2}, and the dropped record takes its unit 9 out of both lists
    // too, which leaves only units 12 and 13.
    EXPECT_EQ(data_receiver_forget_range(&dr, &forget), 0);
    EXPECT_EQ(records(&dr.buffered_records), "{12, 2}");
    EXPECT_EQ(range_list_text(&dr.received), "............##");
    EXPECT_EQ(range_list_text(&dr.buffered), "............##");
}

// A record reaching past a dropped range keeps its other units with their bytes; a range inside a
// record takes the record's end too. The record holds units 4-11, its last unit 100 bytes short.
TEST_F(DataReceiverTest, ADroppedRangeLeavesARecordItsOtherUnits)
{
    struct Case {
        Range drop;
        const char* record;   // the record afterwards, "" when gone
        const char* received;
        uint32_t length;      // bytes the record keeps
    };
    const uint32_t unit = range_get_unit_size();
    // The 100 missing bytes belong to unit 11, so a record that keeps unit 11 stays short and one
    // that loses it is made of full units. Dropping 10-14 leaves units 4-9 at 6 * unit, while
    // dropping 0-4 leaves units 5-11 at 7 * unit - 100.
    const Case cases[] = {
        {{0, 20}, "", "", 0},
        {{4, 8}, "", "", 0},
        {{0, 5}, "{5, 7}", ".....#######", 7 * unit - 100},  // its end moves to the buffer's start
        {{2, 4}, "{6, 6}", "......######", 6 * unit - 100},
        {{10, 5}, "{4, 6}", "....######", 6 * unit},
        {{11, 1}, "{4, 7}", "....#######", 7 * unit},
        {{6, 2}, "{4, 2}", "....##", 2 * unit},             // inside: the end goes as well
        {{12, 3}, "{4, 8}", "....########", 8 * unit - 100},  // no overlap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.drop.first) + "+" + std::to_string(c.drop.count));
        uint32_t size = 8 * unit;
        void* buffer = nullptr;
        ASSERT_EQ(data_buffer_alloc(&size, &buffer), 0);
        // The first byte of every unit carries the unit's number, so the check below notices bytes
        // that did not move along with their record: after dropping 0-4, the buffer must start
        // with 5.
        for (uint32_t u = 0; u < 8; ++u)
            static_cast<uint8_t*>(buffer)[u * unit] = static_cast<uint8_t>(4 + u);
        Range r{4, 8};
        ASSERT_EQ(data_receiver_store(&dr, &r, static_cast<uint8_t*>(buffer), 8 * unit - 100, size), 0);

        EXPECT_EQ(data_receiver_drop_range(&dr, &c.drop), 0);
        EXPECT_EQ(records(&dr.buffered_records), c.record);
        EXPECT_EQ(range_list_text(&dr.received), c.received);
        EXPECT_EQ(range_list_text(&dr.buffered), c.received);
        // Rows that expect the record to be gone have nothing further to look at.
        if (list_size(&dr.buffered_records) == 1) {
            auto* kept = static_cast<RangeData*>(list_first(&dr.buffered_records)->data);
            EXPECT_EQ(kept->length, c.length);
            for (uint32_t u = 0; u < kept->count; ++u)
                EXPECT_EQ(kept->buffer[u * unit], kept->first + u) << "unit " << kept->first + u;
        }
        data_receiver_release(&dr);
        data_receiver_init(&dr);
    }
}

TEST_F(DataReceiverTest, FlushRules)
{
    struct Case {
        const char* what;
        std::vector<Range> stores;
        const char* written;    // units received earlier and already written
        uint32_t size_units;    // 0: size unknown
        bool force;
        const char* to_write;   // the write list afterwards
        const char* buffered;   // the buffered list afterwards
    };
    // Blocks are units 0-3, 4-7 and so on. Once 8 units are buffered, what is left after the whole
    // blocks decides: 4 units left stay, as in the third row, while 6 left go too, as in the row
    // with 30 units, where 28-29 make up the whole last block.
    const Case cases[] = {
        {"7 units: below the threshold only the whole block goes", {{0, 4}, {5, 3}}, "", 32, false, "{0, 4}",
         ".....###"},
        {"below the threshold without a whole block: nothing", {{0, 3}, {5, 3}}, "", 32, false, "", "###..###"},
        {"8 units: the whole block goes, half stays",
         {{0, 4}, {5, 3}, {9, 1}}, "", 32, false, "{0, 4}", ".....###.#"},
        {"8 units, no whole block: all of them",
         {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 1}, {14, 1}}, "", 32, false,
         "{0, 1} {2, 1} {4, 1} {6, 1} {8, 1} {10, 1} {12, 1} {14, 1}", ""},
        {"a short last block is whole at the file end",
         {{28, 2}, {1, 1}, {3, 1}, {5, 1}, {9, 1}, {13, 1}, {17, 1}}, "", 30, false,
         "{1, 1} {3, 1} {5, 1} {9, 1} {13, 1} {17, 1} {28, 2}", ""},
        {"a block whole with units written before",
         {{6, 2}, {8, 4}, {13, 2}}, "....##", 32, false, "{6, 2} {8, 4}", ".............##"},
        {"forced", {{0, 1}, {3, 1}}, "", 32, true, "{0, 1} {3, 1}", ""},
        {"size unknown", {{4, 1}, {0, 1}}, "", 0, false, "{0, 1} {4, 1}", ""},
        {"the last range arrives", {{2, 2}, {0, 2}}, "", 4, false, "{0, 2} {2, 2}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        data_receiver_release(&dr);
        data_receiver_init(&dr);
        // These units enter the received list only: they help to complete a block but have no
        // record to write. This comes before the stores because it replaces the list, which would
        // lose their units.
        range_list_from_text(&dr.received, c.written);
        for (const Range& r : c.stores)
            store(r.first, r.count);
        // With a size of 0 the end of the file is not known, and that row expects even two lone
        // units to be written.
        EXPECT_EQ(data_receiver_select_flush(&dr, bytes(c.size_units), kPerBlock, c.force), 0);
        EXPECT_EQ(records(&dr.write_list), c.to_write);
        EXPECT_EQ(range_list_text(&dr.buffered), c.buffered);
        // The text shows only which units are in the list, so the list's own form is checked
        // separately.
        EXPECT_TRUE(range_list_valid(&dr.buffered));
    }
}

TEST_F(DataReceiverTest, RecordsNotYetTakenByTheFileStayInOrder)
{
    store(20, 1);
    // {20, 1} waits on the write list.
    EXPECT_EQ(data_receiver_select_flush(&dr, 0, kPerBlock, true), 0);
    store(0, 4);
    store(6, 1);
    store(8, 4);
    // The 9 units stored since then reach the threshold. Blocks 0-3 and 8-11 are whole and go in
    // ahead of the waiting {20, 1}; the single unit left, 6, is at most half the threshold and
    // stays buffered.
    EXPECT_EQ(data_receiver_select_flush(&dr, bytes(32), kPerBlock, false), 0);
    EXPECT_EQ(records(&dr.write_list), "{0, 4} {8, 4} {20, 1}");
    EXPECT_EQ(range_list_text(&dr.buffered), "......#");
}

TEST_F(DataReceiverTest, CheckQueueIsAscendingWithoutDuplicates)
{
    // Queueing 5 a second time succeeds as well, but adds no second entry.
    for (uint32_t index : {5u, 1u, 3u, 5u, 0u})
        ASSERT_EQ(data_receiver_queue_block(&dr, index), 0);
    data_receiver_unqueue_block(&dr, 3);
    std::vector<uint32_t> order;
    uint32_t index = 0;
    // Each call takes the lowest index off the queue, and the loop ends when the call reports that
    // none is left. Block 3, taken out from the middle, must not turn up.
    while (data_receiver_next_block(&dr, &index))
        order.push_back(index);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 5}));
}

}  // namespace
