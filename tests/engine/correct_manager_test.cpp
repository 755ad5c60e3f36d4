/*
 * Drives the error-block manager and the resource range map through scripted failures and compares
 * their state as short strings. One fixture owns the manager, a set of resources keyed by letter
 * and two scratch lists; a second fixture derives from it and adds the map. A test reports failed
 * blocks through a helper that turns letters into a supplier list, then checks the returned code,
 * the block list as text and the counters on the resources. Ranges are drawn as text with one
 * character per unit, where a hash mark is a unit in the range. The scratch lists are overwritten
 * by the helpers, so their contents do not survive the next helper call.
 */
#include "engine/correct_manager.h"
#include "base/settings/settings.h"
#include "engine/resource_range_map.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/range_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

class CorrectManagerTest : public PoolsTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first and the modules follow, with the settings read before the
        // manager's pool is made. TearDown undoes this in reverse.
        PoolsTest::SetUp();
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(correct_manager_read_settings(), 0);
        ASSERT_EQ(correct_manager_pool_init(), 0);
        correct_manager_init(&cm);
        list_init(&suppliers);
        range_list_init(&ranges);
        // Resources by letter: O the origin (HTTP), S and T servers, P and Q peers.
        for (char c : std::string("OSTPQ"))
            resource_init(&res[c], c == 'P' || c == 'Q' ? RESOURCE_KIND_PEER : RESOURCE_KIND_HTTP);
        correct_manager_set_origin(&cm, &res['O']);
    }
    void TearDown() override
    {
        // The lists are emptied while the pool and the range module are still up; both shut down
        // afterwards.
        correct_manager_clear(&cm);
        list_clear(&suppliers);
        range_list_clear(&ranges);
        correct_manager_pool_uninit();
        range_module_uninit();
        PoolsTest::TearDown();
    }

    // Reports a failure of the block supplied by the resources named by letters.
    int32_t report(Range block, const std::string& who)
    {
        // The list is shared by all reports of a test, so the previous failure's suppliers must go
        // first. A letter given twice, as in "SS", pushes the same resource twice.
        list_clear(&suppliers);
        for (char c : who)
            EXPECT_EQ(list_push_back(&suppliers, &res[c]), 0);
        return correct_manager_report(&cm, &block, &suppliers);
    }

    // The error blocks as "first+count:verdict:failures:suppliers" items.
    std::string blocks()
    {
        // For example, "4+4:0:1:SP" is the block of units 4 to 7 with verdict 0, one failure, and
        // suppliers S and P. A block without suppliers ends in a colon.
        std::string out;
        for (ListNode* n = list_first(&cm.error_blocks); n != list_end(&cm.error_blocks); n = n->next) {
            auto* b = static_cast<ErrorBlock*>(n->data);
            out += (out.empty() ? "" : " ") + std::to_string(b->range.first) + "+" +
                   std::to_string(b->range.count) + ":" + std::to_string(b->verdict) + ":" +
                   std::to_string(b->failure_count) + ":";
            for (ListNode* s = list_first(&b->suppliers); s != list_end(&b->suppliers); s = s->next)
                out += name_of(static_cast<Resource*>(s->data));
        }
        return out;
    }

    // Looks a resource up by address, not by content. A pointer that is not one of the fixture's
    // resources shows as '?' and so fails the text comparison.
    char name_of(const Resource* r)
    {
        for (auto& [c, v] : res) {
            if (&v == r)
                return c;
        }
        return '?';
    }

    CorrectManager cm{};
    List suppliers{};
    RangeList ranges{};
    // The manager, the supplier lists and the range map refer to these by address. A std::map
    // keeps its elements in place when others are added, which a vector would not guarantee.
    std::map<char, Resource> res;
};

