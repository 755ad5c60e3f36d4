// The task tree with its store: the handlers' answers, reloads across restarts, what a crash
// leaves for the load to set right, damaged and crafted stores, allocation failures during the
// load, the verify against memory, and the periodic work on the steered clock.
#include "manager/tree/task_tree.h"

#include "base/memory/pool.h"
#include "manager/manager_status.h"
#include "manager/store/tree_store.h"
#include "manager/tree/tree_handlers.h"
#include "manager/tree/tree_status.h"
#include "platform/sim_device.h"
#include "tests/manager/store/support/file_faults.h"
#include "tests/manager/tree/support/tree_fixture.h"
#include "tests/manager/tree/support/tree_text.h"
#include "tests/manager/tree/support/tree_workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const char* const kPath = kTreeTestPath;

uint32_t create(uint32_t parent, const std::string& data = "")
{
    return tree_create(parent, data);
}

class TaskTree : public TreeTest {
protected:
    void SetUp() override
    {
        TreeTest::SetUp();
        start();
    }
    void name(uint32_t id, const std::string& text)
    {
        ASSERT_EQ(
            tree_handle_set_node_name(id, text.data(), static_cast<uint32_t>(text.size())), 0);
    }
};

TEST_F(TaskTree, HandlersAnswerAsTheCallsExpect)
{
    EXPECT_EQ(create(1, "a"), 2u) << "the first node of a fresh store";
    EXPECT_EQ(create(2, "b"), 3u);
    EXPECT_EQ(create(1), 4u);
    ASSERT_EQ(tree_handle_delete_node(4), 0);
    EXPECT_EQ(create(1), 5u) << "a deleted node's id is not handed out again";
    ASSERT_EQ(task_tree_flush(), 0);
    const std::string text = "1(2=61(3=62) 5)";
    ASSERT_EQ(tree_text(), text);
    const std::string stored = bytes();

    uint32_t id = 77;
    char name_block[256];
    uint32_t length = 0;
    uint8_t buffer[4] = {};
    struct Case {
        const char* what;
        int32_t rc;
    } cases[] = {
        {"create under a missing parent", tree_handle_create_node(9, "x", 1, &id)},
        {"delete a node with a child", tree_handle_delete_node(2)},
        {"delete the root", tree_handle_delete_node(1)},
        {"delete an unknown node", tree_handle_delete_node(4)},
        {"move the root", tree_handle_move_node(1, 1)},
        {"move an unknown node", tree_handle_move_node(9, 1)},
        {"children of an unknown node", tree_handle_get_children(9, nullptr, &length)},
        {"data of an unknown node", tree_handle_get_node_data(9, buffer, &length)},
        {"name of an unknown node", tree_handle_get_node_name(9, name_block)},
        {"a name of 256 bytes",
         tree_handle_set_node_name(2, std::string(256, 'n').data(), 256)},
        {"find from an unknown node", tree_handle_find_node(9, "a", 1, &id)},
    };
    const int32_t expected[] = {INVALID_PARENT_ID, CHILD_NOT_EMPTY, INVALID_NODE_ID,
                                INVALID_NODE_ID,   INVALID_NODE_ID, INVALID_NODE_ID,
                                INVALID_NODE_ID,   INVALID_NODE_ID, INVALID_NODE_ID,
                                INVALID_ARGUMENT,  INVALID_NODE_ID};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].rc, expected[i]) << cases[i].what;
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(task_tree_counter(), 5u) << "a refused creation takes no id";
    EXPECT_EQ(tree_text(), text) << "refusals change nothing";
    ASSERT_EQ(task_tree_flush(), 0);
    EXPECT_EQ(bytes(), stored);

    // Data: copied when the buffer is given and long enough; the length either way.
    length = 4;
    EXPECT_EQ(tree_handle_get_node_data(2, buffer, &length), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(buffer[0], 'a');
    length = 0;
    EXPECT_EQ(tree_handle_get_node_data(2, buffer, &length), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(length, 1u);
    length = 4;
    EXPECT_EQ(tree_handle_get_node_data(2, nullptr, &length), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(length, 1u);
    // Names: the whole 256-byte block, nothing for a node without a name.
    name(2, "Films");
    memset(name_block, 'x', sizeof name_block);
    ASSERT_EQ(tree_handle_get_node_name(2, name_block), 0);
    EXPECT_EQ(std::string(name_block), "Films");
    EXPECT_EQ(name_block[255], '\0');
    memset(name_block, 'x', sizeof name_block);
    ASSERT_EQ(tree_handle_get_node_name(5, name_block), 0);
    EXPECT_EQ(name_block[0], 'x');
    // Children and finding, the root allowed.
    uint32_t ids[4] = {};
    length = 4;
    ASSERT_EQ(tree_handle_get_children(1, ids, &length), 0);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(ids[1], 5u);
    ASSERT_EQ(tree_handle_find_node(1, "b", 1, &id), 0);
    EXPECT_EQ(id, 3u);
    ASSERT_EQ(tree_handle_find_node(5, "b", 1, &id), 0);
    EXPECT_EQ(id, 0u);
    // No data and no name: the blocks go.
    ASSERT_EQ(tree_handle_set_node_data(2, nullptr, 0), 0);
    ASSERT_EQ(tree_handle_set_node_name(2, nullptr, 0), 0);
    EXPECT_EQ(tree_text(), "1(2(3=62) 5)");
    restart();
    EXPECT_EQ(tree_text(), "1(2(3=62) 5)");
}

TEST_F(TaskTree, TheTreeAndItsCounterSurviveRestarts)
{
    uint32_t music = create(1, std::string("\x10\0\0\0", 4));
    name(music, "Music");
    uint32_t a = create(music, "song-a");
    uint32_t b = create(music, "song-b");
    uint32_t c = create(music, "song-c");
    uint32_t video = create(1);
    name(video, "Video");
    ASSERT_EQ(tree_handle_move_node(c, 4294967295u), 0);
    ASSERT_EQ(tree_handle_set_node_data(a, "SONG-A", 6), 0);
    ASSERT_EQ(tree_handle_delete_node(b), 0);
    const std::string text = tree_text();
    EXPECT_EQ(text, "1(2:Music=10000000(5=736f6e672d63 3=534f4e472d41) 6:Video)");
    restart();
    EXPECT_EQ(tree_text(), text);
    EXPECT_EQ(task_tree_counter(), 6u);
    EXPECT_EQ(create(video), 7u);
    restart();
    EXPECT_EQ(tree_text(), "1(2:Music=10000000(5=736f6e672d63 3=534f4e472d41) 6:Video(7))");
    EXPECT_EQ(task_tree_load_report()->relinked, 0u) << "a flushed store needs no repair";
}

// Changes that had not reached the store when the process died: a node is in the store from
// its creation on and gone from its deletion on; link changes, data and names wait for the
// flush. The load places every node under its parent and sets the links right.
TEST_F(TaskTree, WhatACrashBeforeTheFlushLeavesLoadsWhole)
{
    struct Case {
        const char* what;
        void (*change)();
        const char* loaded;
    } cases[] = {
        {"creations",
         [] {
             create(3);
             create(1, "x");
             create(1);
         },
         "1(2(5 6) 3:A(4=64 8) 7 9=78 10)"},
        {"deletions",
         [] {
             ASSERT_EQ(tree_handle_delete_node(6), 0);
             ASSERT_EQ(tree_handle_delete_node(2), CHILD_NOT_EMPTY);
             ASSERT_EQ(tree_handle_delete_node(7), 0);
         },
         "1(2(5) 3:A(4=64))"},
        {"a deletion and a creation",
         [] {
             ASSERT_EQ(tree_handle_delete_node(5), 0);
             create(2);
         },
         "1(2(6 8) 3:A(4=64) 7)"},
        {"moves",
         [] {
             ASSERT_EQ(tree_handle_move_node(7, 2), 0);
             ASSERT_EQ(tree_handle_move_node(6, 1), 0);
         },
         "1(2(5 6) 3:A(4=64) 7)"},
        {"a move, then a deletion",
         [] {
             ASSERT_EQ(tree_handle_move_node(7, 1), 0);
             ASSERT_EQ(tree_handle_delete_node(5), 0);
         },
         "1(2(6) 3:A(4=64) 7)"},
        {"data and names",
         [] {
             ASSERT_EQ(tree_handle_set_node_data(4, "longer", 6), 0);
             ASSERT_EQ(tree_handle_set_node_name(3, "B", 1), 0);
         },
         "1(2(5 6) 3:A(4=64) 7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        task_tree_uninit();
        unlink(file.c_str());
        start();
        create(1);                   // 2
        uint32_t three = create(1);  // 3
        name(three, "A");
        create(3, "d");  // 4
        create(2);       // 5
        create(2);       // 6
        create(1);       // 7
        ASSERT_EQ(task_tree_flush(), 0);
        ASSERT_EQ(tree_text(), "1(2(5 6) 3:A(4=64) 7)");
        c.change();
        crash_restart();
        EXPECT_EQ(tree_text(), c.loaded);
        EXPECT_EQ(tree_link_faults(task_tree_find(1)), "");
        // The next flush writes the repair: another crash loads the same.
        ASSERT_EQ(task_tree_flush(), 0);
        crash_restart();
        EXPECT_EQ(tree_text(), c.loaded);
        EXPECT_EQ(task_tree_load_report()->relinked, 0u);
    }
}

// Stores that no flush of this tree would write, made record by record: what the load keeps of
// them, and that the file says the same once the load has set it right.
TEST_F(TaskTree, CraftedStoresLoadWhatCanBePlaced)
{
    struct Rec {
        uint32_t id, parent, prev, next, first, last, count;
        const char* data;
    };
    struct Case {
        const char* what;
        uint32_t counter;
        std::vector<Rec> records;
        const char* loaded;
        TreeReport report;  // nodes, duplicates, relinked, unplaced, (rewrites, unreadable unused), rehomed
    } cases[] = {
        {"a node whose parent's record is lost: kept under the root",
         3,
         {{1, 0, 0, 0, 2, 2, 1, ""}, {2, 1, 0, 0, 0, 0, 0, ""}, {3, 9, 0, 0, 0, 0, 0, ""}},
         "1(2 3)",
         {3, 0, 3, 0, 0, 0, 1}},
        {"a loop of parents",
         5,
         {{1, 0, 0, 0, 2, 2, 1, ""},
          {2, 1, 0, 0, 0, 0, 0, ""},
          {4, 5, 0, 0, 0, 0, 0, ""},
          {5, 4, 0, 0, 0, 0, 0, ""}},
         "1(2)",
         {2, 0, 0, 2}},
        {"two records of a node: the later one counts",
         2,
         {{1, 0, 0, 0, 2, 2, 1, ""}, {2, 1, 0, 0, 0, 0, 0, "old"}, {2, 1, 0, 0, 0, 0, 0, "new"}},
         "1(2=6e6577)",
         {2, 1, 0, 0}},
        {"a sibling chain cut short",
         5,
         {{1, 0, 0, 0, 2, 5, 4, ""},
          {2, 1, 0, 9, 0, 0, 0, ""},
          {3, 1, 9, 4, 0, 0, 0, ""},
          {4, 1, 3, 5, 0, 0, 0, ""},
          {5, 1, 4, 0, 0, 0, 0, ""}},
         "1(2 3 4 5)",
         {5, 0, 2, 0}},
        {"siblings stored in another order than their records",
         4,
         {{1, 0, 0, 0, 4, 2, 3, ""},
          {2, 1, 3, 0, 0, 0, 0, ""},
          {3, 1, 4, 2, 0, 0, 0, ""},
          {4, 1, 0, 3, 0, 0, 0, ""}},
         "1(4 3 2)",
         {4, 0, 0, 0}},
        {"a counter below the ids in the store",
         0,
         {{1, 0, 0, 0, 7, 7, 1, ""}, {7, 1, 0, 0, 0, 0, 0, ""}},
         "1(7)",
         {2, 0, 0, 0}},
        {"no record of the root", 2, {{2, 1, 0, 0, 0, 0, 0, "x"}}, "1(2=78)", {2, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        task_tree_uninit();
        unlink(file.c_str());
        unlink((file + ".old").c_str());
        ASSERT_EQ(tree_store_init(kPath), 0);
        std::vector<TreeNode> stubs(10);
        for (uint32_t i = 0; i < stubs.size(); ++i)
            stubs[i].id = i;
        auto at = [&](uint32_t id) { return id ? &stubs[id] : nullptr; };
        for (const Rec& r : c.records) {
            TreeNode n{};
            n.id = r.id;
            n.parent = at(r.parent);
            n.prev = at(r.prev);
            n.next = at(r.next);
            n.first_child = at(r.first);
            n.last_child = at(r.last);
            n.child_count = r.count;
            n.data_length = static_cast<uint32_t>(strlen(r.data));
            n.data = reinterpret_cast<uint8_t*>(const_cast<char*>(r.data));
            ASSERT_EQ(tree_store_append(&n), 0);
        }
        ASSERT_EQ(tree_store_write_next_id(c.counter), 0);
        tree_store_uninit();
        start();
        EXPECT_EQ(tree_text(), c.loaded);
        EXPECT_EQ(tree_link_faults(task_tree_find(1)), "");
        const TreeReport* got = task_tree_load_report();
        EXPECT_EQ(got->nodes, c.report.nodes);
        EXPECT_EQ(got->duplicates, c.report.duplicates);
        EXPECT_EQ(got->relinked, c.report.relinked);
        EXPECT_EQ(got->unplaced, c.report.unplaced);
        EXPECT_EQ(got->rehomed, c.report.rehomed);
        EXPECT_EQ(linux_exists(file + ".old"), c.report.unplaced + c.report.rehomed > 0)
            << "nodes left out or moved: the file is kept";
        uint32_t highest = 0;
        for (const Rec& r : c.records)
            highest = std::max(highest, r.id);
        EXPECT_EQ(task_tree_counter(), std::max({c.counter, highest, 1u}));
        // Set right in the file: the next load meets nothing to mend.
        ASSERT_EQ(task_tree_flush(), 0);
        crash_restart();
        EXPECT_EQ(tree_text(), c.loaded);
        got = task_tree_load_report();
        EXPECT_EQ(got->duplicates + got->relinked + got->unplaced + got->rehomed, 0u);
    }
}

namespace {

// A record of a tree store file as its bytes give it.
struct StoredNode {
    uint64_t at;
    uint64_t size;
    bool live;
    uint32_t id;
    uint32_t parent;
    std::string name;
};

uint32_t le32(const std::string& b, uint64_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

std::vector<StoredNode> stored_nodes(const std::string& b)
{
    std::vector<StoredNode> out;
    for (uint64_t at = TREE_STORE_HEADER; at + TREE_RECORD_FIXED <= b.size();) {
        uint32_t data = le32(b, at + 36);
        uint32_t name = le32(b, at + 40);
        uint64_t size = TREE_RECORD_FIXED + data + name;
        out.push_back({at, size, b[at] == 1, le32(b, at + 8), le32(b, at + 12),
                       b.substr(at + TREE_RECORD_FIXED + data, name)});
        at += size;
    }
    return out;
}

}  // namespace

// The category store cut at every offset, as a card that lost the end of a file leaves it:
// every category whose record is whole comes back, under its parent, or under the root when the
// parent's record was cut; the loss is counted and the file as it was kept as ".old", wherever
// the cut falls (inside a live or a deleted record, or on a boundary). A restart after it finds
// nothing more to mend.
TEST_F(TaskTree, AStoreCutAtAnyOffsetKeepsEveryWholeRecordAndCountsTheLoss)
{
    uint32_t a = tree_create(1, "", "A");
    uint32_t b = tree_create(1, "", "B");
    tree_create(a, "", "A1");
    tree_create(a, "", "A2");
    uint32_t c = tree_create(1, "", "C");
    tree_create(b, "", "B1");
    ASSERT_EQ(tree_handle_delete_node(c), 0);
    restart();
    name(a, "Films");  // another length: A's record moves to the end, behind its children's
    name(b, "b");      // the same length: rewritten in place
    restart();
    const std::string whole = bytes();
    const std::vector<StoredNode> records = stored_nodes(whole);
    // Some cut keeps a child whose parent's live record comes after it.
    bool child_first = false;
    for (size_t i = 0; i < records.size(); ++i)
        for (size_t j = i + 1; j < records.size(); ++j)
            child_first = child_first ||
                          (records[i].live && records[j].live && records[i].parent == records[j].id);
    ASSERT_TRUE(child_first);
    size_t cuts_with_orphans = 0;
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        task_tree_uninit();
        ASSERT_TRUE(write_linux_file(file, whole.substr(0, cut)));
        unlink((file + ".old").c_str());
        start();
        // What the whole records say: each category, its name and where it belongs.
        std::map<uint32_t, const StoredNode*> kept;
        uint32_t lost = 0;
        for (const StoredNode& r : records) {
            bool whole_record = cut >= TREE_STORE_HEADER + 1 && r.at + r.size <= cut;
            if (r.live && r.id != TREE_ROOT_ID && whole_record)
                kept[r.id] = &r;
            lost += r.live && !whole_record ? 1 : 0;
        }
        uint32_t rehomed = 0;
        for (const auto& [id, r] : kept) {
            TreeNode* node = task_tree_find(id);
            ASSERT_NE(node, nullptr) << "category " << id << " came back";
            EXPECT_EQ(std::string(node->name ? node->name : ""), r->name);
            bool parent_there = r->parent == TREE_ROOT_ID || kept.count(r->parent) != 0;
            rehomed += parent_there ? 0 : 1;
            EXPECT_EQ(node->parent->id, parent_there ? r->parent : TREE_ROOT_ID) << "category " << id;
        }
        EXPECT_EQ(task_tree_node_count(), kept.size() + 1) << "no other node";
        EXPECT_EQ(tree_link_faults(task_tree_find(TREE_ROOT_ID)), "");
        EXPECT_EQ(task_tree_load_report()->rehomed, rehomed);
        cuts_with_orphans += rehomed > 0 ? 1 : 0;
        uint32_t counted = 0;
        ASSERT_EQ(tree_handle_unreadable(&counted), 0);
        EXPECT_GE(counted, rehomed + (lost > 0 ? 1 : 0)) << lost << " records lost";
        EXPECT_GE(counted, 1u) << "a cut is damage, whatever it lost";
        EXPECT_EQ(read_linux_file(file + ".old"), whole.substr(0, cut)) << "the file as it was";
        restart();
        EXPECT_EQ(task_tree_node_count(), kept.size() + 1);
        ASSERT_EQ(tree_handle_unreadable(&counted), 0);
        EXPECT_EQ(counted, 0u) << "set right in the file";
    }
    EXPECT_GT(cuts_with_orphans, 0u) << "children of a lost parent were met";
}

// An allocation refused while loading is an error to report, never damage: the load fails, the
// file is left exactly as it was, and the next load succeeds.
TEST_F(TaskTree, AnAllocationFailureDuringTheLoadLeavesTheFileAlone)
{
    uint32_t music = create(1, "m");
    name(music, "Music");
    for (int i = 0; i < 5; ++i)
        create(music, std::string(40 + i, 'd'));
    restart();
    const std::string older = bytes();  // an older copy lies beside the store
    name(create(1), "Video");
    ASSERT_EQ(tree_handle_delete_node(4), 0);
    restart();
    const std::string text = tree_text();
    ASSERT_EQ(task_tree_shutdown(), 0);
    task_tree_uninit();
    ASSERT_TRUE(write_linux_file(file + ".bak", older));
    const std::string stored = bytes();
    // Without the pools every allocation reaches the heap, where the refusals are injected.
    test_pools_down();
    int refused = 0;
    for (int32_t allowed = 0;; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        ASSERT_EQ(task_tree_init(kPath), 0);
        sim_heap_fail_after(allowed);
        int32_t rc = task_tree_load();
        sim_heap_fail_after(-1);
        if (rc == 0) {
            EXPECT_EQ(tree_text(), text);
            task_tree_uninit();
            break;
        }
        ++refused;
        EXPECT_EQ(rc, OUT_OF_MEMORY);
        EXPECT_FALSE(task_tree_loaded());
        EXPECT_EQ(tree_text(), "1");
        EXPECT_EQ(bytes(), stored);
        EXPECT_FALSE(linux_exists(file + ".old"));
        EXPECT_EQ(read_linux_file(file + ".bak"), older);
        // A call loads on demand: the tree is there once memory is.
        uint32_t count = 0;
        EXPECT_EQ(tree_handle_get_children(1, nullptr, &count), NOT_ENOUGH_BUFFER);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(tree_text(), text);
        task_tree_uninit();
        ASSERT_LT(allowed, 200);
    }
    EXPECT_GT(refused, 5);
    EXPECT_EQ(bytes(), stored);
    ASSERT_EQ(test_pools_up(), 0);
    start();
}

// The verify walks the store against memory every 14th flush; a store that disagrees is
// rewritten from memory, the failing file kept as ".old"; when even that fails the flush answers
// INVALID_NODE_ID.
TEST_F(TaskTree, AStoreThatDisagreesWithMemoryIsRewrittenFromIt)
{
    uint32_t a = create(1, "aa");
    uint32_t b = create(a, "bb");
    create(1, "cc");
    ASSERT_EQ(task_tree_flush(), 0);
    // Behind the tree's back the store loses a record.
    ASSERT_EQ(tree_store_mark_record_deleted(task_tree_find(b)->record_offset, b), 0);
    // The flushes before the 14th do not look.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(tree_handle_set_node_data(a, i % 2 ? "AA" : "aa", 2), 0);
        ASSERT_EQ(task_tree_flush(), 0);
    }
    EXPECT_FALSE(linux_exists(file + ".old"));
    ASSERT_EQ(tree_handle_set_node_data(a, "xy", 2), 0);
    ASSERT_EQ(task_tree_flush(), 0);
    ASSERT_TRUE(linux_exists(file + ".old"));
    EXPECT_EQ(task_tree_load_report()->rewrites, 1u);
    crash_restart();
    EXPECT_EQ(tree_text(), "1(2=7879(3=6262) 4=6363)");

    // The same with every write failing after the flush's own: the rewrite fails too.
    ASSERT_EQ(tree_store_mark_record_deleted(task_tree_find(b)->record_offset, b), 0);
    tree_store_instance()->verify_calls = STORE_VERIFY_EVERY - 1;
    ASSERT_EQ(tree_handle_set_node_data(a, "zz", 2), 0);
    FileFaults f;
    f.fail_at = 2;
    f.fail_after = true;
    {
        ScopedFileFaults on(&f);
        EXPECT_EQ(task_tree_flush(), INVALID_NODE_ID);
    }
}

// The periodic pass on the steered clock: the flush, the close after ten idle minutes, the
// backup on every 16th flush with changes, and the compaction once the store has been closed
// for five minutes after a load met 50 deleted records.
TEST_F(TaskTree, PeriodicWorkOnTheSteeredClock)
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < 60; ++i)
        ids.push_back(create(1, std::string(1, static_cast<char>('A' + i % 26))));
    ASSERT_EQ(tree_handle_move_node(ids[59], 1), 0);
    task_tree_periodic();
    crash_restart();
    EXPECT_EQ(task_tree_find(1)->last_child->id, ids[58]) << "the pass flushed the move";

    // Backups: the 16th flush with changes copies the store.
    for (int i = 1; i <= 16; ++i) {
        ASSERT_EQ(tree_handle_move_node(ids[i], 1), 0);
        ASSERT_EQ(task_tree_flush(), 0);
        ASSERT_EQ(linux_exists(file + ".bak"), i == 16) << i;
    }
    EXPECT_EQ(read_linux_file(file + ".bak"), bytes());
    FileFaults probe;
    {
        ScopedFileFaults on(&probe);
        ASSERT_EQ(task_tree_flush(), 0);
    }
    EXPECT_EQ(probe.log, "") << "no change, nothing written";

    for (int i = 0; i < 55; ++i)
        ASSERT_EQ(tree_handle_delete_node(ids[i]), 0);
    restart();            // the load meets 55 deleted records and asks for a compaction
    task_tree_periodic();  // the first pass after the start
    const std::string text = tree_text();
    const uint64_t before = bytes().size();
    Store* st = tree_store_instance();
    sim_clock_advance(STORE_CLOSE_IDLE_MS);
    task_tree_periodic();
    EXPECT_TRUE(store_is_open(st)) << "idle exactly ten minutes: still open";
    sim_clock_advance(1);
    task_tree_periodic();
    EXPECT_FALSE(store_is_open(st));
    sim_clock_advance(STORE_COMPACT_IDLE_MS);
    task_tree_periodic();
    EXPECT_EQ(bytes().size(), before) << "closed exactly five minutes: not yet";
    sim_clock_advance(1);
    task_tree_periodic();
    EXPECT_EQ(bytes().size(), 12u + 5 * 45 + 44) << "the root and five one-byte nodes";
    EXPECT_TRUE(task_tree_loaded());
    EXPECT_EQ(tree_text(), text);
    EXPECT_EQ(task_tree_find(ids[55])->record_offset, 56u);
    EXPECT_EQ(create(1), 62u) << "ids go on after the compaction";
    restart();
    EXPECT_EQ(tree_text(), text.substr(0, text.size() - 1) + " 62)");
}

// Every operation with a write failing at each of its steps in turn (a failing write may leave
// whole sectors behind), once alone and once with every later write failing too. Memory then
// holds the tree before the call when the call failed and after it when it answered; the same tree goes on and a later flush stores exactly what memory
// holds; and a crash right after the failure loads the tree before or after the operation, the
// latter for every answered creation and deletion.
TEST_F(TaskTree, AFailingWriteAtAnyStepLosesNoAnsweredNode)
{
    {
        TreeWorkload w(38);
        w.sync();
        std::string what;
        std::string after;
        for (int i = 0; i < 40; ++i) {
            w.plan(&what, &after);
            ASSERT_EQ(w.run_call(), 0) << what;
            w.commit();
            ASSERT_EQ(task_tree_flush(), 0) << what;
            ASSERT_EQ(tree_text(), after) << what;
        }
        for (int i = 0; i < 20; ++i) {
            w.plan(TreeOp::create, &what, &after);
            ASSERT_EQ(w.run_call(), 0) << what;
            w.commit();
        }
        w.plan(TreeOp::backup, &what, &after);
        ASSERT_EQ(w.run_call(), 0);
        w.plan(TreeOp::name, &what, &after);
        ASSERT_EQ(w.run_call(), 0);
        ASSERT_EQ(task_tree_shutdown(), 0);
        task_tree_uninit();
    }
    const char* const companions[] = {".bak", ".old", ".tmp", ".jnl"};
    auto files = [&] {
        std::vector<std::string> out{bytes()};
        for (const char* c : companions)
            out.push_back(linux_exists(file + c) ? read_linux_file(file + c)
                                                 : std::string("\1none"));
        return out;
    };
    auto put_files = [&](const std::vector<std::string>& f) {
        ASSERT_TRUE(write_linux_file(file, f[0]));
        for (size_t i = 0; i < std::size(companions); ++i) {
            unlink((file + companions[i]).c_str());
            if (f[i + 1] != "\1none") {
                ASSERT_TRUE(write_linux_file(file + companions[i], f[i + 1]));
            }
        }
    };
    const std::vector<std::string> start_files = files();
    for (TreeOp op : {TreeOp::create, TreeOp::remove, TreeOp::move, TreeOp::data, TreeOp::name,
                      TreeOp::backup, TreeOp::compact, TreeOp::restart}) {
        for (int variant = 0; variant < 4; ++variant) {
            for (int step = 1;; ++step) {
                put_files(start_files);
                start();
                // An operation that changes the tree (the manager's own work changes nothing).
                const std::string before = tree_text();
                std::string what;
                std::string after;
                uint32_t seed =
                    1000 * static_cast<uint32_t>(op) + 10 * static_cast<uint32_t>(variant);
                TreeWorkload w(seed);
                for (;; w = TreeWorkload(++seed)) {
                    w.sync();
                    w.plan(op, &what, &after);
                    if (after != before || op == TreeOp::backup || op == TreeOp::compact ||
                        op == TreeOp::restart)
                        break;
                }
                SCOPED_TRACE(what + ", failing step " + std::to_string(step));
                FileFaults f;
                f.fail_at = step;
                f.fail_after =
                    variant % 2 == 1;  // a disk that stays full, as a crash at that write
                f.torn_bytes = 700;
                int32_t call = 0;
                {
                    ScopedFileFaults on(&f);
                    call = w.run_call();
                    (void)task_tree_flush();
                }
                if (!task_tree_loaded()) {
                    ASSERT_EQ(task_tree_load(), 0);
                }
                const std::vector<std::string> left = files();
                const std::string memory = tree_text();
                EXPECT_EQ(memory, call == 0 ? after : before);
                if (!f.failed) {
                    EXPECT_EQ(call, 0);
                    crash_restart();
                    EXPECT_EQ(tree_text(), after);
                    break;
                }
                // The same tree goes on: what memory holds reaches the store.
                ASSERT_EQ(task_tree_flush(), 0);
                restart();
                EXPECT_EQ(tree_text(), memory);
                // A crash right after the failure.
                task_tree_uninit();
                put_files(left);
                start();
                std::string loaded = tree_text();
                EXPECT_TRUE(loaded == before || loaded == after) << "loaded " << loaded;
                if (call == 0 && w.immediate()) {
                    EXPECT_EQ(loaded, after) << "an answered creation or deletion";
                }
                EXPECT_EQ(tree_link_faults(task_tree_find(1)), "");
                task_tree_uninit();
                ASSERT_LT(step, 60);
            }
        }
    }
}

}  // namespace
