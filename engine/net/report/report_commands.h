// Report commands: the statistics reports a task sends when it ends, fails or is stopped.
//
// Each command gathers the figures of one task (its head, data manager, connect manager and, for
// BT tasks, the torrent), writes them field by field into one packet behind the reporter's POST
// header (reporter.h) and queues it on its channel:
//   hub channels (server hub, statistics hub, BT hub, eMule hub): the long header (version 54,
//     reserved fields 0, the command as u16), enciphered (hub_packet.h);
//   the usage channel: the report header (version 1, the command as u32), in the clear.
// Every packet takes its sequence number from the reporter's one counter. Integers are
// little-endian; a string is a u32 length and its bytes; texts are cut to their field's limit.
//
// Reports are fire-and-forget: a command answers 0 when its report was queued, when its channel
// has no host (nothing is built: the default, see reporter.h), or when a rule says the report is
// not built (too small a file, too short a run); otherwise the error that kept it from being
// built or queued (REPORTER_NO_CID and the other REPORTER_NO_* codes for a mandatory id that is
// missing, REPORTER_WRONG_TASK_KIND for a task of the wrong kind, the pool's, the cipher's or
// the reporter's). Nothing is queued on an error, and the failure is traced with the task. A
// task ignores the answer: a report never changes or delays a download.
//
// Engine thread only.
#pragma once

#include <cstdint>

struct DownloadTask;

// Commands, with the channel each goes to.
enum : uint16_t {
    REPORT_CMD_SHUB_INSERT = 2005,        // server hub: a finished file it did not know
    REPORT_CMD_STAT_P2SP_DONE = 3009,     // statistics hub
    REPORT_CMD_STAT_P2SP_FAILED = 3011,   // statistics hub
    REPORT_CMD_BTHUB_SUB_FILE = 4003,     // BT hub: a finished sub-file it did not know
    REPORT_CMD_STAT_BT_SUB_FILE = 4007,   // statistics hub
    REPORT_CMD_STAT_BT_TASK = 4011,       // statistics hub
    REPORT_CMD_EMULEHUB_FILE = 5003,      // eMule hub: a finished file it did not know
    REPORT_CMD_STAT_EMULE_DONE = 5005,    // statistics hub
    REPORT_CMD_USAGE_P2SP_DONE = 2101,    // usage channel from here on
    REPORT_CMD_USAGE_BT_TASK_DONE = 2103,
    REPORT_CMD_USAGE_BT_SUB_DONE = 2105,
    REPORT_CMD_USAGE_P2SP_FAILED = 2107,
    REPORT_CMD_USAGE_BT_SUB_FAILED = 2109,
    REPORT_CMD_USAGE_P2SP_EVENT = 5101,
    REPORT_CMD_USAGE_BT_TASK_EVENT = 5103,
    REPORT_CMD_USAGE_BT_SUB_EVENT = 5105,
    REPORT_CMD_USAGE_EMULE_EVENT = 5107,
};

// The event record an event report carries: six words, then eleven. Every caller in this
// engine passes zeros (null stands for a record of zeros).
inline constexpr uint32_t REPORT_EVENT_FIRST_WORDS = 6;
inline constexpr uint32_t REPORT_EVENT_WORDS = 17;
struct ReportEvent {
    uint32_t words[REPORT_EVENT_WORDS];
};

// eMule event codes (REPORT_CMD_USAGE_EMULE_EVENT).
enum : uint32_t {
    REPORT_EMULE_STOPPED = 1,   // stopped while running
    REPORT_EMULE_FINISHED = 3,
    REPORT_EMULE_FAILED = 4,
};

// Sizes below which a hub is not told of a file, and runs below which no event report goes.
inline constexpr uint64_t REPORT_HUB_MIN_FILE_SIZE = 10240;
inline constexpr uint32_t REPORT_EVENT_MIN_SECONDS = 10;

// ---- P2SP tasks -----------------------------------------------------------------------------------
// A task that ended successfully: statistics hub, server hub (not built below
// REPORT_HUB_MIN_FILE_SIZE or for a file whose suffix is not a known extension), usage channel.
[[nodiscard]] int32_t reporter_send_stat_p2sp_done(DownloadTask* task);
[[nodiscard]] int32_t reporter_send_shub_res_report(DownloadTask* task);
[[nodiscard]] int32_t reporter_send_emb_p2sp_done(DownloadTask* task);
// A task that failed: statistics hub, usage channel.
[[nodiscard]] int32_t reporter_send_stat_p2sp_failed(DownloadTask* task);
[[nodiscard]] int32_t reporter_send_emb_p2sp_failed(DownloadTask* task);
// A task stopped (its event; not built for a run below REPORT_EVENT_MIN_SECONDS).
[[nodiscard]] int32_t reporter_send_emb_p2sp_event(DownloadTask* task, const ReportEvent* event);

// ---- BT tasks -----------------------------------------------------------------------------------------
// A sub-file that finished: BT hub (only when it did not know the sub-file; not built below
// REPORT_HUB_MIN_FILE_SIZE), statistics hub, usage channel.
[[nodiscard]] int32_t reporter_send_bthub_subfile_report(DownloadTask* task, uint32_t index);
[[nodiscard]] int32_t reporter_send_stat_bt_subfile_done(DownloadTask* task, uint32_t index);
[[nodiscard]] int32_t reporter_send_emb_bt_subfile_done(DownloadTask* task, uint32_t index);
// A sub-file that failed: usage channel.
[[nodiscard]] int32_t reporter_send_emb_bt_subfile_failed(DownloadTask* task, uint32_t index);
// A sub-file that ends or is stopped (its event, with the caller's flag word).
[[nodiscard]] int32_t reporter_send_emb_bt_subfile_event(DownloadTask* task, uint32_t index, uint32_t flag,
                                                         const ReportEvent* event);
// Every sub-file has ended: statistics hub, usage channel.
[[nodiscard]] int32_t reporter_send_stat_bt_task_done(DownloadTask* task);
[[nodiscard]] int32_t reporter_send_emb_bt_task_done(DownloadTask* task);
// A task stopped (its event; not built for a run below REPORT_EVENT_MIN_SECONDS).
[[nodiscard]] int32_t reporter_send_emb_bt_task_event(DownloadTask* task);

// ---- eMule tasks -------------------------------------------------------------------------------------
// A task whose file is complete: eMule hub (only when it did not know the file), statistics hub.
[[nodiscard]] int32_t reporter_send_emulehub_file_report(DownloadTask* task);
[[nodiscard]] int32_t reporter_send_stat_emule_done(DownloadTask* task);
// An event of the task (REPORT_EMULE_*): usage channel.
[[nodiscard]] int32_t reporter_send_emb_emule_event(DownloadTask* task, const ReportEvent* event, uint32_t code);
