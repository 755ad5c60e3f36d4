// The content-id kind with size: a download known by its content id, its size and its second id
// (gcid), which is its key; the content id is kept in the record's content-id part.
#include "base/text/number.h"
#include "manager/manager_status.h"
#include "manager/store/task_store.h"
#include "manager/task/task_record_internal.h"

#include <cstring>

using namespace task_record_detail;

namespace {

int32_t request_key(const QvmCreateTaskParam* param, TaskKey* key)
{
    return task_record_cid_key(param->gcid, key);
}

// The size must be known.
int32_t check_held(const QvmCreateTaskParam* param)
{
    return param->file_size == 0 ? int32_t{VZ_INVALID_FILE_SIZE} : int32_t{VZ_OK};
}

// The content id into the record's content-id part; the size must be known.
int32_t take_request(const QvmCreateTaskParam* param, TaskFullRecord* record)
{
    if (!param->cid || id20_from_hex(param->cid, record->cid) != 0)
        return INVALID_TCID;
    record->info.flags |= QVM_FLAG_CID_KNOWN;
    if (param->file_size == 0)
        return VZ_INVALID_FILE_SIZE;
    return VZ_OK;
}

// The engine task from the content id, the size and the second id.
int32_t create_in_engine(ManagerTask* task, const TaskPlace* place, uint32_t* engine_task)
{
    const PartText& folder = place->folder;
    const PartText& name = place->name;
    uint64_t size = task->info->file_size;
    uint8_t cid[TASK_KEY_BYTES];
    const uint8_t* stored = task_full_record(task) ? task_full_record(task)->cid : task_store_read_cid(task);
    if (!stored)
        return INVALID_TCID;
    memcpy(cid, stored, sizeof cid);
    return g_rec.engine->create_cid_gcid(cid, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32),
                                         task->info->key.bytes, name.text, name.length, folder.text, folder.length, engine_task);
}

}  // namespace

const TaskKindOps kTaskKindCidGcid = {
    QVM_KIND_CID_GCID,                 // kind
    TASK_KEYS_GCID,                    // key_family: the second id
    false,                             // sub_files
    true,                              // single_file
    false,                             // names_itself: the request names the file
    false,                             // has_url
    false,                             // engine_finds_cid: the request gives it
    request_key,                       // request_key
    cid_lookup_key,                    // lookup_key
    check_held,                        // check_held: the size
    task_record_build_url_record,      // build_record
    take_request,                      // take_request: the content id and the size
    create_in_engine,                  // create_in_engine
    stored_cid,                        // content_id
    task_store_read_user_data,         // read_user_data
    task_store_append_with_user_data,  // store_user_data
    task_store_append_with_name,       // store_name
};
