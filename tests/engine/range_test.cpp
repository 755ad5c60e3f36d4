/*
 * Checks the sorted lists of unit ranges and the byte-to-unit arithmetic beside them in two ways.
 * Hand-written tables give a list, an operation and the result as text. After them, long random
 * runs apply the same operations to a list and to a bit set, and the two must agree after every
 * step. The fixture brings up the pools and the module and lends three lists, a, b and out, which
 * the tests refill from text or at random. Further tests cover settings, the top of the 32-bit
 * unit space and a heap that refuses memory.
 */
#include "engine/range.h"
#include "base/device/random.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <string>
#include <vector>

namespace {

class RangeTest : public PoolsTest {
protected:
    void SetUp() override
    {
        // The base fixture's pools come up before the module and go down after it; the Settings
        // test, which has no fixture, keeps the same order by hand.
        PoolsTest::SetUp();
        ASSERT_EQ(range_module_init(), 0);
        for (RangeList* l : {&a, &b, &out})
            range_list_init(l);
    }
    void TearDown() override
    {
        // Lifted before anything else, so that a test left early through a failed ASSERT does not
        // carry its heap refusals into the teardown or the next test.
        sim_heap_fail_after(-1);
        // The lists give up their nodes while the module is still running.
        for (RangeList* l : {&a, &b, &out})
            range_list_clear(l);
        range_module_uninit();
        PoolsTest::TearDown();
    }
    RangeList a{};
    RangeList b{};
    RangeList out{};
};

// ---- Fixtures: one character per unit ------------------------------------------------------

struct EditCase {
    // The place of a character is its unit number, '#' a unit held and '.' one not held: "##..#"
    // is {0, 2} and {4, 1}.
    const char* list;
    const char* range;
    // The text ends at the last unit held, so units cut off the back leave no dots: {0, 10} less
    // {6, 7} reads "######".
    const char* after;
};

// Applies an add ('+') or a delete ('-') to the case's list and checks the list it leaves;
// answers the range and the out node.
RangeNode* edit(RangeList* list, char op, const EditCase& c, Range* range)
{
    // Replaces whatever the list held: the tables reuse one list from row to row without clearing
    // it.
    range_list_from_text(list, c.list);
    *range = range_from_text(c.range);
    RangeNode* node = nullptr;
    if (op == '+')
        EXPECT_EQ(range_list_add(list, range, nullptr, &node), 0);
    else
        EXPECT_EQ(range_list_delete(list, range, nullptr, &node), 0);
    // The text shows units, not nodes: {0, 2} and {2, 2} left unmerged would read "####" just as
    // {0, 4} does. The structure is therefore checked apart.
    EXPECT_TRUE(range_list_valid(list));
    EXPECT_EQ(range_list_text(list), c.after) << c.list << " " << op << " " << c.range;
    return node;
}

TEST_F(RangeTest, AddMergesOverlappingAndTouchingRanges)
{
    const EditCase cases[] = {
        {"##########", "..........#####", "###############"},  // touching at the end
        {"########....###...............##", ".....####################",
         "#########################.....##"},                  // absorbs the nodes it reaches
        {"", "...###", "...###"},                                // empty list
        {"...###", "###", "######"},                             // touching at the start
        {"...###", "##", "##.###"},                              // before, not touching
        {"##....##", "...#", "##.#..##"},                        // into a gap
        {"##...##", "..###", "#######"},                         // fills a gap exactly
        {"##..##..##", "#########", "##########"},               // swallows everything
        {"#####", ".##", "#####"},                               // already inside
        {"##.......##", "....##", "##..##...##"},                // between nodes
        {"##", "", "##"},                                        // count 0 does nothing
    };
    for (const EditCase& c : cases) {
        Range r{};
        RangeNode* node = edit(&a, '+', c, &r);
        // For an empty range nothing is asked of the out node.
        if (r.count != 0) {
            ASSERT_NE(node, nullptr);
            // The out node is the one that now holds the added units, perhaps after merging. In
            // the second row {5, 20} joins {0, 8} and {12, 3} into {0, 25}, which starts no later
            // than 5 and ends no earlier than 25.
            Range held = range_of(node);
            EXPECT_EQ(range_list_contains(&a, &r), 1);
            EXPECT_LE(held.first, r.first);
            EXPECT_GE(held.first + held.count, r.first + r.count);
        }
    }
}

TEST_F(RangeTest, DeleteTrimsRemovesAndSplits)
{
    const EditCase cases[] = {
        {"##########", "...##", "###..#####"},       // split in two
        {"##########", "##########", ""},            // everything
        {"##########", "########", "........##"},     // trims the front
        {"##########", "......#######", "######"},    // trims the back, past the end
        {"##.##.##.##", "..#######", "##.......##"},  // removes whole nodes, trims none
        {"####..####", "...####", "###....###"},      // trims two nodes
        {"##..##", "..##", "##..##"},                 // a gap: nothing
        {"", "###", ""},
    };
    for (const EditCase& c : cases) {
        Range r{};
        RangeNode* node = edit(&a, '-', c, &r);
        // Out: the first node after the removed units.
        RangeNode* after = nullptr;
        // The lookup runs on the list after the delete. Splitting {0, 10} at {3, 2} leaves {0, 3}
        // and {5, 5}, and the search from 3 finds the node at 5. Where nothing follows, both
        // pointers must be null.
        range_list_find_from(&a, r.first, &after);
        EXPECT_EQ(node, after) << c.list << " - " << c.range;
    }
}

struct PairCase {
    const char* a;
    const char* b;
    const char* meet;   // a ∩ b
    // Covering goes one way: 1 when no unit of b is missing from a. An empty b is therefore
    // covered even by an empty a, while an empty a covers no list that has units.
    int32_t covers;     // range_list_covers(a, b)
};

TEST_F(RangeTest, IntersectAndCover)
{
    const PairCase cases[] = {
        {"##########", "", "", 1},  // the intersection with nothing is empty
        {"", "####", "", 0},
        {"", "", "", 1},
        {"##########", "..##..##", "..##..##", 1},           // splits where other has gaps
        {"###...###", ".#######", ".##...##", 0},
        {"##.##.##", "########", "##.##.##", 0},
        {"#####.....#####", "...#######.....", "...##", 0},
        {"....####", "##", "", 0},
        {"##..##..##..##", "..##..##", "", 0},               // interleaved, never meeting
        {"############", "#.#.#.#.#.#.", "#.#.#.#.#.#", 1},  // many pieces from one node
    };
    for (const PairCase& c : cases) {
        range_list_from_text(&a, c.a);
        range_list_from_text(&b, c.b);
        EXPECT_EQ(range_list_covers(&a, &b), c.covers) << c.a << " covers " << c.b;
        // The two calls must agree on every row.
        EXPECT_EQ(range_list_contains_list(&a, &b), c.covers);
        EXPECT_EQ(range_list_intersection(&a, &b, &out), 0);
        EXPECT_EQ(range_list_text(&out), c.meet) << c.a << " & " << c.b;
        EXPECT_TRUE(range_list_valid(&out));
        // This one overwrites a with the result, so it has to come after the checks that need a as
        // the row gave it.
        EXPECT_EQ(range_list_intersect(&a, &b), 0);
        EXPECT_EQ(range_list_text(&a), c.meet) << c.a << " &= " << c.b;
        EXPECT_TRUE(range_list_valid(&a));
    }
    EXPECT_EQ(range_list_intersection(&a, nullptr, &out), -1);
    EXPECT_EQ(range_list_intersection(nullptr, &b, &out), -1);
    EXPECT_EQ(range_list_intersection(&a, &b, nullptr), -1);
}

TEST_F(RangeTest, Queries)
{
    // The nodes are {0, 10}, {12, 4} and {19, 7}; the totals and lookups further down rest on
    // these numbers.
    range_list_from_text(&a, "##########..####...#######");
    constexpr RangeRelation kIn = RANGE_RELATION_INSIDE;
    constexpr RangeRelation kToEnd = RANGE_RELATION_TO_END;
    constexpr RangeRelation kNone = RANGE_RELATION_NONE;
    // The relation is judged from the node that holds the range's first unit. {2, 8} stops exactly
    // at the end of {0, 10}, which is TO_END and still contained; {2, 10} passes it, which is
    // TO_END but no longer contained. {11, 3} starts in the gap, so it has no relation although it
    // overlaps the node at 12.
    const struct {
        const char* range;
        RangeRelation relation;
        int32_t contains;
        int32_t overlaps;
        const char* overlap_at;
    } cases[] = {
        {"..###", kIn, 1, 1, "..###"},
        {"..########", kToEnd, 1, 1, "..########"},
        {"..##########", kToEnd, 0, 1, "..########"},       // runs on past the node's end
        {"..........##", kNone, 0, 0, ""},                  // the gap
        {"...........###", kNone, 0, 1, "............##"},  // begins before the node
        {"............####", kToEnd, 1, 1, "............####"},
        {"...........................#", kNone, 0, 0, ""},  // past the last node
        {"", kNone, 0, 0, ""},
    };
    for (const auto& c : cases) {
        Range r = range_from_text(c.range);
        EXPECT_EQ(range_list_relation(&a, &r), c.relation) << c.range;
        EXPECT_EQ(range_list_contains(&a, &r), c.contains) << c.range;
        EXPECT_EQ(range_list_overlaps(&a, &r), c.overlaps) << c.range;
        // Filled with a value no row expects, so that a call which leaves it untouched when there
        // is no overlap fails the comparison.
        Range at{9, 9};
        range_list_overlap_at(&a, &at, &r);
        Range want = range_from_text(c.overlap_at);
        EXPECT_EQ(at.first, want.first) << c.range;
        EXPECT_EQ(at.count, want.count) << c.range;
    }
    Range some{0, 1};
    EXPECT_EQ(range_list_relation(&b, &some), RANGE_RELATION_NONE);  // empty list
    EXPECT_EQ(range_list_relation(nullptr, &some), RANGE_RELATION_NONE);

    EXPECT_EQ(range_list_total(&a), 21u);
    RangeNode* node = nullptr;
    EXPECT_EQ(range_list_longest_node(&a, &node), 10u);
    EXPECT_EQ(node, range_list_first(&a));
    range_list_from_text(&b, "###..###..#");
    EXPECT_EQ(range_list_longest_node(&b, &node), 3u);
    EXPECT_EQ(node, range_list_first(&b));  // the first of equal ones
    range_list_clear(&b);
    EXPECT_EQ(range_list_longest_node(&b, &node), 0u);
    EXPECT_EQ(node, nullptr);

    range_list_find_from(&a, 10, &node);
    EXPECT_EQ(node->first, 12u);
    range_list_find_from(&a, 12, &node);
    EXPECT_EQ(node->first, 12u);
    // The search goes by where nodes start, not by the units they hold: 20 lies inside {19, 7},
    // but no node starts at 20 or later.
    range_list_find_from(&a, 20, &node);
    EXPECT_EQ(node, nullptr);

    // x holds units 3 to 6. y starts at 7, just after it, while z starts at 6 and shares that
    // unit.
    Range x{3, 4};
    Range y{7, 2};
    Range z{6, 2};
    EXPECT_EQ(range_overlaps(&x, &y), 0);  // touching is not sharing
    EXPECT_EQ(range_overlaps(&x, &z), 1);
    EXPECT_EQ(range_overlaps(&z, &x), 1);
}

TEST_F(RangeTest, RandomNodeFollowsTheGenerator)
{
    range_list_from_text(&a, "#.##.###.####.#####.######.#######");
    std::vector<uint32_t> expected;
    // The generator is seeded twice alike: once to work out the picks here, once for the list's
    // own draws. This holds the function to one draw per call, taken modulo the node count. A draw
    // with remainder 4 picks the fifth of the seven nodes, which has 5 units.
    rand_seed(77);
    for (int i = 0; i < 20; ++i)
        expected.push_back(static_cast<uint32_t>(rand_next()) % 7 + 1);  // node i has i+1 units
    rand_seed(77);
    std::vector<uint32_t> got;
    for (int i = 0; i < 20; ++i) {
        RangeNode* node = nullptr;
        uint32_t count = range_list_random_node(&a, &node);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->count, count);
        got.push_back(count);
    }
    EXPECT_EQ(got, expected);
    // Starts non-null, so that the null expected for an empty list must really be written.
    RangeNode* node = a.head;
    EXPECT_EQ(range_list_random_node(&b, &node), 0u);
    EXPECT_EQ(node, nullptr);
}

