// Damaged stores met by the real manager at its start, through the public calls: damage in one
// record loses that record only, the manager tells how many records it could not read, and the
// files as they were stay beside the stores as ".old".
#include "base/file/file.h"
#include "base/file/path.h"
#include "base/file/platform_hooks.h"
#include "manager/manager_status.h"
#include "manager/mgr_start.h"
#include "manager/qvm_api.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "platform/vz_errno.h"
#include "tests/manager/store/support/file_faults.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
constexpr uint64_t kTaskHeader = 262220;
constexpr uint64_t kTreeHeader = 12;
constexpr uint64_t kTreeFixed = 44;

uint32_t u32_at(const std::string& b, uint64_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// Offsets of the records of a store file: the task store's {live, CRC, u32 L} heads count L
// bytes after the first 8; the tree store's 44-byte fixed parts end in the data and name lengths.
std::vector<uint64_t> task_records(const std::string& b)
{
    std::vector<uint64_t> at;
    for (uint64_t pos = kTaskHeader; pos + 8 <= b.size(); pos += 8 + u32_at(b, pos + 4))
        at.push_back(pos);
    return at;
}

std::vector<uint64_t> tree_records(const std::string& b)
{
    std::vector<uint64_t> at;
    for (uint64_t pos = kTreeHeader; pos + kTreeFixed <= b.size(); pos += kTreeFixed + u32_at(b, pos + 36) + u32_at(b, pos + 40))
        at.push_back(pos);
    return at;
}

// The live record of an id (both stores keep the id at byte 8 of a record).
uint64_t live_record(const std::string& b, const std::vector<uint64_t>& records, uint32_t id)
{
    for (uint64_t at : records) {
        if (b[at] == 1 && u32_at(b, at + 8) == id)
            return at;
    }
    ADD_FAILURE() << "no live record of " << id;
    return 0;
}

std::vector<uint32_t> all_task_ids()
{
    std::vector<uint32_t> out;
    for (uint32_t state = 0; state <= 4; ++state) {
        uint32_t ids[64] = {};
        uint32_t count = 64;
        EXPECT_EQ(qvm_get_task_ids(state, ids, &count), 0);
        out.insert(out.end(), ids, ids + count);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> category_names()
{
    uint32_t ids[64] = {};
    uint32_t count = 64;
    EXPECT_EQ(qvm_get_tree_children(1, ids, &count), 0);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = qvm_get_tree_node_name(ids[i]);
        out.push_back(name != nullptr ? name : "?");
    }
    return out;
}

// Creates n paused tasks saved into kFolder, their URLs the prefix and 1 .. n; their ids (0 for a
// creation refused), the first refusal in *first_error.
std::vector<uint32_t> create_tasks(const std::string& prefix, int n, int32_t* first_error)
{
    std::vector<uint32_t> ids;
    *first_error = 0;
    for (int i = 0; i < n; ++i) {
        std::string url = "http://127.0.0.1:9/" + prefix + std::to_string(i + 1) + ".bin";
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_URL;
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        p.save_folder = kFolder;
        p.save_folder_length = static_cast<uint32_t>(std::strlen(kFolder));
        p.start_paused = 1;
        uint32_t id = 0;
        int32_t rc = qvm_create_task(&p, &id);
        if (rc != 0 && *first_error == 0)
            *first_error = rc;
        ids.push_back(id);
    }
    return ids;
}

class DamagedStores : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (mgr_is_started()) {
            EXPECT_EQ(qvm_uninit(), 0);
        }
    }
    void start()
    {
        ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
        wait_task_list();
    }
    // Eight paused tasks and four categories, then the manager stopped.
    void fill()
    {
        start();
        int32_t refused = 0;
        ASSERT_EQ(create_tasks("file", 8, &refused), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        ASSERT_EQ(refused, 0);
        for (const char* name : {"music", "films", "books", "games"}) {
            uint32_t node = 0;
            ASSERT_EQ(qvm_create_tree_node(1, name, 5, &node), 0);
            ASSERT_EQ(qvm_set_tree_node_name(node, name, static_cast<uint32_t>(std::strlen(name))), 0);
        }
        ASSERT_EQ(qvm_uninit(), 0);
    }
    std::string tasks_file() const { return tree_.card + "/qvm_task_store.dat"; }
    std::string tree_file() const { return tree_.card + "/qvm_tree_store.dat"; }

    DeviceTree tree_;
};

}  // namespace

