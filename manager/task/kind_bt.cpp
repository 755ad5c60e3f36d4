// The BT kind: a download of the files a torrent seed describes. Its key is the info hash, its
// name the torrent's title, and its record holds the seed path, the selected files and a record
// per selected file in place of a URL; the store keeps its user data and name in the BT record's
// own rewrites.
#include "base/memory/pool.h"
#include "manager/manager_status.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"

using namespace task_record_detail;

namespace {

constexpr uint32_t kHeldSeedPathMax = 504;  // a held-back request's seed path is shorter

// A seed path the held-back request can keep.
int32_t check_held(const QvmCreateTaskParam* param)
{
    if (param->seed_path == nullptr || param->seed_path_length == 0 || param->seed_path_length >= kHeldSeedPathMax ||
        param->seed_path[0] == '\0')
        return INVALID_SEED_FILE;
    return VZ_OK;
}

// The engine task from the seed, the folder (the name is the torrent's) and the selection, widened to the engine's indices.
int32_t create_in_engine(ManagerTask* task, const TaskPlace* place, uint32_t* engine_task)
{
    const PartText& folder = place->folder;
    PartText seed{};
    int32_t rc = keep(task_full_record(task) ? task_full_record(task)->seed_path : task_store_read_seed_path(task), &seed,
                      INVALID_SEED_FILE);
    if (rc != VZ_OK)
        return rc;
    uint32_t count = task->info->url_length;
    void* block = nullptr;
    rc = pool_alloc(sizeof(uint32_t) * (count ? count : 1), &block);
    if (rc != VZ_OK)
        return rc;
    auto* wide = static_cast<uint32_t*>(block);
    if (TaskFullRecord* full = task_full_record(task)) {
        for (uint32_t i = 0; i < count; ++i)
            wide[i] = full->file_indices[i];
    } else {
        uint16_t* indices = task_store_read_file_indices(task);
        if (!indices) {
            free_block(block);
            return INVALID_FILE_INDEX_ARRAY;
        }
        for (uint32_t i = 0; i < count; ++i)
            wide[i] = indices[i];
        free_block(indices);
    }
    rc = g_rec.engine->create_bt(seed.text, seed.length, folder.text, folder.length, wide, count, kBtEncodingForEngine,
                                 engine_task);
    free_block(block);
    return rc;
}

}  // namespace

const TaskKindOps kTaskKindBt = {
    QVM_KIND_BT,                      // kind
    TASK_KEYS_BT,                     // key_family: the info hash
    true,                             // sub_files
    false,                            // single_file: many files under the torrent's title
    true,                             // names_itself: the torrent's title
    false,                            // has_url
    false,                            // engine_finds_cid
    nullptr,                          // request_key: the key comes from the seed when the record is built
    cid_lookup_key,                   // lookup_key: the info hash in hex
    check_held,                       // check_held: the seed path
    task_record_build_bt_record,      // build_record
    nullptr,                          // take_request: not built by the URL builder
    create_in_engine,                 // create_in_engine
    nullptr,                          // content_id: the cid call does not apply
    task_store_read_bt_user_data,     // read_user_data
    task_store_append_with_bt_data,   // store_user_data
    task_store_rewrite_bt_with_name,  // store_name
};
