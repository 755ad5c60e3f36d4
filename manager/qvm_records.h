// The records that cross the manager's public calls (qvm_api.h), with the task vocabulary they
// use: task states, kinds and flag bits.
//
// Every record is a plain record owned by the caller. The manager clears a record the call fills
// (its full size) before the call goes to the manager thread, so a failed call leaves it all
// zero, and keeps no pointer to it after the call. Texts are byte strings in the local code page
// (GBK) unless a field says otherwise; lengths count bytes without the terminator.
//
// Records without pointers keep the layout of the system's 32-bit form (their sizes are pinned
// below); records with pointers grow on 64-bit and are never written to a file as they lie in
// memory.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Task vocabulary ---------------------------------------------------------------------------

// A task's state as the manager reports it.
enum : uint32_t {
    QVM_TASK_WAITING = 0,    // queued to run
    QVM_TASK_RUNNING = 1,
    QVM_TASK_PAUSED = 2,
    QVM_TASK_SUCCEEDED = 3,
    QVM_TASK_FAILED = 4,
    QVM_TASK_DELETED = 5,    // a record marked deleted; reported in place of the stored state
};

// What a task downloads.
enum : uint32_t {
    QVM_KIND_URL = 0,        // http, https, ftp or a korvane:// link
    QVM_KIND_BT = 1,         // a torrent seed file
    QVM_KIND_CID = 2,        // a content id
    QVM_KIND_CID_GCID = 3,   // a content id with its size and second id
    QVM_KIND_ED2K = 4,       // an ed2k link
};

// Bits of a task's flags word (kept in the task record, reported through QvmTaskInfo).
enum : uint32_t {
    QVM_FLAG_KIND_MASK = 0x000F,       // the task's kind
    QVM_FLAG_STATE_MASK = 0x00F0,      // the stored state 0-4, shifted by QVM_FLAG_STATE_SHIFT
    QVM_FLAG_DELETED = 0x0100,
    QVM_FLAG_NAME_FINAL = 0x0200,      // the file name was given by the creator or confirmed by the engine
    QVM_FLAG_PLAY = 0x0400,            // play while downloading (bit 0 of the creator flags)
    QVM_FLAG_CID_KNOWN = 0x0800,
    QVM_FLAG_HAS_REFERER = 0x1000,     // the record holds a referer part
    QVM_FLAG_HAS_USER_DATA = 0x2000,   // the record holds user data
    QVM_FLAG_PARTS_IN_MEMORY = 0x4000, // the record's variable parts are held in memory
    QVM_FLAG_NAME_CONFIRMED = 0x8000,  // the engine has confirmed the file name
};
constexpr uint32_t QVM_FLAG_STATE_SHIFT = 4;

// Bit 0 of QvmCreateTaskParam::creator_flags.
constexpr uint32_t QVM_CREATE_PLAY = 0x1;

// Task ids above this one belong to the play-while-downloading list, the others to the task list.
constexpr uint32_t QVM_PLAY_TASK_ID_BASE = 0x80000000;

// ---- Limits of the creation request and of the result texts -----------------------------------

constexpr uint32_t QVM_FOLDER_MAX = 255;       // save folder, bytes
constexpr uint32_t QVM_FILE_NAME_MAX = 247;    // file name, bytes
constexpr uint32_t QVM_URL_MAX = 511;          // URL, ed2k link and referer, bytes
constexpr uint32_t QVM_SEED_PATH_MAX = 503;    // torrent seed path, bytes
constexpr uint32_t QVM_TEXT_FIELD = 256;       // the text fields of QvmTaskInfo, terminator included
constexpr uint32_t QVM_CID_HEX = 40;           // a 20-byte id as hex digits

// ---- Records -----------------------------------------------------------------------------------

// The request of qvm_create_task: filled by the caller, read by the manager, which copies what
// it keeps.
struct QvmCreateTaskParam {
    uint32_t kind;                    // QVM_KIND_*
    const char* save_folder;          // optional: null means system.download_path; else it must exist
    uint32_t save_folder_length;      // 1..QVM_FOLDER_MAX
    const char* file_name;            // optional for URL and BT (taken from the link or the seed)
    uint32_t file_name_length;        // 1..QVM_FILE_NAME_MAX
    const char* url;                  // URL and ed2k kinds: the URL or the ed2k link
    uint32_t url_length;              // 1..QVM_URL_MAX
    const char* referer;              // optional (URL and ed2k kinds); handed to the engine with the URL
    uint32_t referer_length;          // 1..QVM_URL_MAX
    const char* seed_path;            // BT kind: the torrent seed file
    uint32_t seed_path_length;        // 1..QVM_SEED_PATH_MAX
    const uint32_t* selected_files;   // BT kind: sub-file indices; null: every file that is not padding
    uint32_t selected_count;          // must not be 0 when selected_files is given
    const char* cid;                  // content-id kinds: 40 hex digits of the 20-byte id
    uint64_t file_size;               // content-id kinds: bytes; the cid+gcid kind needs it non-zero
    const char* gcid;                 // cid+gcid kind: 40 hex digits; the task's lookup key
    uint32_t creator_flags;           // QVM_CREATE_PLAY; kept with the task and reported back
    uint32_t start_paused;            // non-zero: created paused, without opening the data connection
    const void* user_data;            // optional bytes kept with the task; "Cookie:..." also goes to the engine
    uint32_t user_data_length;
    uint32_t spare;                   // not read
};