TEST_F(DamagedStores, DamageInOneRecordLosesThatRecordOnlyAndTheStartTellsHowMany)
{
    struct Case {
        const char* what;
        std::function<void(std::string* tasks, std::string* nodes)> spoil;
        std::vector<uint32_t> tasks;
        std::vector<std::string> categories;
        uint32_t unreadable_tasks;
        uint32_t unreadable_nodes;
        bool cut_out;  // damage the load cuts out (the file kept as ".old"), not a failed CRC kept in place
    };
    const std::vector<uint32_t> all = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::string> every = {"music", "films", "books", "games"};
    const Case cases[] = {
        {"eight bytes of 0xFF at the head of the second task and of the second category",
         [](std::string* t, std::string* n) {
             t->replace(live_record(*t, task_records(*t), 2), 8, std::string(8, '\xFF'));
             n->replace(live_record(*n, tree_records(*n), 3), 8, std::string(8, '\xFF'));  // node 1 is the root
         },
         {1, 3, 4, 5, 6, 7, 8}, {"music", "books", "games"}, 1, 1, true},
        {"a byte changed inside the fourth task's URL",
         [](std::string* t, std::string*) { (*t)[live_record(*t, task_records(*t), 4) + 8 + 80 + 16] ^= 0x20; },
         {1, 2, 3, 5, 6, 7, 8}, every, 1, 0, false},
        {"the task store cut short inside its third record",
         [](std::string* t, std::string*) { t->resize(live_record(*t, task_records(*t), 3) + 30); },
         {1, 2}, every, 1, 0, true},
        {"the tree store cut short inside its last record",
         [](std::string*, std::string* n) { n->resize(live_record(*n, tree_records(*n), 5) + 50); },
         all, {"music", "films", "books"}, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"qvm_task_store.dat", "qvm_tree_store.dat", "qvm_task_store.dat.old",
                                 "qvm_tree_store.dat.old"})
            (void)unlink((tree_.card + "/" + name).c_str());
        ASSERT_NO_FATAL_FAILURE(fill());
        std::string tasks = read_linux_file(tasks_file());
        std::string nodes = read_linux_file(tree_file());
        ASSERT_EQ(task_records(tasks).size(), 8u);
        c.spoil(&tasks, &nodes);
        ASSERT_TRUE(write_linux_file(tasks_file(), tasks));
        ASSERT_TRUE(write_linux_file(tree_file(), nodes));

        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(all_task_ids(), c.tasks);
        EXPECT_EQ(category_names(), c.categories);
        uint32_t lost_tasks = 99;
        uint32_t lost_nodes = 99;
        ASSERT_EQ(qvm_get_unreadable_records(&lost_tasks, &lost_nodes), 0);
        EXPECT_EQ(lost_tasks, c.unreadable_tasks);
        EXPECT_EQ(lost_nodes, c.unreadable_nodes);
        // The damaged files as they were stay beside the stores, for whoever wants to look.
        if (c.cut_out) {
            EXPECT_EQ(read_linux_file(tasks_file() + ".old"), c.unreadable_tasks != 0 ? tasks : "");
            EXPECT_EQ(read_linux_file(tree_file() + ".old"), c.unreadable_nodes != 0 ? nodes : "");
        }
        // New work after it is kept; ids are not handed out twice.
        uint32_t id = 0;
        QvmCreateTaskParam p{};
        p.kind = QVM_KIND_URL;
        p.url = "http://127.0.0.1:9/later.bin";
        p.url_length = static_cast<uint32_t>(std::strlen(p.url));
        p.start_paused = 1;
        p.save_folder = kFolder;
        p.save_folder_length = static_cast<uint32_t>(std::strlen(kFolder));
        ASSERT_EQ(qvm_create_task(&p, &id), 0);
        EXPECT_EQ(id, 9u);
        ASSERT_EQ(qvm_uninit(), 0);

        // The next start reads what is left without loss.
        ASSERT_NO_FATAL_FAILURE(start());
        std::vector<uint32_t> expected = c.tasks;
        expected.push_back(9);
        EXPECT_EQ(all_task_ids(), expected);
        EXPECT_EQ(category_names(), c.categories);
        ASSERT_EQ(qvm_get_unreadable_records(&lost_tasks, &lost_nodes), 0);
        // A record whose CRC fails stays in the store (never trusted, never deleted): read over again.
        EXPECT_EQ(lost_tasks, c.cut_out ? 0u : 1u);
        EXPECT_EQ(lost_nodes, 0u);
        ASSERT_EQ(qvm_uninit(), 0);
    }
}