TEST_F(RangeTest, UnitConversions)
{
    ASSERT_EQ(range_get_unit_size(), 16384u);
    EXPECT_EQ(range_unit_to_pos(3), 49152u);
    EXPECT_EQ(range_unit_to_pos(0xFFFFFFFFu), 0xFFFFFFFFull * 16384);  // no 32-bit wrap
    EXPECT_EQ(range_bytes_to_units(0), 0u);
    EXPECT_EQ(range_bytes_to_units(1), 1u);
    EXPECT_EQ(range_bytes_to_units(16384), 1u);
    EXPECT_EQ(range_bytes_to_units(16385), 2u);

    // Unit 6 starts at byte 6 x 16384 = 98304, so a file of 100000 bytes leaves 1696 in it. A size
    // of 0 stands for unknown and cuts nothing off.
    const struct {
        Range range;
        uint64_t size;
        uint64_t length;
    } lengths[] = {
        {{6, 1}, 100000, 1696},   // the last, partial unit
        {{0, 2}, 100000, 32768},
        {{0, 7}, 100000, 100000},
        {{2, 3}, 0, 49152},       // size unknown
        {{7, 1}, 100000, 0},      // past the end of the file
    };
    for (const auto& c : lengths)
        EXPECT_EQ(range_get_length(&c.range, c.size), c.length) << c.range.first;

    // touched counts units with at least one byte in the span, inner those that lie wholly in it.
    // Bytes 1 to 32768 touch units 0, 1 and 2, but only unit 1 (16384 to 32767) is whole. In a
    // file of 20000 bytes the last unit is whole once the span reaches byte 20000, so a length of
    // 3616 from 16384 completes it and 3615 does not.
    const struct {
        uint64_t start;
        uint64_t length;
        uint64_t size;
        Range touched;
        Range inner;
    } spans[] = {
        {0, 16384, 100000, {0, 1}, {0, 1}},
        {16000, 1000, 100000, {0, 2}, {0, 0}},
        {1, 32768, 100000, {0, 3}, {1, 1}},
        {16384, 3616, 20000, {1, 1}, {1, 1}},         // the last partial unit counts
        {16384, 100000, 20000, {1, 1}, {1, 1}},       // cut at the file size
        {16384, 3615, 20000, {1, 1}, {0, 0}},         // stops short of the file end
        {100000, 5, 100000, {0, 0}, {0, 0}},          // starts at the end
        {5, 0, 100000, {0, 0}, {0, 0}},               // nothing
        {0, UINT64_MAX, 100000, {0, 7}, {0, 7}},      // no overflow in start + length
    };
    for (const auto& c : spans) {
        Range t = range_from_span(c.start, c.length, c.size);
        Range i = range_from_span_inner(c.start, c.length, c.size);
        EXPECT_EQ(t.first, c.touched.first) << c.start << "+" << c.length;
        EXPECT_EQ(t.count, c.touched.count) << c.start << "+" << c.length;
        EXPECT_EQ(i.first, c.inner.first) << c.start << "+" << c.length;
        EXPECT_EQ(i.count, c.inner.count) << c.start << "+" << c.length;
    }
}

