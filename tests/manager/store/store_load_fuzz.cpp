// Feeds arbitrary bytes to the loads of the task store and the tree store as the files a crash
// or a damaged card leaves: the first byte picks the store, the next two how many of the
// remaining bytes are the journal beside it (replayed at the open), the rest is the store file.
// A load must end, hand out only records whose texts lie inside them, and leave a store that
// loads the same records again with nothing more to repair.
#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/queue/queue.h"
#include "manager/store/store.h"
#include "manager/store/task_store.h"
#include "manager/store/tree_store.h"
#include "platform/sim_device.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string g_program;
volatile uint8_t g_sink;

// A broken promise: the line is told, then the run stops.
void check_at(bool ok, int line)
{
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

void put(const std::string& path, const uint8_t* bytes, size_t n)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}

void touch(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        g_sink = static_cast<uint8_t>(g_sink + b[i]);
}

// One store's calls, so that both loads run through the same steps.
struct StoreOps {
    const char* file;
    int32_t (*init)(const char*);
    void (*uninit)();
    int32_t (*open)();
    int32_t (*close)(bool);
    // Scans every live record into ids (touching what it hands out): the scan's status.
    int32_t (*scan)(std::vector<uint32_t>* ids);
    Store* (*instance)();
};

int32_t scan_tasks(std::vector<uint32_t>* ids)
{
    if (task_store_scan_begin(0) != 0)
        return -1;
    while (const TaskScanResult* r = task_store_scan()) {
        touch(&r->info, sizeof r->info);
        ids->push_back(r->info.task_id);
        ids->push_back(r->record_offset);
    }
    return task_store_scan_status();
}

int32_t scan_nodes(std::vector<uint32_t>* ids)
{
    if (tree_store_scan_begin() != 0)
        return -1;
    while (const TreeScanResult* r = tree_store_scan()) {
        touch(r->data, r->data_length);
        touch(r->name, r->name_length);
        ids->push_back(r->id);
        ids->push_back(r->record_offset);
    }
    return tree_store_scan_status();
}

const StoreOps kStores[] = {
    {"qvm_task_store.dat", task_store_init, task_store_uninit, task_store_open, task_store_close, scan_tasks,
     task_store_instance},
    {"qvm_tree_store.dat", tree_store_init, tree_store_uninit, tree_store_open, tree_store_close, scan_nodes,
     tree_store_instance},
};

// Opens and scans the store once; -1 when the open failed. *lost: the damage the scan cut out.
int32_t load(const StoreOps& s, std::vector<uint32_t>* ids, uint32_t* lost)
{
    check(s.init(s.file) == 0);
    int32_t rc = s.open();
    if (rc == 0) {
        rc = s.scan(ids);
        *lost = store_scan_lost(s.instance());
        check(s.close(true) == 0);
    } else {
        rc = -1;
    }
    s.uninit();
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    int32_t (*const steps[])() = {
        pool_init,    list_pool_init,    set_pool_init,    map_pool_init, queue_pool_init,
        ui_pool_init, ui_list_pool_init, ui_set_pool_init, ui_map_pool_init,
    };
    for (auto step : steps)
        check(step() == 0);
    char top[] = "/tmp/kv-store-fuzz-XXXXXX";
    check(mkdtemp(top) != nullptr);
    std::string root = std::string(top) + "/root";
    g_program = std::string(top) + "/program";
    check(mkdir(root.c_str(), 0755) == 0 && mkdir(g_program.c_str(), 0755) == 0);
    sim_folders_reset();
    sim_device_root_set(root.c_str());
    sim_program_folder_set(g_program.c_str());
    sim_file_sync_set(false);
    sim_clock_set_manual(5000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > (1u << 20))
        return 0;
    const StoreOps& s = kStores[data[0] & 1];
    size_t journal = data[1] | static_cast<size_t>(data[2]) << 8;
    journal = journal < size - 3 ? journal : size - 3;
    const uint8_t* store_bytes = data + 3 + journal;
    std::string path = g_program + "/" + s.file;
    for (const char* suffix : {"", ".jnl", ".old"})
        unlink((path + suffix).c_str());
    put(path, store_bytes, size - 3 - journal);
    if (journal > 0)
        put(path + ".jnl", data + 3, journal);

    std::vector<uint32_t> first;
    uint32_t lost = 0;
    int32_t rc = load(s, &first, &lost);
    if (rc != 0)
        return 0;
    // The first load cut the damage out (records failing their CRC stay, never trusted, never
    // deleted): the second reads the same records and finds no more to report.
    std::vector<uint32_t> second;
    uint32_t lost_again = 0;
    check(load(s, &second, &lost_again) == 0);
    check(second == first);
    check(lost_again <= lost);
    return 0;
}