namespace {

// Reads of the task store's files (the store and its companions), counted; the n-th fails as a
// disk that cannot read a sector does.
struct ReadFaults {
    std::mutex mu;
    std::set<VzFile> files;  // open handles of the task store's files
    int reads = 0;
    int fail_at = 0;         // 0: none fails
};
ReadFaults* g_read_faults = nullptr;

int32_t counted_open(const char* path, int32_t mode, VzFile* file)
{
    char normal[VZ_PATH_SIZE];
    size_t length = 0;
    int32_t rc = vz_normalize_path(path, normal, sizeof normal, &length);
    if (rc == 0)
        rc = (mode & VZ_OPEN_PRIVATE) != 0 ? vz_os_open_private_file(normal, file) : vz_os_open_file(normal, file);
    if (rc == 0 && std::strstr(path, "qvm_task_store.dat") != nullptr) {
        std::lock_guard<std::mutex> lock(g_read_faults->mu);
        g_read_faults->files.insert(*file);
    }
    return rc;
}

int32_t counted_close(VzFile file)
{
    {
        std::lock_guard<std::mutex> lock(g_read_faults->mu);
        g_read_faults->files.erase(file);
    }
    return close(file) == 0 ? 0 : int32_t{VZ_WIN_GEN_FAILURE};
}

int32_t failing_pread(VzFile file, void* buffer, size_t n, uint64_t offset, size_t* count)
{
    if (count != nullptr)
        *count = 0;
    {
        std::lock_guard<std::mutex> lock(g_read_faults->mu);
        if (g_read_faults->files.count(file) != 0 && ++g_read_faults->reads == g_read_faults->fail_at)
            return VZ_WIN_GEN_FAILURE;
    }
    return file_faults_read(file, buffer, n, offset, count);
}

PlatformHooks read_fault_hooks()
{
    PlatformHooks h{};
    h.open = counted_open;
    h.close = counted_close;
    h.pread = failing_pread;
    return h;
}
const PlatformHooks kReadFaultHooks = read_fault_hooks();

}  // namespace