// Stands outside the fixture because it has to start the module itself, several times and under
// different settings.
TEST(RangeModule, Settings)
{
    ASSERT_EQ(test_pools_up(), 0);
    // The defaults are read into the store.
    ASSERT_EQ(settings_init(), 0);
    // Comes after settings_init, because the module reads its values from the store once, when it
    // starts.
    ASSERT_EQ(range_module_init(), 0);
    char value[SETTINGS_TEXT_SIZE] = "?";
    EXPECT_EQ(settings_get_string("range.data_unit_size", value), 0);
    EXPECT_STREQ(value, "16384");
    EXPECT_EQ(settings_get_string("range.min_range_node_num", value), 0);
    EXPECT_STREQ(value, "1024");
    EXPECT_EQ(settings_get_string("range.min_range_list_num", value), 0);
    EXPECT_STREQ(value, "128");
    range_module_uninit();
    settings_uninit();

    // Another unit size, read once at start.
    EXPECT_EQ(settings_preset_int("range.data_unit_size", 4096), 0);
    // The preset has to be in place before the store starts, and the store before the module.
    ASSERT_EQ(settings_init(), 0);
    ASSERT_EQ(range_module_init(), 0);
    EXPECT_EQ(range_get_unit_size(), 4096u);
    // Bytes 4000 to 4199 cross the border at 4096 and so touch two units; with the default unit
    // size they would lie in one.
    Range r = range_from_span(4000, 200, 100000);
    EXPECT_EQ(r.first, 0u);
    EXPECT_EQ(r.count, 2u);
    range_module_uninit();
    settings_uninit();

    // A unit size that would divide by zero is refused; so are negative slab sizes.
    const struct {
        const char* key;
        int32_t value;
    } bad[] = {{"range.data_unit_size", 0}, {"range.min_range_node_num", -1}, {"range.min_range_list_num", -1}};
    for (const auto& c : bad) {
        // Drops the preset of the round before, so that each refusal is caused by the one key
        // under test and not by a unit size of 0 left over from the first.
        settings_preset_clear();
        EXPECT_EQ(settings_preset_int(c.key, c.value), 0);
        ASSERT_EQ(settings_init(), 0);
        // A refused start is not paired with range_module_uninit; only the store is stopped before
        // the next round.
        EXPECT_EQ(range_module_init(), INVALID_ARGUMENT) << c.key;
        settings_uninit();
    }
    settings_preset_clear();
    ASSERT_EQ(range_module_init(), 0);  // the store stopped: the defaults again
    EXPECT_EQ(range_get_unit_size(), 16384u);
    range_module_uninit();
    test_pools_down();
}