// One block failing again and again: the answers, and what each supplier was charged.
TEST_F(CorrectManagerTest, VerdictSequences)
{
    const struct {
        const char* name;
        const char* origin_state;  // "usable", "discarded" or "none"
        // One string per failure and one letter per supplier; an empty string is a failure with no
        // supplier known.
        std::vector<std::string> suppliers;  // per failure
        // The codes are -1 undecided, -2 refetch, -3 origin only and -4 give up.
        std::vector<int32_t> answers;
        // Written in letter order, since the resources are walked in map order. The failure that
        // gives up charges nobody: six failures by S alone leave "S5". A failure with several
        // distinct suppliers charges none of them either, so "SP", "SP", "S", "S", "S", "S" leaves
        // "S3".
        const char* charged;    // resources with their bad-block counts afterwards, e.g. "S5"
        const char* discarded;  // resources discarded afterwards
    } cases[] = {
        {"origin alone gives up on the others at once", "usable", {"O"}, {-3}, "", ""},
        {"origin alone keeps the verdict", "usable", {"O", "O", "O", "O", "O", "O"},
         {-3, -3, -3, -3, -3, -4}, "", ""},
        {"one server, the origin usable", "usable", {"S", "S", "S", "S", "S", "S"},
         {-2, -2, -2, -2, -3, -4}, "S5", "S"},
        {"one server, no origin", "none", {"S", "S", "S", "S", "S", "S"},
         {-2, -2, -2, -2, -2, -4}, "S5", "S"},
        {"one server, the origin discarded", "discarded", {"S", "S", "S", "S", "S", "S"},
         {-2, -2, -2, -2, -2, -4}, "S5", "S"},
        {"one peer: discarded at its fourth bad block", "usable", {"P", "P", "P", "P"},
         {-2, -2, -2, -2}, "P4", "P"},
        {"one peer, three times", "usable", {"P", "P", "P"}, {-2, -2, -2}, "P3", ""},
        {"two suppliers, then one of them", "usable", {"SP", "SP", "S", "S", "S", "S"},
         {-1, -2, -2, -2, -3, -4}, "S3", ""},
        {"a repeated supplier counts once", "usable", {"SS", "S"}, {-2, -2}, "S2", ""},
        {"nobody known", "usable", {"", "", "", "", "", ""}, {-2, -2, -2, -2, -2, -4}, "", ""},
        {"the origin is never charged", "usable", {"S", "O", "S", "O", "S"},
         {-2, -2, -2, -2, -3}, "S3", ""},
        {"several suppliers reset the verdict", "usable", {"S", "S", "S", "S", "ST", "S"},
         {-2, -2, -2, -2, -2, -4}, "S4", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        correct_manager_clear(&cm);
        // Resets the bad-block count and the state left by the previous case, keeping the kind,
        // because the discard limit depends on it.
        for (auto& [name, r] : res)
            resource_init(&r, r.kind);
        std::string origin = c.origin_state;
        // Set again for each case because clearing the manager keeps the origin: the null of a
        // "none" case would otherwise carry over.
        correct_manager_set_origin(&cm, origin == "none" ? nullptr : &res['O']);
        if (origin == "discarded")
            res['O'].state = RESOURCE_STATE_DISCARDED;

        // The same range for every failure of a case, so that they add up on one error block.
        Range block{8, 4};
        std::vector<int32_t> answers;
        for (const std::string& who : c.suppliers)
            answers.push_back(report(block, who));
        EXPECT_EQ(answers, c.answers);

        std::string charged;
        std::string discarded;
        for (auto& [name, r] : res) {
            // Here the case itself discarded the origin, so it is left out of the comparison.
            if (name == 'O' && origin == "discarded")
                continue;
            if (r.corrected_blocks > 0)
                charged += name + std::to_string(r.corrected_blocks);
            if (r.state == RESOURCE_STATE_DISCARDED)
                discarded += name;
        }
        EXPECT_EQ(charged, c.charged);
        EXPECT_EQ(discarded, c.discarded);
        // Giving up removes the block from the list; after any other answer it stays as the single
        // entry.
        EXPECT_EQ(list_size(&cm.error_blocks), answers.back() == CORRECT_GIVE_UP ? 0u : 1u);
    }
}

// Bad blocks of different ranges add up on the resource: a peer goes at its fourth, a server at
// its fifth.
TEST_F(CorrectManagerTest, DiscardLimitsAcrossBlocks)
{
    const struct {
        char who;
        uint32_t discarded_at;
    } cases[] = {{'P', 4}, {'S', 5}};
    for (const auto& c : cases) {
        // Six different ranges keep each block's own failure count low, so the answer stays a
        // refetch while the resource's count grows. The server's round meets the peer's blocks
        // again, but a second failure is still below the turn to the origin. Reports go on past
        // the discard, which must hold.
        for (uint32_t i = 1; i <= 6; ++i) {
            EXPECT_EQ(report(Range{i * 10, 2}, std::string(1, c.who)), CORRECT_REFETCH);
            EXPECT_EQ(res[c.who].state == RESOURCE_STATE_DISCARDED, i >= c.discarded_at)
                << c.who << " after bad block " << i;
        }
    }
}

TEST_F(CorrectManagerTest, BlocksAreKeptInOrderAndMatchedExactly)
{
    EXPECT_EQ(report(Range{20, 4}, "S"), CORRECT_REFETCH);
    EXPECT_EQ(report(Range{4, 4}, "SP"), CORRECT_UNDECIDED);
    EXPECT_EQ(report(Range{20, 2}, "O"), CORRECT_ORIGIN_ONLY);  // same first unit, another count
    EXPECT_EQ(report(Range{12, 4}, ""), CORRECT_REFETCH);
    // Sorted by first unit, not by time of report. With equal first units, the later 20+2 stands
    // behind 20+4.
    EXPECT_EQ(blocks(), "4+4:0:1:SP 12+4:1:1: 20+4:1:1:S 20+2:2:1:O");

    // Unit 15 is the last of block 12+4. The next probe, units 16 to 19, touches the blocks on
    // both sides without sharing a unit, so it does not overlap.
    Range probe{15, 1};
    EXPECT_TRUE(correct_manager_overlaps(&cm, &probe));
    probe = Range{16, 4};
    EXPECT_FALSE(correct_manager_overlaps(&cm, &probe));
    // Block 20+2 lies inside 20+4 and adds nothing to the collected ranges.
    EXPECT_EQ(correct_manager_collect(&cm, &ranges), 0);
    EXPECT_EQ(range_list_text(&ranges), "....####....####....####");

    // Forgetting a resource leaves its blocks.
    correct_manager_forget_resource(&cm, &res['S']);
    EXPECT_EQ(blocks(), "4+4:0:1:P 12+4:1:1: 20+4:1:1: 20+2:2:1:O");
    probe = Range{20, 2};
    correct_manager_forget_block(&cm, &probe);
    // Shares its first unit with block 4+4 but has another count, so it must not match.
    probe = Range{4, 3};
    correct_manager_forget_block(&cm, &probe);  // no such block
    EXPECT_EQ(blocks(), "4+4:0:1:P 12+4:1:1: 20+4:1:1:");

    // Exhausted blocks give up at their next failure; others go on.
    range_list_from_text(&ranges, "...#######...##.....#####");
    // The text covers units 3 to 9, 13 to 14 and 20 to 24. Blocks 4+4 and 20+4 lie wholly inside
    // and are exhausted; block 12+4 has units 12 and 15 outside and is not.
    correct_manager_exhaust(&cm, &ranges);
    EXPECT_EQ(report(Range{4, 4}, "P"), CORRECT_GIVE_UP);
    EXPECT_EQ(report(Range{12, 4}, "T"), CORRECT_REFETCH);  // only partly inside
    EXPECT_EQ(report(Range{20, 4}, "T"), CORRECT_GIVE_UP);
    // The two blocks that gave up are gone. The remaining one counts its second failure and now
    // names T, where its first failure had no supplier.
    EXPECT_EQ(blocks(), "12+4:1:2:T");
}

TEST_F(CorrectManagerTest, PriorityRanges)
{
    range_list_from_text(&ranges, "##....##");
    EXPECT_EQ(correct_manager_add_priority(&cm, &ranges), 0);
    range_list_from_text(&ranges, "...##");
    EXPECT_EQ(correct_manager_add_priority(&cm, &ranges), 0);
    // Units 0, 1, 6 and 7 from the first call are joined by 3 and 4 from the second: adding
    // extends the list and does not replace it.
    EXPECT_EQ(range_list_text(&cm.priority_ranges), "##.##.##");
    correct_manager_clear_priority(&cm);
    EXPECT_EQ(cm.priority_ranges.count, 0u);
    // Clearing the manager empties both lists and keeps the origin.
    EXPECT_EQ(correct_manager_add_priority(&cm, &ranges), 0);
    report(Range{0, 1}, "S");
    correct_manager_clear(&cm);
    EXPECT_EQ(cm.priority_ranges.count, 0u);
    EXPECT_EQ(list_size(&cm.error_blocks), 0u);
    EXPECT_EQ(cm.origin, &res['O']);
}

TEST_F(CorrectManagerTest, SettingsSetTheLimits)
{
    EXPECT_EQ(settings_preset_int("correct_manager.peer_max_correct_num", 2), 0);
    EXPECT_EQ(settings_preset_int("correct_manager.server_max_correct_num", 3), 0);
    EXPECT_EQ(settings_preset_int("correct_manager.max_correct_times", 2), 0);
    // The presets are in place before the store starts, and the manager then reads its limits from
    // the store. Those limits stay in force after the store stops, as the reports below rely on
    // them.
    ASSERT_EQ(settings_init(), 0);
    ASSERT_EQ(correct_manager_read_settings(), 0);
    settings_uninit();
    settings_preset_clear();

    // max 2: the verdict turns to the origin once the count passes 2 / 2 + 1 = 2, which never
    // happens before the block is given up at its third failure.
    std::vector<int32_t> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(report(Range{0, 1}, "S"));
    EXPECT_EQ(answers, (std::vector<int32_t>{-2, -2, -4}));
    // Two charges, not three: the third failure gave the block up and charged nobody, so S is one
    // short of its limit of 3.
    EXPECT_NE(res['S'].state, RESOURCE_STATE_DISCARDED);
    report(Range{5, 1}, "S");
    EXPECT_EQ(res['S'].state, RESOURCE_STATE_DISCARDED);  // third bad block
    report(Range{6, 1}, "P");
    EXPECT_NE(res['P'].state, RESOURCE_STATE_DISCARDED);
    report(Range{7, 1}, "P");
    EXPECT_EQ(res['P'].state, RESOURCE_STATE_DISCARDED);  // second bad block

    ASSERT_EQ(correct_manager_read_settings(), 0);  // the store stopped: the defaults again
}

TEST_F(CorrectManagerTest, BadArguments)
{
    EXPECT_EQ(correct_manager_report(&cm, nullptr, &suppliers), INVALID_ARGUMENT);
    EXPECT_EQ(report(Range{3, 0}, "S"), INVALID_ARGUMENT);
    correct_manager_charge(nullptr);  // passed over
    Range block{1, 1};
    // A null supplier list is handled like an empty one: nobody is charged and the block is
    // fetched again.
    EXPECT_EQ(correct_manager_report(&cm, &block, nullptr), CORRECT_REFETCH);
}

// ---- Resource range map --------------------------------------------------------------------

class ResourceRangeMapTest : public CorrectManagerTest {
protected:
    void SetUp() override
    {
        CorrectManagerTest::SetUp();
        resource_range_map_init(&map);
    }
    void TearDown() override
    {
        // The map is cleared before the base fixture shuts down the range module.
        resource_range_map_clear(&map);
        CorrectManagerTest::TearDown();
    }

    // Adds each run of the text separately, so one call can give a resource several ranges.
    // Overwrites the scratch range list.
    void add(char who, const std::string& text)
    {
        range_list_from_text(&ranges, text);
        for (RangeNode* n = range_list_first(&ranges); n != nullptr; n = n->next) {
            Range r = range_of(n);
            ASSERT_EQ(resource_range_map_add(&map, &res[who], &r), 0);
        }
    }
    std::string who_supplied(const std::string& text)
    {
        Range r = range_from_text(text);
        // The list is not cleared here, so the call itself has to replace what an earlier query
        // left in it.
        EXPECT_EQ(resource_range_map_suppliers(&map, &r, &suppliers), 0);
        std::string out;
        for (ListNode* n = list_first(&suppliers); n != list_end(&suppliers); n = n->next)
            out += name_of(static_cast<Resource*>(n->data));
        std::sort(out.begin(), out.end());  // map order is by address
        return out;
    }
    std::string ranges_of(char who)
    {
        // Emptied first because it may still hold the ranges of the last add.
        range_list_clear(&ranges);
        EXPECT_EQ(resource_range_map_copy(&map, &res[who], &ranges), 0);
        return range_list_text(&ranges);
    }

    ResourceRangeMap map{};
};

TEST_F(ResourceRangeMapTest, WhoSuppliedWhat)
{
    add('O', "####");
    add('S', "..####");
    add('P', "........##");
    add('S', "......##");  // joins S's entry
    // Four adds make three entries: there is one per resource, and S's units 2 to 5 and 6 to 7
    // merge into 2 to 7.
    EXPECT_EQ(set_size(&map.entries), 3u);
    EXPECT_EQ(ranges_of('S'), "..######");
    // Sharing one unit is enough to count as a supplier: O has unit 3 but not unit 4, while S has
    // both.
    EXPECT_EQ(who_supplied("...##"), "OS");
    EXPECT_EQ(who_supplied("#"), "O");
    EXPECT_EQ(who_supplied(".......###"), "PS");
    EXPECT_EQ(who_supplied("...........#"), "");

    Range r = range_from_text("..######");
    EXPECT_TRUE(resource_range_map_covers(&map, &res['S'], &r));
    // Reaches unit 8, one past S's last, and covering needs every unit.
    r = range_from_text("..#######");
    EXPECT_FALSE(resource_range_map_covers(&map, &res['S'], &r));
    EXPECT_FALSE(resource_range_map_covers(&map, &res['T'], &r));  // no entry

    // Removing a range from everyone but S; P's entry empties and goes.
    r = range_from_text("...#######");
    // Takes units 3 to 9 away: O keeps 0 to 2, and P, which had 8 and 9, has nothing left.
    EXPECT_EQ(resource_range_map_remove_range(&map, &r, &res['S']), 0);
    EXPECT_EQ(ranges_of('O'), "###");
    EXPECT_EQ(ranges_of('S'), "..######");
    EXPECT_EQ(set_size(&map.entries), 2u);
    // With no resource to spare, S loses units 3 to 7 as well and keeps unit 2.
    EXPECT_EQ(resource_range_map_remove_range(&map, &r, nullptr), 0);
    EXPECT_EQ(ranges_of('S'), "..#");

    resource_range_map_remove_resource(&map, &res['O']);
    resource_range_map_remove_resource(&map, &res['T']);  // absent: nothing
    EXPECT_EQ(set_size(&map.entries), 1u);
    EXPECT_EQ(who_supplied("#######"), "S");
}

}  // namespace