// A read of the load that fails, at each read in turn: the start stops and names the store and
// the cause; nothing is written to the store and no id is handed out, so that 20 tasks asked for
// then are refused, and the next clean start finds every task of before.
TEST_F(DamagedStores, AReadErrorAtAnyReadOfTheLoadStopsTheStartAndLosesNothing)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    const std::vector<uint32_t> before = {1, 2, 3, 4, 5, 6, 7, 8};
    ReadFaults counting;
    g_read_faults = &counting;
    platform_hooks_set(&kReadFaultHooks);
    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
    int load_reads = 0;
    {
        std::lock_guard<std::mutex> lock(counting.mu);
        load_reads = counting.reads;
    }
    platform_hooks_set(nullptr);
    ASSERT_EQ(qvm_uninit(), 0);
    ASSERT_GT(load_reads, 16) << "a head, a next id, two reads a record, the order";
    const std::string store = read_linux_file(tasks_file());
    for (int n = 1; n <= load_reads; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(load_reads) + " fails");
        ReadFaults faults;
        faults.fail_at = n;
        g_read_faults = &faults;
        platform_hooks_set(&kReadFaultHooks);
        int32_t rc = qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder)));
        platform_hooks_set(nullptr);
        EXPECT_EQ(rc, STORE_UNREADABLE);
        char path[VZ_PATH_SIZE] = {};
        int32_t cause = 0;
        ASSERT_EQ(qvm_get_start_failure(path, sizeof path, &cause), 0);
        EXPECT_STREQ(path, "\\Storage Card/qvm_task_store.dat");
        EXPECT_EQ(cause, VZ_WIN_GEN_FAILURE);
        int32_t refused = 0;
        std::vector<uint32_t> made = create_tasks("new" + std::to_string(n) + "-", 20, &refused);
        EXPECT_EQ(refused, rc == 0 ? 0 : QVM_NOT_STARTED);
        if (mgr_is_started()) {
            ASSERT_EQ(qvm_uninit(), 0);
        }
        EXPECT_TRUE(read_linux_file(tasks_file()) == store) << "the store is left as it was";

        ASSERT_NO_FATAL_FAILURE(start());
        std::vector<uint32_t> ids = all_task_ids();
        EXPECT_TRUE(std::includes(ids.begin(), ids.end(), before.begin(), before.end())) << "every earlier task";
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "no id given twice";
        ASSERT_EQ(qvm_uninit(), 0);
    }
    g_read_faults = nullptr;
}

// The order count of the task store's head (bytes 76-79) flipped: a count no list of the store
// can have (over 65535, or more than its records) is damage to the head, so the list is made
// from the tasks, written, the file kept as ".old" and the damage counted; a smaller count is a
// list a crash may leave, whose missing tasks are appended. Either way every task is listed.
TEST_F(DamagedStores, AnOrderCountThatCannotBeRightIsMadeAgainFromTheTasks)
{
    ASSERT_NO_FATAL_FAILURE(fill());
    const std::string whole = read_linux_file(tasks_file());
    const std::vector<uint32_t> all = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Flip {
        size_t at;
        uint8_t mask;
    };
    std::vector<Flip> flips;
    for (size_t at = 76; at < 80; ++at)
        for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF})
            flips.push_back({at, mask});
    flips.push_back({76, 0x08});  // 8 becomes 0: a list that misses every task
    for (const Flip& f : flips) {
        std::string bytes = whole;
        bytes[f.at] = static_cast<char>(bytes[f.at] ^ f.mask);
        uint32_t count = u32_at(bytes, 76);
        bool damage = count > 8;
        SCOPED_TRACE("byte " + std::to_string(f.at) + " ^ " + std::to_string(f.mask) + ": count " + std::to_string(count));
        ASSERT_TRUE(write_linux_file(tasks_file(), bytes));
        (void)unlink((tasks_file() + ".old").c_str());
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(all_task_ids(), all);
        uint32_t lost_tasks = 99;
        uint32_t lost_nodes = 99;
        ASSERT_EQ(qvm_get_unreadable_records(&lost_tasks, &lost_nodes), 0);
        EXPECT_EQ(lost_tasks, damage ? 1u : 0u);
        EXPECT_TRUE(read_linux_file(tasks_file() + ".old") == (damage ? bytes : "")) << "the file as it was";
        if (damage) {
            EXPECT_EQ(u32_at(read_linux_file(tasks_file()), 76), 8u) << "the head holds the list again at once";
        }
        ASSERT_EQ(qvm_uninit(), 0);
        EXPECT_EQ(u32_at(read_linux_file(tasks_file()), 76), 8u);
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(all_task_ids(), all);
        ASSERT_EQ(qvm_get_unreadable_records(&lost_tasks, &lost_nodes), 0);
        EXPECT_EQ(lost_tasks, 0u);
        ASSERT_EQ(qvm_uninit(), 0);
    }
}