TEST_F(RangeTest, TopOfTheUnitSpace)
{
    // The open range is the largest; anything beyond is clipped to it.
    Range open{0, RANGE_OPEN_COUNT};
    EXPECT_EQ(range_list_add(&a, &open, nullptr, nullptr), 0);
    // Its end, 0xFFFFFFF0 + 0x100, does not fit in 32 bits; a wrapped end would land at 0xF0.
    Range high{0xFFFFFFF0u, 0x100};
    EXPECT_EQ(range_list_add(&a, &high, nullptr, nullptr), 0);
    EXPECT_TRUE(range_list_valid(&a));
    EXPECT_EQ(range_list_pairs(&a), "{0, 4294967295}");
    // The open range ends at unit 0xFFFFFFFE, so this last number is no usable unit: the add
    // succeeds and leaves the list empty.
    Range top{0xFFFFFFFFu, 1};
    EXPECT_EQ(range_list_add(&b, &top, nullptr, nullptr), 0);
    EXPECT_EQ(b.count, 0u);
    // Clipped to the units 4294967280 to 4294967294, which makes 15 of the 256 asked for.
    EXPECT_EQ(range_list_add(&b, &high, nullptr, nullptr), 0);
    EXPECT_EQ(range_list_pairs(&b), "{4294967280, 15}");
    // In 32 bits the end would wrap to 84, before the start. Clipped instead, the delete removes
    // everything from unit 100 on.
    Range middle{100, 0xFFFFFFF0u};
    EXPECT_EQ(range_list_delete(&a, &middle, nullptr, nullptr), 0);
    EXPECT_EQ(range_list_pairs(&a), "{0, 100}");
    EXPECT_TRUE(range_list_valid(&a));
}

