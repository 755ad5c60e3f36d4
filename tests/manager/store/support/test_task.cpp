#include "tests/manager/store/support/test_task.h"

#include <cstring>

void TestTask::seal()
{
    TaskInfoBlock& i = full.info;
    i.folder_length = static_cast<uint8_t>(folder.size());
    i.name_length = static_cast<uint8_t>(name.size());
    bool bt = task_is_bt(&i);
    i.url_length = static_cast<uint16_t>(bt ? indices.size() : url.size());
    i.referer_length = static_cast<uint16_t>(bt ? seed.size() : referer.size());
    i.user_data_length = static_cast<uint32_t>(user_data.size());
    i.flags |= QVM_FLAG_PARTS_IN_MEMORY;
    if (!referer.empty())
        i.flags |= QVM_FLAG_HAS_REFERER;
    if (!user_data.empty())
        i.flags |= QVM_FLAG_HAS_USER_DATA;
    if (cid.size() == TASK_KEY_BYTES) {
        i.flags |= QVM_FLAG_CID_KNOWN;
        memcpy(full.cid, cid.data(), TASK_KEY_BYTES);
    }
    full.folder = folder.empty() ? nullptr : folder.data();
    full.name = name.empty() ? nullptr : name.data();
    full.url = url.empty() ? nullptr : url.data();
    full.referer = referer.empty() ? nullptr : referer.data();
    full.seed_path = seed.empty() ? nullptr : seed.data();
    full.user_data = user_data.empty() ? nullptr : user_data.data();
    full.file_indices = indices.empty() ? nullptr : indices.data();
    full.sub_files = sub_files.empty() ? nullptr : sub_files.data();
    task.info = &full.info;
}

void TestTask::make_bare()
{
    full.info.flags &= ~QVM_FLAG_PARTS_IN_MEMORY;
}

TestTask test_url_task(uint32_t id, const std::string& folder, const std::string& name, const std::string& url,
                       const std::string& referer, const std::vector<uint8_t>& user_data)
{
    TestTask t;
    t.folder = folder;
    t.name = name;
    t.url = url;
    t.referer = referer;
    t.user_data = user_data;
    t.full.info.task_id = id;
    t.full.info.flags = QVM_KIND_URL | (QVM_TASK_PAUSED << QVM_FLAG_STATE_SHIFT) | QVM_FLAG_NAME_FINAL;
    t.full.info.key.bytes[0] = static_cast<uint8_t>(url.size());
    t.seal();
    return t;
}

TestTask test_bt_task(uint32_t id, const std::string& folder, const std::string& name, const std::string& seed,
                      const std::vector<uint16_t>& indices)
{
    TestTask t;
    t.folder = folder;
    t.name = name;
    t.seed = seed;
    t.indices = indices;
    uint64_t total = 0;
    for (uint16_t i : indices) {
        BtSubFileRecord r{};
        r.file_index = i;
        r.file_size = 1000ull * (i + 1);
        total += r.file_size;
        t.sub_files.push_back(r);
    }
    t.full.info.task_id = id;
    t.full.info.flags = QVM_KIND_BT | (QVM_TASK_PAUSED << QVM_FLAG_STATE_SHIFT) | QVM_FLAG_NAME_FINAL |
                        QVM_FLAG_NAME_CONFIRMED;
    t.full.info.file_size = total;
    t.full.info.bt_file_count = 10;
    memset(t.full.info.key.bytes, 0xB7, TASK_KEY_BYTES);
    t.seal();
    return t;
}

std::vector<uint8_t> test_user_blob(const std::string& text, const std::vector<std::vector<std::string>>& resources,
                                    uint32_t file_index)
{
    std::vector<uint8_t> b;
    auto u16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    u16(0);
    u16(0xFFFF);
    u16(0);
    u16(static_cast<uint16_t>((text.empty() ? 0 : 1) + resources.size()));
    if (!text.empty()) {
        u16(TASK_ELEMENT_USER);
        u16(static_cast<uint16_t>(text.size()));
        b.insert(b.end(), text.begin(), text.end());
    }
    for (const auto& r : resources) {
        TaskResourceHead h{0, file_index, 0, static_cast<uint32_t>(r[0].size()), static_cast<uint32_t>(r[1].size()),
                           static_cast<uint32_t>(r[2].size())};
        u16(TASK_ELEMENT_RESOURCE);
        u16(static_cast<uint16_t>(task_layout_resource_size(&h)));
        uint8_t head[TASK_RESOURCE_HEAD];
        task_layout_put_resource_head(head, &h);
        b.insert(b.end(), head, head + TASK_RESOURCE_HEAD);
        for (const std::string& s : r)
            b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}
