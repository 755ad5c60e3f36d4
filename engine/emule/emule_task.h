// The eMule task: the download of the file an ed2k link names. Its sources are the link's web
// source ("s=") and what the maker's hubs know of the file: the eMule hub maps the ed2k hash to
// the content ids (cid, gcid) and the part hashes, and the server hub, peer hub, tracker and
// partner CDN are then asked by those ids as for a P2SP task (servers and peers arrive through
// the resource sink). The link's ed2k sources are parsed and dropped: this engine speaks no ed2k
// protocol. The data are kept and MD4-checked by an EmuleDataManager. The task manager reaches
// the task through the eMule kind's table, registered at the module's start. Engine thread only.
//
// Settings: emule.enable_bt_download (1; read at the module's start; 0 refuses every creation
// with EMULE_DISABLED) and emule.enable_p2sp (1; read at every use; 0 asks no hub).
#pragma once

#include "engine/download_task.h"
#include "engine/emule/emule_data_manager.h"

#include <cstdint>

// The hubs an eMule task asks, as indexes of its query states and statistics.
enum : uint32_t {
    EMULE_HUB_EMULE = 0,
    EMULE_HUB_SERVER = 1,
    EMULE_HUB_PEER = 2,
    EMULE_HUB_TRACKER = 3,
    EMULE_HUB_PARTNER_CDN = 4,
    EMULE_HUB_COUNT = 5,
};

// A query's state.
enum : uint32_t {
    EMULE_QUERY_NONE = 0,
    EMULE_QUERY_ASKING = 1,
    EMULE_QUERY_ANSWERED = 2,
    EMULE_QUERY_FAILED = 3,
};

inline constexpr uint32_t EMULE_ACCELERATE_MS = 60000;
inline constexpr uint32_t EMULE_MAX_SHUB_QUERIES = 3;
inline constexpr uint32_t EMULE_LINK_MAX = 2048;

// Answer times of one hub kind (ms), as the usage statistics report them.
struct EmuleQueryStats {
    uint32_t send_tick;
    uint32_t answers;
    uint32_t failures;
    uint32_t shortest;
    uint32_t longest;
    uint32_t mean;
};

struct EmuleTask {
    DownloadTask head;
    EmuleDataManager* dm;
    TaskOwner owner;                        // {task, 0}: the owner of every hub query
    uint32_t state[EMULE_HUB_COUNT];        // EMULE_QUERY_*
    uint32_t tracker_tag;                   // from the tracker's last answer
    uint32_t shub_serial;                   // server-hub queries sent
    uint32_t unknown_to_hub;                // 1 when the eMule hub had no record of the file
    EmuleQueryStats stats[EMULE_HUB_COUNT];
    uint32_t delete_pending;                // the deletion waits for the data file's close
    uint32_t in_list;                       // 1 while in the module's list of started tasks
};

[[nodiscard]] int32_t emule_task_module_init();
int32_t emule_task_module_uninit();

// Sends the eMule hub query (HUB_CMD_EMULE_QUERY) for the task. 0, or the send's error (the
// state is then failed).
[[nodiscard]] int32_t emule_hub_query(EmuleTask* task);
// Reads a deciphered eMule hub answer (the 20-byte header included) and applies it to the task:
// found with a record, not found, or malformed (a short reply or a length field other than 20).
// 0 for the first two, -1 for a malformed answer.
[[nodiscard]] int32_t emule_task_apply_hub_answer(EmuleTask* task, const uint8_t* answer, uint32_t length);