TEST_F(RangeTest, ListRecordsFromTheModule)
{
    RangeList* list = nullptr;
    ASSERT_EQ(range_list_new(&list), 0);
    ASSERT_NE(list, nullptr);
    range_list_from_text(list, "#.#.#");
    // The source comes first and the target second, the other way round from range_list_add_list,
    // where the first list is the one changed.
    EXPECT_EQ(range_list_copy(list, &a), 0);
    EXPECT_EQ(range_list_text(&a), "#.#.#");
    EXPECT_EQ(range_list_free(list), 0);  // clears its nodes too
    EXPECT_EQ(range_list_free(nullptr), 0);
}

// A node that cannot be had is reported, and the refused call leaves its list as it was; calls
// that need no node still work.
TEST_F(RangeTest, RefusedNodesAreReported)
{
    Range wide{0, 10};
    ASSERT_EQ(range_list_add(&a, &wide, nullptr, nullptr), 0);
    // Adds can still succeed for a while from nodes already at hand, so the loop uses those up
    // until one is refused.
    sim_heap_fail_after(0);
    int32_t rc = 0;
    uint32_t added = 1;
    // The bound ends the loop should no add ever be refused; the ASSERT after it then fails.
    for (uint32_t i = 0; i < (1u << 22) && rc == 0; ++i) {
        // Every second unit, so that no range touches another and each add needs a node of its
        // own. The last node as hint spares walking the growing list.
        Range one{20 + 2 * i, 1};
        rc = range_list_add(&a, &one, range_list_last(&a), nullptr);
        added += rc == 0 ? 1 : 0;
    }
    ASSERT_EQ(rc, OUT_OF_MEMORY);
    EXPECT_EQ(a.count, added);
    std::string before = range_list_pairs(&a);

    Range inside{3, 2};  // would split {0, 10}
    // Cutting {3, 2} out of {0, 10} leaves {0, 3} and {5, 5}, one node more than before.
    EXPECT_EQ(range_list_delete(&a, &inside, nullptr, nullptr), OUT_OF_MEMORY);
    Range apart{15, 1};
    EXPECT_EQ(range_list_add(&a, &apart, nullptr, nullptr), OUT_OF_MEMORY);
    EXPECT_EQ(range_list_pairs(&a), before);
    EXPECT_TRUE(range_list_valid(&a));

    Range touching{10, 2};  // merges into {0, 10}
    // The first node grows to {0, 12}, and the trim below takes it to {3, 9}; neither step changes
    // the number of nodes.
    EXPECT_EQ(range_list_add(&a, &touching, nullptr, nullptr), 0);
    Range front{0, 3};  // trims
    EXPECT_EQ(range_list_delete(&a, &front, nullptr, nullptr), 0);
    EXPECT_EQ(range_list_first(&a)->first, 3u);
    EXPECT_EQ(range_list_first(&a)->count, 9u);

    EXPECT_EQ(range_list_copy(&a, &b), OUT_OF_MEMORY);
    EXPECT_EQ(range_list_intersection(&a, &a, &out), OUT_OF_MEMORY);
    EXPECT_EQ(range_list_add_list(&b, &a), OUT_OF_MEMORY);
    // Of the targets of refused calls only a valid structure is asked, not what they hold.
    for (RangeList* l : {&b, &out})
        EXPECT_TRUE(range_list_valid(l));
    sim_heap_fail_after(-1);
    EXPECT_EQ(range_list_add(&a, &apart, nullptr, nullptr), 0);
    // The copy must replace whatever the refused calls left in b.
    EXPECT_EQ(range_list_copy(&a, &b), 0);
    EXPECT_EQ(range_list_pairs(&b), range_list_pairs(&a));
}

