// Tasks for store tests, made by hand from their parts (the task record's builders are tested on
// their own): a TaskFullRecord over strings and vectors this object owns, and its task object.
#pragma once

#include "manager/task/manager_task.h"

#include <cstdint>
#include <string>
#include <vector>

struct TestTask {
    std::string folder;
    std::string name;
    std::string url;       // URL kinds
    std::string referer;   // URL kinds
    std::string seed;      // BT
    std::vector<uint8_t> user_data;
    std::vector<uint16_t> indices;          // BT
    std::vector<BtSubFileRecord> sub_files; // BT
    std::string cid;       // 20 bytes when known
    TaskFullRecord full{};
    ManagerTask task{};

    // Points the full record at the parts and sets lengths and part flags in its info block
    // (kind, state and the other fields as already set).
    void seal();
    // Turns the task into a bare info block (parts no longer in memory), as a loaded task is.
    void make_bare();
};

// A URL task (kind 0, state 2) with the given parts.
TestTask test_url_task(uint32_t id, const std::string& folder, const std::string& name, const std::string& url,
                       const std::string& referer = "", const std::vector<uint8_t>& user_data = {});
// A BT task (kind 1, state 2) selecting the given indices, each sub-file of 1000 * (index + 1) bytes.
TestTask test_bt_task(uint32_t id, const std::string& folder, const std::string& name, const std::string& seed,
                      const std::vector<uint16_t>& indices);
// A user-data blob: one type-0 element with text (when not empty), then resource elements built
// as the task record builds them from {url, referer, cookie}.
std::vector<uint8_t> test_user_blob(const std::string& text, const std::vector<std::vector<std::string>>& resources = {},
                                    uint32_t file_index = 0xFFFFFFFF);
