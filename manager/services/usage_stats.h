// Usage records: a few events of the program's life (first run, manager start and stop, the
// music player shown and left) kept as packets in a small local file, and the periodic online
// report, both sent to the usage-statistics service on the engine reporter's usage channel.
//
// The usage file "uac" in the system folder:
//   offset 0, u64: the read offset, where the next record to send begins (8 when none waits);
//   offset 8: event records (StatsEventPacket, command STATS_CMD_EVENT), one after another.
// StatsEventPacket, little-endian (V = length of the version text, X = extra bytes):
//   u32 1, u32 sequence, u32 length of the rest (total - 12), u32 9101, u32 V, the version text,
//   u32 16, the peer id (16 bytes, zero as stored; the current one is put in when it is sent),
//   u32 time (seconds since 1970 UTC), u32 event, u32 kind, u32 X, the extra bytes: 56 + V + X.
// The online report (STATS_CMD_ONLINE, never stored): u32 1, u32 sequence, u32 total - 12,
//   u32 9103, u32 V, the version text, u32 16, the peer id, u32 time, the local IPv4 address
//   (network order), u32 the net type (0 when not connected), u64 0, u64 0: 68 + V bytes.
// Both take their sequence from one counter that starts at 0xA0000000.
//
// Recording appends one record (the UI thread: the manager's start and stop calls, the music
// player); a file of STATS_FILE_LIMIT bytes or more takes no more (STATS_FILE_FULL), so it can
// pass the limit by one record at most. Sending runs on the engine thread, driven by the
// reporter (engine/net/report/reporter.h): its online tick calls stats_send_online_report and
// stats_send_next_record (base/net/netconn.h), which the manager's connection services route to
// stats_queue_online_report and stats_queue_next_record here; the acknowledgement of a record
// calls stats_on_record_sent, routed to stats_advance_record, which moves the read offset past
// the record and queues the next one. The offset moves only on an acknowledgement: a record whose
// report was lost, or whose program was killed before the answer, is sent again (at least once,
// never skipped). When every record has been sent, or one cannot be read, the file is cut back
// to its 8-byte head (in place: a kill at any point leaves a file that reads as one of the two).
//
// Threads: every operation on the file (and on the version, folder and counter) takes one lock;
// each call opens, uses and closes the file within itself.
#pragma once

#include "base/loop/device_status.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t STATS_FILE_LIMIT = 102400;
inline constexpr uint32_t STATS_HEAD_SIZE = 8;         // the read offset
inline constexpr uint32_t STATS_RECORD_MAX = 1024;     // a record that is read for sending
inline constexpr uint32_t STATS_FOLDER_MAX = 236;
inline constexpr uint32_t STATS_VERSION_MAX = 31;
inline constexpr uint32_t STATS_PEER_ID_SIZE = 16;
inline constexpr uint32_t STATS_SEQUENCE_FIRST = 0xA0000000u;
inline constexpr uint32_t STATS_EVENT_FIXED = 56;      // an event packet without version and extra
inline constexpr uint32_t STATS_ONLINE_FIXED = 68;     // an online report without version
inline constexpr char STATS_FILE_NAME[] = "uac";
inline constexpr char STATS_DEFAULT_VERSION[] = "0.0.0";

inline constexpr uint32_t STATS_CMD_EVENT = 9101;
inline constexpr uint32_t STATS_CMD_ONLINE = 9103;

// Kinds and events recorded.
enum : uint32_t {
    STATS_KIND_MANAGER = 0,
    STATS_KIND_PLAYER = 1,
    STATS_MANAGER_FIRST_RUN = 1,  // the manager started and the usage file did not exist
    STATS_MANAGER_START = 2,
    STATS_MANAGER_STOP = 3,
    STATS_PLAYER_SHOWN = 1,       // the player page shown for the first time since the start
    STATS_PLAYER_EXIT = 2,        // the player's exit menu command
};

// The usage file holds STATS_FILE_LIMIT bytes or more: the event is not recorded.
inline constexpr int32_t STATS_FILE_FULL = END_OF_FILE;

// The client's version text, at most STATS_VERSION_MAX bytes ("0.0.0" until set).
void stats_set_version(const char* text, size_t length);
// The manager's start (before its thread starts): keeps the folder (-1 above STATS_FOLDER_MAX
// bytes or without one), records the first run when the usage file does not exist, then the
// start. 0, or the first recording's error (the manager starts anyway).
[[nodiscard]] int32_t stats_init(const char* folder, size_t length);
// The manager's stop: records it. 0 or the recording's error.
[[nodiscard]] int32_t stats_uninit();
// Appends one event record (extra: X bytes, or null): 0, STATS_FILE_FULL, -1 before
// stats_init, INVALID_ARGUMENT for extra bytes that would make a record over STATS_RECORD_MAX,
// or the file layer's error.
[[nodiscard]] int32_t stats_record_event(uint32_t kind, uint32_t event, const void* extra, uint32_t extra_length);
// The usage file's path, terminated: -1 for a null buffer, one too small, or before stats_init.
[[nodiscard]] int32_t stats_get_file_path(char* buffer, size_t size);

// One record for sending, read from the open file at offset (out: STATS_RECORD_MAX bytes). With
// nothing left (offset at the end): 0 and *length, *command, *sequence 0. -1 for an offset past
// the end or fewer than 13 bytes after it, -2 for a record longer than what is left, longer than
// STATS_RECORD_MAX or shorter than its fields, or the file layer's error. An event record gets
// the peer id put in.
[[nodiscard]] int32_t stats_read_record(const uint8_t* peer_id, size_t peer_id_length, int32_t file,
                                        uint64_t file_size, uint64_t offset, uint8_t* out, uint32_t* length,
                                        uint32_t* command, uint32_t* sequence);

// ---- Engine thread: what the reporter's calls reach ------------------------------------------
// stats_send_online_report: an online report queued on the usage channel. 0, also when the
// channel refuses it; the peer id's or the memory's error.
[[nodiscard]] int32_t stats_queue_online_report();
// stats_send_next_record: the record at the read offset queued as a usage record; with none
// waiting, the file is cut back to its head unless it is there already. 0 or the error.
[[nodiscard]] int32_t stats_queue_next_record();
// stats_on_record_sent: the read offset moves past the record at it (the one acknowledged; the
// file is cut back when it was the last), then the next is queued. 0 or the error (nothing moves).
[[nodiscard]] int32_t stats_advance_record();