// ---- Differential test against a bit set over units ---------------------------------------

constexpr size_t kUnits = 160;
using Bits = std::bitset<kUnits>;

Bits bits_of(const RangeList* list)
{
    Bits bits;
    for (const RangeNode* n = list->head; n != nullptr; n = n->next) {
        // The end is computed in 64 bits so that it cannot wrap. A unit beyond the model makes
        // bitset::set throw, so a list that strays outside it does not pass unnoticed.
        for (uint64_t u = n->first; u < static_cast<uint64_t>(n->first) + n->count; ++u)
            bits.set(u);
    }
    return bits;
}

Bits bits_of(Range r)
{
    Bits bits;
    // Unlike the list version, this clips at the model's end without complaint.
    for (uint32_t u = r.first; u < r.first + r.count && u < kUnits; ++u)
        bits.set(u);
    return bits;
}

std::string text_of(const Bits& bits)
{
    std::string s(kUnits, '.');
    for (size_t u = 0; u < kUnits; ++u)
        s[u] = bits[u] ? '#' : '.';
    return s;
}

// The runs of set bits, as the list must hold them (merged, so never touching).
std::vector<Range> runs_of(const Bits& bits)
{
    // "##.#" gives {0, 2} and {3, 1}: from each set bit v runs to the next clear one, and the
    // search goes on from there.
    std::vector<Range> runs;
    for (size_t u = 0; u < kUnits;) {
        if (!bits[u]) {
            ++u;
            continue;
        }
        size_t v = u;
        while (v < kUnits && bits[v])
            ++v;
        runs.push_back(Range{static_cast<uint32_t>(u), static_cast<uint32_t>(v - u)});
        u = v;
    }
    return runs;
}

class Differential : public RangeTest {
protected:
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 rng{20240611};

    // Draws from 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest number.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

    // Mostly short ranges, some long ones, some empty, all inside the modelled units.
    Range random_range()
    {
        // At most 158, so room is at least 2. A short count drawn as 5 at unit 158 is cut to 2.
        uint32_t first = pick(kUnits - 1);
        uint32_t room = static_cast<uint32_t>(kUnits) - first;
        uint32_t count = pick(8) == 0 ? pick(room + 1) : std::min(room, pick(6));
        return Range{first, count};
    }

