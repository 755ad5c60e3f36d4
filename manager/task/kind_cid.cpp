// The content-id kind: a download known by its 20-byte content id alone, which is its key; the
// request names the file, and the engine finds the size.
#include "manager/manager_status.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"

using namespace task_record_detail;

namespace {

int32_t request_key(const QvmCreateTaskParam* param, TaskKey* key)
{
    return task_record_cid_key(param->cid, key);
}

// Nothing beyond folder, name and user data: the key is the content id.
int32_t take_request(const QvmCreateTaskParam*, TaskFullRecord*)
{
    return VZ_OK;
}

// The engine task: resumed from its state file, else created with the size known so far.
int32_t create_in_engine(ManagerTask* task, const TaskPlace* place, uint32_t* engine_task)
{
    const PartText& folder = place->folder;
    const PartText& name = place->name;
    const TaskEngineOps* e = g_rec.engine;
    uint64_t size = task->info->file_size;
    int32_t rc = e->resume_cid(task->info->key.bytes, name.text, name.length, folder.text, folder.length, engine_task);
    if (resume_missing(rc))
        rc = e->create_cid(task->info->key.bytes, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32),
                           name.text, name.length, folder.text, folder.length, engine_task);
    return rc;
}

// The key is the content id.
const uint8_t* content_id(ManagerTask* task)
{
    return task->info->key.bytes;
}

}  // namespace

namespace task_record_detail {

int32_t cid_lookup_key(const QvmTaskLookup* lookup, TaskKey* key)
{
    if (lookup->cid == nullptr)
        return INVALID_TCID;
    return task_record_cid_key(lookup->cid, key);
}

}  // namespace task_record_detail

const TaskKindOps kTaskKindCid = {
    QVM_KIND_CID,                      // kind
    TASK_KEYS_CID,                     // key_family
    false,                             // sub_files
    true,                              // single_file
    false,                             // names_itself: the request names the file
    false,                             // has_url
    false,                             // engine_finds_cid: it is the key
    request_key,                       // request_key
    cid_lookup_key,                    // lookup_key
    nullptr,                           // check_held: the key is all
    task_record_build_url_record,      // build_record
    take_request,                      // take_request: nothing more
    create_in_engine,                  // create_in_engine
    content_id,                        // content_id: the key
    task_store_read_user_data,         // read_user_data
    task_store_append_with_user_data,  // store_user_data
    task_store_append_with_name,       // store_name
};
