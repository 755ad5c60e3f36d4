// The P2SP task: the plain download of one file from its origin (an HTTP or HTTPS URL) and from
// further servers given to it. It is a DownloadTask head (with its dispatcher and connect
// manager) followed by the P2SP data manager; the task manager reaches it through the P2SP
// kind's table, which the module registers at its start. Engine thread only.
//
// Creation types: 0 new by URL, 1 resumed by URL, 2 by content id, 3 resumed by content id,
// 4 by content id and gcid (recorded as 2). A resumed task reads the state file beside its data
// file (the save path and name followed by ".kx.cfg").
//
// The resource queries by content id, their reports and peer sources come with modules that
// are not part of this engine yet: a task runs from its origin and the servers given to it.
#pragma once

#include "engine/download_task.h"
#include "engine/p2sp_data_manager.h"

#include <cstdint>

// Failure-detail bits of a task whose sources ran out (beside the origin's last error in the low
// 16 bits and the network class in bits 16 to 19).
enum : uint32_t {
    P2SP_DETAIL_SEVERAL_SERVERS = 0x4000000,
    P2SP_DETAIL_CDN = 0x6000000,
    P2SP_DETAIL_PEERS = 0x800000,
};

struct P2spTask {
    DownloadTask head;
    uint32_t creation_type;     // 0..3 (see above)
    uint32_t cid_with_gcid;     // created with a gcid or from a cid link
    uint32_t origin_accepted;   // the origin's HTTP response was accepted
    uint32_t origin_checked;    // set once; the end report skips the server-hub insert
    uint32_t failure_detail;    // why the sources ran out (failure code 130)
    P2spDataManager dm;
};

// The module: the P2SP owner table's slots of the data manager, the task pool (5 objects, more
// from the page pool) and the kind's table.
int32_t p2sp_task_module_init();
int32_t p2sp_task_module_uninit();

// Checks a creation's arguments (engine thread): 4201 path, 4202 name, 4222 the finished file
// exists, 4199 a resume without state file, 4200 URL, 4205 content id, 4208 type. *type may
// change: a cid-and-gcid creation whose state file exists resumes by content id (3).
int32_t p2sp_task_check_create_args(int32_t* type, const char* path, uint32_t path_length, const char* name,
                                    uint32_t name_length, const char* url, uint32_t url_length,
                                    uint32_t referer_length, uint32_t cookie_length, const uint8_t* cid);
// Makes a task. On failure *out is null, or the half-made task whose data manager is closing:
// its release answers the task manager's parked call with the error.
int32_t p2sp_task_create(P2spTask** out, int32_t type, const char* path, uint32_t path_length, const char* name,
                         uint32_t name_length, const char* url, uint32_t url_length, const char* referer,
                         uint32_t referer_length, const char* cookie, uint32_t cookie_length, const uint8_t* cid,
                         uint64_t file_size, const uint8_t* gcid);
// 4220 unless idle; start time, dispatcher started (one pass at once); state 1.
int32_t p2sp_task_start(P2spTask* task);
// 4210 when stopped already; dispatcher timers cancelled; state 5.
int32_t p2sp_task_stop(P2spTask* task);
// Idle or stopped tasks: connect manager released, dispatcher cleared, data manager stopped;
// 4120 (the answer follows once the data manager has closed).
int32_t p2sp_task_delete(P2spTask* task);
// The task manager's 1000 ms refresh of a running task: state from the data manager's status,
// figures, the no-sources failure (130) with its detail word.
int32_t p2sp_task_refresh(P2spTask* task);
// qv_get_task_file_name: 4110 idle, 4202 no name yet, 4215 with the needed length written back.
int32_t p2sp_task_get_file_name(P2spTask* task, char* buffer, uint32_t* length);
// qv_get_task_cid: 4110 idle, 4205 not known.
int32_t p2sp_task_get_cid(P2spTask* task, uint8_t* cid);
// Origin-only mode for a new URL task (creation type 0).
int32_t p2sp_task_set_origin_only(P2spTask* task, uint32_t on);
void p2sp_task_set_origin_checked(P2spTask* task);
int32_t p2sp_task_guess_file_name(P2spTask* task, char* buffer, uint32_t length);
int32_t p2sp_task_keep_only_resource(P2spTask* task, Resource* resource);
// The origin itself was redirected: the data manager takes the new URLs and a new origin
// resource is made and recorded.
int32_t p2sp_task_move_origin(DownloadTask* task, const char* url, uint32_t url_length, const char* referer,
                              uint32_t referer_length);