    // A node of the list (any node is a valid hint), or null.
    RangeNode* random_hint(RangeList* list)
    {
        // The empty list is tested first, because pick(list->count) below needs at least one node.
        if (list->count == 0 || pick(4) == 0)
            return nullptr;
        RangeNode* n = list->head;
        for (uint32_t i = pick(list->count); i > 0; --i)
            n = n->next;
        return n;
    }

    void fill_random(RangeList* list)
    {
        range_list_clear(list);
        uint32_t n = pick(5) == 0 ? 0 : pick(12);
        // The ranges may overlap or be empty, so the list often ends with fewer than n nodes.
        for (uint32_t i = 0; i < n; ++i) {
            Range r = random_range();
            EXPECT_EQ(range_list_add(list, &r, nullptr, nullptr), 0);
        }
    }

    // Every query against the model, on the list as it stands.
    void check_queries(const RangeList* list, const Bits& model, const Range& r, int step)
    {
        Bits want = bits_of(r);
        std::vector<Range> runs = runs_of(model);
        const Range* first_overlap = nullptr;
        for (const Range& run : runs) {
            if ((bits_of(run) & want).any()) {
                first_overlap = &run;
                break;
            }
        }
        // Touching runs are merged, so units held without a gap belong to one run, and a range
        // whose units are all held lies inside a single node. An empty range would pass the mask
        // test trivially, hence the count check.
        bool inside_one = r.count > 0 && (want & model) == want && first_overlap != nullptr &&
                          first_overlap->first <= r.first;
        EXPECT_EQ(range_list_contains(list, &r), inside_one ? 1 : 0) << step;
        EXPECT_EQ(range_list_overlaps(list, &r), first_overlap != nullptr ? 1 : 0) << step;

        // With a run {10, 5}, the range {12, 5} starts inside and passes the end at 15, giving
        // TO_END; {11, 2} gives INSIDE; {8, 4} overlaps but starts before the run, giving NONE.
        RangeRelation relation = RANGE_RELATION_NONE;
        if (first_overlap != nullptr && first_overlap->first <= r.first)
            relation = r.first + r.count >= first_overlap->first + first_overlap->count
                           ? RANGE_RELATION_TO_END
                           : RANGE_RELATION_INSIDE;
        EXPECT_EQ(range_list_relation(list, &r), relation) << step;

        Range at{7, 7};
        range_list_overlap_at(list, &at, &r);
        Bits at_want = first_overlap != nullptr ? bits_of(*first_overlap) & want : Bits();
        EXPECT_EQ(text_of(bits_of(at)), text_of(at_want)) << step;
        // bits_of clips, so a stray range beyond the model would look empty in the text; the count
        // shows it.
        EXPECT_EQ(at.count == 0, at_want.none()) << step;

        EXPECT_EQ(range_list_total(list), model.count()) << step;
        RangeNode* longest = nullptr;
        uint32_t best = 0;
        size_t best_index = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            // Strictly greater, so that the first of equally long runs is the one expected.
            if (runs[i].count > best) {
                best = runs[i].count;
                best_index = i;
            }
        }
        EXPECT_EQ(range_list_longest_node(list, &longest), best) << step;
        if (best > 0) {
            ASSERT_NE(longest, nullptr);
            EXPECT_EQ(longest->first, runs[best_index].first) << step;
        }
        RangeNode* from = nullptr;
        range_list_find_from(list, r.first, &from);
        const Range* want_from = nullptr;
        for (const Range& run : runs) {
            // A run that started earlier does not count, even if it holds r.first.
            if (run.first >= r.first) {
                want_from = &run;
                break;
            }
        }
        if (want_from == nullptr)
            EXPECT_EQ(from, nullptr) << step;
        else if (from != nullptr)
            EXPECT_EQ(from->first, want_from->first) << step;
        else
            ADD_FAILURE() << "find_from missed a node at step " << step;
    }
};

