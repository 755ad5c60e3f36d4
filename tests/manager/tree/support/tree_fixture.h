// A test with the task tree over a store in a temporary device tree, on the steered clock.
#pragma once

#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"

#include <cstdint>
#include <string>

class TreeTest : public PoolsTest {
protected:
    DeviceTree tree;
    std::string file = tree.program + "/qvm_tree_store.dat";

    void SetUp() override;
    void TearDown() override;
    // task_tree_init and task_tree_load over the store.
    void start();
    // A manager restart: everything written, then read again.
    void restart();
    // A crash: memory goes, the files stay as they are.
    void crash_restart();
    std::string bytes()
    {
        return read_linux_file(file);
    }
};

// The store path the tests give the tree (the program folder's qvm_tree_store.dat).
extern const char* const kTreeTestPath;

// A node under parent through the handler (a test failure when refused); its id.
uint32_t tree_create(uint32_t parent, const std::string& data = "", const std::string& name = "");
