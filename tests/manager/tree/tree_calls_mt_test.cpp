// The task tree through the public calls on the real manager thread: loaded by the start-up
// timer, written by the 1000 ms pass, read again after a manager restart, its store where the
// settings say.
#include "manager/manager_status.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "manager/tree/task_tree.h"
#include "manager/tree/tree_status.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";

// The tree below id as the calls give it: id, ":name" when named, "=data" when it has data (as
// text), then the children in parentheses.
std::string calls_text(uint32_t id)
{
    std::string out = std::to_string(id);
    if (id != 1) {
        if (const char* name = qvm_get_tree_node_name(id))
            out += std::string(":") + name;
        char data[64] = {};
        uint32_t length = sizeof data;
        EXPECT_EQ(qvm_get_tree_node_data(id, data, &length), 0);
        if (length > 0)
            out += "=" + std::string(data, length);
    }
    uint32_t ids[32] = {};
    uint32_t count = 32;
    EXPECT_EQ(qvm_get_tree_children(id, ids, &count), 0);
    for (uint32_t i = 0; i < count; ++i)
        out += (i == 0 ? "(" : " ") + calls_text(ids[i]) + (i + 1 == count ? ")" : "");
    return out;
}

uint32_t make(uint32_t parent, const char* data)
{
    uint32_t id = 0;
    EXPECT_EQ(qvm_create_tree_node(parent, data, static_cast<uint32_t>(strlen(data)), &id), 0);
    return id;
}

class TreeCalls : public ::testing::Test {
protected:
    DeviceTree tree;
    std::string store = tree.card + "/qvm_tree_store.dat";

    void SetUp() override
    {
        sim_clock_set_manual(1000000);
    }
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
        sim_clock_reset();
    }
    void start()
    {
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(strlen(kFolder))), 0);
        settle();
    }
    bool loaded()
    {
        bool yes = false;
        EXPECT_EQ(run_on_manager([&] { yes = task_tree_loaded(); }), 0);
        return yes;
    }
};

TEST_F(TreeCalls, TheTreeLivesThroughTheCallsThePassAndRestarts)
{
    start();
    EXPECT_TRUE(loaded()) << "the start-up timer loads the tree";
    uint32_t music = make(1, "m");
    ASSERT_EQ(music, 2u);
    ASSERT_EQ(qvm_set_tree_node_name(music, "Music", 5), 0);
    make(music, "a");
    make(music, "b");
    uint32_t c = make(music, "c");
    make(1, "v");
    EXPECT_EQ(calls_text(1), "1(2:Music=m(3=a 4=b 5=c) 6=v)");
    EXPECT_EQ(qvm_find_tree_node(1, "b", 1), 4u);
    EXPECT_EQ(qvm_find_tree_node(6, "b", 1), 0u);
    EXPECT_EQ(qvm_get_tree_node_name(3), nullptr) << "a node without a name";
    EXPECT_EQ(qvm_delete_tree_node(music), CHILD_NOT_EMPTY);
    EXPECT_EQ(qvm_move_tree_node(9, 1), INVALID_NODE_ID);

    // The move reaches the store with the next 1000 ms pass, not before.
    advance(1000);
    ASSERT_EQ(qvm_move_tree_node(c, -1), 0);
    advance(999);
    const std::string before_pass = read_linux_file(store);
    advance(1);
    const std::string after_pass = read_linux_file(store);
    EXPECT_NE(after_pass, before_pass);

    // A restart reads back what the calls made; the store as the pass left it holds the move.
    ASSERT_EQ(qvm_uninit(), 0);
    EXPECT_NE(read_linux_file(tree.card + "/qvm.cfg")
                  .find("system.tree_store_file=\\Storage Card/qvm_tree_store.dat\n"),
              std::string::npos);
    start();
    EXPECT_EQ(calls_text(1), "1(2:Music=m(5=c 3=a 4=b) 6=v)");
    EXPECT_EQ(make(1, "n"), 7u);
    ASSERT_EQ(qvm_uninit(), 0);
    ASSERT_TRUE(write_linux_file(store, after_pass));
    start();
    EXPECT_EQ(calls_text(1), "1(2:Music=m(5=c 3=a 4=b) 6=v)");
    ASSERT_EQ(qvm_uninit(), 0);
    ASSERT_TRUE(write_linux_file(store, before_pass));
    start();
    EXPECT_EQ(calls_text(1), "1(2:Music=m(3=a 4=b 5=c) 6=v)");
}

TEST_F(TreeCalls, TheStoreLiesWhereTheSettingSays)
{
    ASSERT_TRUE(write_linux_file(tree.card + "/qvm.cfg",
                                 "system.tree_store_file=\\Storage Card\\cats.dat\n"));
    start();
    make(1, "x");
    ASSERT_EQ(qvm_uninit(), 0);
    EXPECT_FALSE(linux_exists(store));
    EXPECT_EQ(read_linux_file(tree.card + "/cats.dat").size(), 12u + 44 + 44 + 1);
    start();
    EXPECT_EQ(calls_text(1), "1(2=x)");
    ASSERT_EQ(qvm_uninit(), 0);

    // A system folder whose default store path does not fit a settings value (63 bytes): the
    // setting stays empty and the default is used, never a path cut short.
    const std::string name(50, 'f');
    ASSERT_EQ(mkdir((tree.card + "/" + name).c_str(), 0700), 0);
    const std::string folder = std::string(kFolder) + "\\" + name;
    ASSERT_EQ(qvm_init(folder.c_str(), static_cast<uint32_t>(folder.size())), 0);
    make(1, "y");
    ASSERT_EQ(qvm_uninit(), 0);
    EXPECT_NE(
        read_linux_file(tree.card + "/" + name + "/qvm.cfg").find("system.tree_store_file=\n"),
        std::string::npos);
    EXPECT_EQ(read_linux_file(tree.card + "/" + name + "/qvm_tree_store.dat").size(),
              12u + 44 + 45);
}

}  // namespace