// One task as qvm_get_task_info and the task-state callback describe it.
struct QvmTaskInfo {
    uint32_t task_id;
    uint32_t state;                    // QVM_TASK_*
    uint32_t kind;                     // QVM_KIND_*
    char file_name[QVM_TEXT_FIELD];    // terminated; empty while the name is not final
    char save_folder[QVM_TEXT_FIELD];  // terminated
    uint32_t spare;                    // 0
    uint64_t file_size;                // bytes; 0 while unknown
    uint64_t downloaded;               // bytes, as last saved with the task
    uint32_t start_time;               // seconds since 1970 of the first start in the engine; 0 before
    uint32_t end_time;                 // seconds since 1970 when it last left the engine
    uint32_t failure_code;             // the engine's code when the task failed
    uint32_t sub_file_count;           // BT kind: files in the torrent; 0 otherwise
    uint32_t deleted;                  // 1 when marked deleted
    uint32_t play;                     // 1 when play while downloading was asked for
    uint32_t spare2[2];                // 0 for tasks of the task list
};
static_assert(sizeof(QvmTaskInfo) == 576, "task info: the system's layout");
static_assert(offsetof(QvmTaskInfo, file_size) == 528 && offsetof(QvmTaskInfo, start_time) == 544 &&
                  offsetof(QvmTaskInfo, spare2) == 568,
              "task info fields at their places");

// The live figures of a running task (the first part of a running-table slot).
struct QvmRunningInfo {
    uint32_t kind;          // QVM_KIND_*
    uint32_t state;         // 1 running, 3 succeeded, 4 failed (as last seen)
    uint64_t file_size;     // bytes
    uint64_t downloaded;    // received bytes as the engine reports them
    uint32_t speed;         // total download speed, bytes per second
    uint32_t connections;   // the engine's pipe count for the task
    uint32_t resources_a;   // first plus third of the engine's four resource counts
    uint32_t resources_b;   // second plus fourth
};
static_assert(sizeof(QvmRunningInfo) == 40, "running info: ten words");

// One sub-file of a BT task.
struct QvmBtFileInfo {
    uint32_t file_index;    // index of the sub-file in the torrent
    uint32_t valid;         // 1 when filled
    uint32_t state;         // 0 waiting, 1 downloading, 2 finished, 3 failed
    uint32_t spare;         // 0
    uint64_t file_size;     // bytes
    uint64_t downloaded;    // bytes
    uint32_t failure_code;  // when the state is 3
};
static_assert(offsetof(QvmBtFileInfo, failure_code) == 32, "BT file info fields at their places");

// An extra HTTP source for a task (qvm_add_task_resource).
struct QvmTaskResource {
    uint32_t file_index;      // BT kind: the sub-file the source serves; other kinds: replaced by -1
    uint32_t spare;
    const char* url;          // at least 7 bytes long
    uint32_t url_length;
    const char* referer;      // optional
    uint32_t referer_length;
    const char* cookie;       // optional; "Cookie:" is put in front when it does not begin with it
    uint32_t cookie_length;
};

// What qvm_find_task looks for.
struct QvmTaskLookup {
    uint32_t kind;            // QVM_KIND_*: URL and ed2k by URL, the others by content id
    const char* url;
    uint32_t url_length;
    const char* cid;          // 40 hex digits
};

// The records of the HTTP service and of the seed summaries; their services define them.
struct QvmHttpRequest;
struct QvmHttpHeaderInfo;
struct TorrentSeedInfo;
struct Ed2kLinkInfo;

// ---- Callbacks into the user interface (run on the manager thread) ----------------------------

// A task changed state; the record is valid during the call.
using QvmTaskCallback = void (*)(uint32_t task_id, const QvmTaskInfo* info);
// The data connection changed: access point id, status (0 connected, else an error), net type.
using QvmNetworkCallback = void (*)(int32_t iap_id, int32_t status, uint32_t net_type);
