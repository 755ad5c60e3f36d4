// The table of the manager's task kinds, by QVM_KIND_*, and the record of a kind it does not know.
#include "manager/task/task_kind.h"

#include "manager/manager_status.h"

#include <iterator>

namespace {

// A kind the table does not know has no parts the store could read or rewrite.
int32_t no_user_data(ManagerTask*, uint8_t*, uint32_t)
{
    return INVALID_TASK_TYPE;
}

int32_t no_user_data_rewrite(ManagerTask*, const uint8_t*, uint32_t)
{
    return INVALID_TASK_TYPE;
}

int32_t no_name_rewrite(ManagerTask*, const char*, uint32_t)
{
    return INVALID_TASK_TYPE;
}

// Indexed by QVM_KIND_*.
const TaskKindOps* const kKinds[] = {
    &kTaskKindUrl,      // QVM_KIND_URL
    &kTaskKindBt,       // QVM_KIND_BT
    &kTaskKindCid,      // QVM_KIND_CID
    &kTaskKindCidGcid,  // QVM_KIND_CID_GCID
    &kTaskKindEd2k,     // QVM_KIND_ED2K
};
static_assert(std::size(kKinds) == QVM_KIND_ED2K + 1, "a record for every task kind");

}  // namespace

const TaskKindOps kTaskKindUnknown = {
    0xFFFFFFFFu,           // kind: none
    TASK_KEYS_NONE,        // key_family: no map
    false,                 // sub_files
    false,                 // single_file
    false,                 // names_itself
    false,                 // has_url
    false,                 // engine_finds_cid
    nullptr,               // request_key
    nullptr,               // lookup_key
    nullptr,               // check_held
    nullptr,               // build_record
    nullptr,               // take_request
    nullptr,               // create_in_engine
    nullptr,               // content_id
    no_user_data,          // read_user_data: INVALID_TASK_TYPE
    no_user_data_rewrite,  // store_user_data: INVALID_TASK_TYPE
    no_name_rewrite,       // store_name: INVALID_TASK_TYPE
};

bool task_kind_known(uint32_t kind)
{
    return kind < std::size(kKinds);
}

const TaskKindOps* task_kind_ops(uint32_t kind)
{
    return kind < std::size(kKinds) ? kKinds[kind] : &kTaskKindUnknown;
}

const TaskKindOps* task_ops(const ManagerTask* task)
{
    return task_kind_ops(task_kind(task->info));
}

bool task_is_bt(const TaskInfoBlock* info)
{
    return task_kind_ops(task_kind(info))->sub_files;
}
