// The manager's task kinds: one const TaskKindOps record per QVM_KIND_*, each defined in its own
// file (kind_url.cpp, kind_bt.cpp, kind_cid.cpp, kind_cid_gcid.cpp, kind_ed2k.cpp). Whatever a
// task of one kind does differently from another (its lookup key, the checks and the builder of
// its creation request, how its engine task is made, which of the public calls apply to it, the
// store calls that rewrite its record) is a slot of its record; the task record, the task manager
// and its calls ask task_kind_ops and never test the kind themselves.
//
// A kind the table does not know (a request's unknown QVM_KIND_*) gets kTaskKindUnknown: no key
// family, every slot null, every flag false, so that each call answers INVALID_TASK_TYPE.
// Manager thread only, like the task record; the records are constant.
#pragma once

#include "manager/qvm_records.h"
#include "manager/task/manager_task.h"

#include <cstdint>

// The lookup-key maps (TaskKeyMaps::families): URL and ed2k tasks share one.
enum TaskKeyFamily : uint32_t {
    TASK_KEYS_URL = 0,   // URL and ed2k tasks: the URL key
    TASK_KEYS_BT = 1,    // BT tasks: the info hash
    TASK_KEYS_CID = 2,   // content-id tasks: the content id
    TASK_KEYS_GCID = 3,  // content-id tasks with size: the second id
    TASK_KEY_FAMILY_COUNT = 4,
    TASK_KEYS_NONE = TASK_KEY_FAMILY_COUNT,  // a kind without keys (kTaskKindUnknown)
};

namespace task_record_detail {
struct TaskPlace;  // the task's folder and file name as read (task_record_internal.h)
}

struct TaskKindOps {
    // 0: the QVM_KIND_* the record serves (checked against its place in the table).
    uint32_t kind;
    // 1: the map its lookup keys go into.
    TaskKeyFamily key_family;
    // 2: the record holds a seed path, the selected sub-files and their records in place of a URL,
    // a referer and a content id; the seed-path and sub-file calls apply, and an added server
    // resource keeps the sub-file it serves.
    bool sub_files;
    // 3: the download is one file named by the record: it holds a name key, the engine's name is
    // taken once it is known, a finished file can be renamed, and its files go with a deletion.
    bool single_file;
    // 4: a request may come without a file name (the name then comes from the URL or the seed).
    bool names_itself;
    // 5: the record's URL part holds the link the URL call answers.
    bool has_url;
    // 6: the engine finds the content id while it downloads: asked for once the file is known.
    bool engine_finds_cid;
    // 7: the lookup key of a creation request (its own error: INVALID_URL, INVALID_EIGENVALUE);
    // null: INVALID_TASK_TYPE.
    int32_t (*request_key)(const QvmCreateTaskParam* param, TaskKey* key);
    // 8: the lookup key of a find call (INVALID_URL or INVALID_TCID when its text is missing);
    // null: INVALID_TASK_TYPE.
    int32_t (*lookup_key)(const QvmTaskLookup* lookup, TaskKey* key);
    // 9: the kind's checks of a request held back while the tasks load, before an id is reserved
    // for it, beyond its request_key (the folder and the name are checked by the caller); null:
    // none.
    int32_t (*check_held)(const QvmCreateTaskParam* param);
    // 10: the full record of a creation request (task_record_build_url_record or
    // task_record_build_bt_record); null: INVALID_TASK_TYPE, for this and the held-back checks.
    int32_t (*build_record)(const QvmCreateTaskParam* param, TaskFullRecord** out);
    // 11: the URL builder's kind-own step once folder, name and user data are in the record: the
    // URL with its referer, or the content id with the size; null: the URL builder refuses the
    // kind (INVALID_TASK_TYPE).
    int32_t (*take_request)(const QvmCreateTaskParam* param, TaskFullRecord* record);
    // 12: creates (or re-creates from its state file) the task's engine task in the place (folder
    // and file name) the caller read: the engine's error, or the error of a part that cannot be
    // read. Null: INVALID_TASK_TYPE.
    int32_t (*create_in_engine)(ManagerTask* task, const task_record_detail::TaskPlace* place, uint32_t* engine_task);
    // 13: the 20-byte content id the cid call answers with (null when not known: INVALID_TCID);
    // a null slot: INVALID_TASK_TYPE.
    const uint8_t* (*content_id)(ManagerTask* task);
    // 14: the store's reader of the user-data blob of the kind's record.
    int32_t (*read_user_data)(ManagerTask* task, uint8_t* buffer, uint32_t length);
    // 15: the store's rewrite of the kind's record with a new user-data blob.
    int32_t (*store_user_data)(ManagerTask* task, const uint8_t* data, uint32_t length);
    // 16: the store's rewrite of the kind's record with a new name.
    int32_t (*store_name)(ManagerTask* task, const char* name, uint32_t length);
};

// The record of each kind, in its own file.
extern const TaskKindOps kTaskKindUrl;      // kind_url.cpp
extern const TaskKindOps kTaskKindBt;       // kind_bt.cpp
extern const TaskKindOps kTaskKindCid;      // kind_cid.cpp
extern const TaskKindOps kTaskKindCidGcid;  // kind_cid_gcid.cpp
extern const TaskKindOps kTaskKindEd2k;     // kind_ed2k.cpp
extern const TaskKindOps kTaskKindUnknown;  // task_kind.cpp

// Whether the value is a QVM_KIND_* of the table.
bool task_kind_known(uint32_t kind);
// The record of a QVM_KIND_* (kTaskKindUnknown for any other value); never null.
const TaskKindOps* task_kind_ops(uint32_t kind);
// The record of the task's kind.
const TaskKindOps* task_ops(const ManagerTask* task);
