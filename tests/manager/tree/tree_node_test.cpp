// The tree's operations on links that need no store, as tables: moves, children into a caller's
// buffer, searches by data.
#include "manager/tree/tree_node.h"

#include "manager/manager_status.h"
#include "tests/manager/tree/support/tree_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Nodes held by the test: a root with `children` children, ids 2, 3, ... in order.
struct Family {
    std::vector<TreeNode> nodes;
    explicit Family(uint32_t children) : nodes(children + 1)
    {
        nodes[0].id = TREE_ROOT_ID;
        for (uint32_t i = 1; i <= children; ++i) {
            nodes[i].id = i + 1;
            tree_node_link_child(&nodes[0], &nodes[i]);
        }
    }
    TreeNode* root()
    {
        return &nodes[0];
    }
    TreeNode* child(uint32_t id)
    {
        return &nodes[id - 1];
    }
};

TEST(TreeNode, MovesTowardTheFront)
{
    struct Case {
        uint32_t children;
        uint32_t node;
        uint32_t count;
        const char* after;
    } cases[] = {
        {5, 4, 1, "1(2 4 3 5 6)"},            // the third of five, by 1: second
        {5, 4, 2, "1(4 2 3 5 6)"},            // by 2: first
        {5, 4, 4294967295u, "1(4 2 3 5 6)"},  // by anything larger: first
        {5, 2, 1, "1(2 3 4 5 6)"},            // the first child stays
        {5, 2, 4294967295u, "1(2 3 4 5 6)"},
        {5, 6, 1, "1(2 3 4 6 5)"},  // the last child: its previous sibling becomes last
        {5, 6, 4, "1(6 2 3 4 5)"},
        {5, 4, 0, "1(2 3 4 5 6)"},  // a count of 0 moves nothing
        {2, 3, 1, "1(3 2)"},
        {1, 2, 1, "1(2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.node) + " by " + std::to_string(c.count));
        Family f(c.children);
        tree_node_move(f.child(c.node), c.count);
        EXPECT_EQ(node_text(f.root()), c.after);
        EXPECT_EQ(tree_link_faults(f.root()), "");
    }
}

TEST(TreeNode, LinkingAndUnlinkingKeepEveryLink)
{
    Family f(4);
    tree_node_unlink_child(f.root(), f.child(3));  // a middle child
    EXPECT_EQ(node_text(f.root()), "1(2 4 5)");
    EXPECT_EQ(tree_link_faults(f.root()), "");
    EXPECT_EQ(f.child(3)->parent, nullptr);
    EXPECT_EQ(f.child(3)->prev, nullptr);
    EXPECT_EQ(f.child(3)->next, nullptr);
    tree_node_unlink_child(f.root(), f.child(2));  // the first
    tree_node_unlink_child(f.root(), f.child(5));  // the last
    EXPECT_EQ(node_text(f.root()), "1(4)");
    EXPECT_EQ(tree_link_faults(f.root()), "");
    tree_node_link_child(f.child(4), f.child(3));  // below another node
    tree_node_link_child(f.root(), f.child(2));
    EXPECT_EQ(node_text(f.root()), "1(4(3) 2)");
    EXPECT_EQ(tree_link_faults(f.root()), "");
    // Every change left a dirty bit for the flush and set the change flag.
    tree_node_set_changed(false);
    f.child(2)->dirty = 0;
    tree_node_move(f.child(2), 1);
    EXPECT_EQ(f.child(2)->dirty, TREE_DIRTY_PREV | TREE_DIRTY_NEXT);
    EXPECT_EQ(f.root()->dirty & (TREE_DIRTY_FIRST | TREE_DIRTY_LAST),
              TREE_DIRTY_FIRST | TREE_DIRTY_LAST);
    EXPECT_TRUE(tree_node_changed());
}

TEST(TreeNode, ChildrenGoIntoTheCallersBufferWhenTheyFit)
{
    struct Case {
        uint32_t children;
        uint32_t room;  // the caller's count
        bool buffer;    // whether an array is given
        int32_t rc;
        uint32_t count;   // the count afterwards
        const char* ids;  // the array afterwards (room entries, 0 untouched)
    } cases[] = {
        {3, 3, true, 0, 3, "2 3 4"},
        {3, 5, true, 0, 3, "2 3 4 0 0"},
        {3, 2, true, NOT_ENOUGH_BUFFER, 3, "0 0"},
        {3, 3, false, NOT_ENOUGH_BUFFER, 3, ""},
        {0, 0, true, 0, 0, ""},
        {0, 0, false, NOT_ENOUGH_BUFFER, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.children) + " children, room for " + std::to_string(c.room));
        Family f(c.children);
        std::vector<uint32_t> ids(c.room + 1, 0);  // never empty: an empty vector gives no array
        uint32_t count = c.room;
        EXPECT_EQ(tree_node_children(f.root(), c.buffer ? ids.data() : nullptr, &count), c.rc);
        EXPECT_EQ(count, c.count);
        std::string text;
        for (uint32_t i = 0; i < c.room; ++i)
            text += (i ? " " : "") + std::to_string(ids[i]);
        if (c.buffer) {
            EXPECT_EQ(text, c.ids);
        }
    }
}

TEST(TreeNode, FindingDataSearchesTheStartThenDepthFirst)
{
    // 1(2=aa(4=bb 5=cc(7=dd)) 3=bb 6)
    std::vector<TreeNode> n(7);
    const char* data[] = {"", "aa", "bb", "bb", "cc", "", "dd"};
    for (uint32_t i = 0; i < 7; ++i) {
        n[i].id = i + 1;
        n[i].data_length = static_cast<uint32_t>(strlen(data[i]));
        n[i].data = reinterpret_cast<uint8_t*>(const_cast<char*>(data[i]));
    }
    auto at = [&](uint32_t id) { return &n[id - 1]; };
    tree_node_link_child(at(1), at(2));
    tree_node_link_child(at(1), at(3));
    tree_node_link_child(at(1), at(6));
    tree_node_link_child(at(2), at(4));
    tree_node_link_child(at(2), at(5));
    tree_node_link_child(at(5), at(7));
    struct Case {
        uint32_t start;
        const char* data;
        uint32_t found;
    } cases[] = {
        {1, "bb", 4},                              // a child's subtree before the next child
        {3, "bb", 3},                              // the start node itself
        {2, "aa", 2}, {2, "dd", 7}, {4, "cc", 0},  // a sibling is not in the subtree
        {5, "bb", 0}, {1, "", 1},                  // no data: the root holds none
        {2, "", 0},   {1, "zz", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + c.data);
        TreeNode* found =
            tree_node_find_by_data(at(c.start), c.data, static_cast<uint32_t>(strlen(c.data)));
        EXPECT_EQ(found ? found->id : 0, c.found);
    }
}

}  // namespace