TEST_F(Differential, AgainstABitSet)
{
    // a and model_a carry over from step to step, so every operation meets a list shaped by those
    // before it; b is refilled whenever a step uses it.
    Bits model_a;
    Bits model_b;
    for (int step = 0; step < 20000; ++step) {
        Range r = random_range();
        RangeNode* node = nullptr;
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
            EXPECT_EQ(range_list_add(&a, &r, random_hint(&a), &node), 0);
            model_a |= bits_of(r);
            if (r.count > 0) {
                ASSERT_NE(node, nullptr);
                EXPECT_TRUE((bits_of(range_of(node)) & bits_of(r)) == bits_of(r)) << step;
            }
            break;
        case 3:
        case 4: {
            EXPECT_EQ(range_list_delete(&a, &r, random_hint(&a), &node), 0);
            model_a &= ~bits_of(r);
            RangeNode* after = nullptr;
            range_list_find_from(&a, r.first, &after);
            if (r.count > 0) {
                EXPECT_EQ(node, after) << step;
            }
            break;
        }
        case 5:
            fill_random(&b);
            // Read back from the list rather than kept apart: here the calls on two lists are
            // under test, while single adds are checked against the model in cases 0 to 2.
            model_b = bits_of(&b);
            if (pick(2) == 0) {
                EXPECT_EQ(range_list_add_list(&a, &b), 0);
                model_a |= model_b;
            } else {
                EXPECT_EQ(range_list_delete_list(&a, &b), 0);
                model_a &= ~model_b;
            }
            break;
        case 6:
            fill_random(&b);
            model_b = bits_of(&b);
            EXPECT_EQ(range_list_intersect(&a, &b), 0);
            model_a &= model_b;
            break;
        case 7: {
            fill_random(&b);
            model_b = bits_of(&b);
            // out distinct from both, or aliasing one of them
            switch (pick(3)) {
            case 0:
                EXPECT_EQ(range_list_intersection(&a, &b, &out), 0);
                EXPECT_EQ(text_of(bits_of(&out)), text_of(model_a & model_b)) << step;
                EXPECT_TRUE(range_list_valid(&out)) << step;
                break;
            case 1:
                // The result replaces a, so the comparison at the end of the step checks it.
                EXPECT_EQ(range_list_intersection(&a, &b, &a), 0);
                model_a &= model_b;
                break;
            default:
                // b is not compared at the end of the step, so its result is checked here; the
                // check on a then shows that the source was left alone.
                EXPECT_EQ(range_list_intersection(&a, &b, &b), 0);
                EXPECT_EQ(text_of(bits_of(&b)), text_of(model_a & model_b)) << step;
                EXPECT_TRUE(range_list_valid(&b)) << step;
                break;
            }
            break;
        }
        case 8:
            fill_random(&b);
            model_b = bits_of(&b);
            // Covered means that no unit of b is missing from a.
            EXPECT_EQ(range_list_covers(&a, &b), (model_b & ~model_a).none() ? 1 : 0) << step;
            EXPECT_EQ(range_list_copy(&a, &out), 0);
            EXPECT_EQ(text_of(bits_of(&out)), text_of(model_a)) << step;
            break;
        default:
            // About one step in 500 empties the list, so that it also grows again from nothing;
            // the other steps here change nothing and only run the queries.
            if (pick(50) == 0) {
                range_list_clear(&a);
                model_a.reset();
            }
            break;
        }
        // ASSERT, because once list and model differ every later step would fail too and hide the
        // first cause.
        ASSERT_TRUE(range_list_valid(&a)) << "step " << step;
        ASSERT_EQ(text_of(bits_of(&a)), text_of(model_a)) << "step " << step;
        check_queries(&a, model_a, random_range(), step);
    }
}

// A sorted run of adds that walks on from each out node stays linear and right.
TEST_F(RangeTest, SortedRunWithHints)
{
    RangeNode* hint = nullptr;
    for (uint32_t i = 0; i < 5000; ++i) {
        // Two units out of every three: the gap of one keeps neighbours from merging, so 5000
        // nodes remain.
        Range r{i * 3, 2};
        EXPECT_EQ(range_list_add(&a, &r, hint, &hint), 0);
    }
    EXPECT_EQ(a.count, 5000u);
    EXPECT_TRUE(range_list_valid(&a));
    // Reaches one unit past the last range, which ends at 14999, and closes every gap, so all 5000
    // nodes collapse into one.
    Range fill{0, 15000};
    EXPECT_EQ(range_list_add(&a, &fill, range_list_last(&a), nullptr), 0);  // a hint too far on is not used
    EXPECT_EQ(range_list_pairs(&a), "{0, 15000}");
}

}  // namespace
