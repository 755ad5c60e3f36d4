// What the report commands share (report_commands.cpp and its BT and eMule files): the packet
// writer, the identity every report carries, the figures computed alike for every kind, and the
// one path that frames, enciphers and queues a report. Engine thread only.
#pragma once

#include "base/containers/field_cursor.h"
#include "engine/data_manager.h"
#include "engine/net/connect_manager.h"
#include "engine/net/report/report_commands.h"

#include <cstddef>
#include <cstdint>

struct DownloadTask;

inline constexpr uint32_t REPORT_PEER_ID_BYTES = 16;
inline constexpr uint32_t REPORT_ID_BYTES = 20;       // cid, gcid, info hash
inline constexpr uint32_t REPORT_ED2K_HASH_BYTES = 16;
inline constexpr uint32_t REPORT_VERSION_MAX = 31;
inline constexpr uint32_t REPORT_ID_TEXT_MAX = 15;
inline constexpr uint32_t REPORT_EMULE_ID_TEXT_MAX = 16;
inline constexpr uint32_t REPORT_URL_MAX = 511;
inline constexpr uint32_t REPORT_USAGE_REFERER_MAX = 512;
inline constexpr uint32_t REPORT_ADDRESS_TEXT_MAX = 127;
inline constexpr uint32_t REPORT_NAME_MAX = 247;        // a file name for the statistics hub
inline constexpr uint32_t REPORT_USAGE_NAME_MAX = 248;  // for the usage channel
inline constexpr uint32_t REPORT_EMULE_NAME_MAX = 256;
inline constexpr uint32_t REPORT_TORRENT_TEXT_MAX = 255; // a torrent's title, a sub-file's path
inline constexpr uint32_t REPORT_SUFFIX_MAX = 15;
// Answer statistics in the tail: longest, shortest, mean, answers, failures of three hubs.
inline constexpr uint32_t REPORT_ANSWER_STATS = 15;
// Where they begin in a task's query statistics block (after the three send ticks).
inline constexpr uint32_t REPORT_ANSWER_STATS_AT = 3;
// Room for every fixed field and text of any command; block-hash and part-hash lists come on top.
inline constexpr uint32_t REPORT_FIELDS_ROOM = 6144;

// The packet's field writer: the shared one, with the reports' strings.
struct ReportWriter : FieldWriter {
    using FieldWriter::FieldWriter;
    // A string: u32 length, then the bytes.
    void str(const void* p, uint32_t n)
    {
        u32(n);
        if (n != 0)
            bytes(p, n);
    }
    void empty() { u32(0); }
    // A text cut to limit bytes (null: empty).
    void text(const char* t, uint32_t limit);
    // A 20-byte id, or an empty string when it is not known (null).
    void id_or_empty(const uint8_t* id) { id != nullptr ? str(id, REPORT_ID_BYTES) : empty(); }
    // Six or eleven words of the event record (null: zeros), from word first.
    void event_words(const ReportEvent* event, uint32_t first, uint32_t count);
};

// What every report says of this client.
struct ReportIdentity {
    uint8_t peer_id[REPORT_PEER_ID_BYTES];
    char version[REPORT_VERSION_MAX + 1];  // terminated
    char id_text[REPORT_EMULE_ID_TEXT_MAX + 1];
    uint32_t report_flag;
    uint32_t local_ip;                      // network order
    uint32_t net_type;
};
void report_identity(ReportIdentity* out);
// The start of every usage report: version text, id text, peer id.
void report_usage_lead(ReportWriter* w, const ReportIdentity* me);
// The local address as dotted text (a string of at most REPORT_ADDRESS_TEXT_MAX bytes).
void report_address_text(ReportWriter* w, uint32_t local_ip);

// Seconds from the task's start to its last refresh (0 when not later).
uint32_t report_duration(const DownloadTask* task);
// bytes / seconds, 0 for 0 seconds (and cut to u32).
uint32_t report_speed(uint64_t bytes, uint32_t seconds);
// 0 running, 1 completed (held or succeeded), 2 failed: by the task's state.
uint32_t report_end_class(const DownloadTask* task);
// The statistics tail: the data manager's 17 counters (null: zeros), the connect manager's 22
// (null: zeros), the 15 answer statistics (server hub, peer hub, tracker: longest, shortest,
// mean, answers, failures), the network type.
void report_statistics_tail(ReportWriter* w, const DataManagerStats* data, const ConnectManagerStats* connect,
                            const uint32_t* answers, uint32_t net_type);
// A data manager's name without its ".kx" ending, cut to limit (out: limit + 1 bytes); its
// length, 0 when there is none.
uint32_t report_file_name(DataManager* dm, char* out, uint32_t limit);

// What one command is.
struct ReportKind {
    const char* name;     // traces
    uint16_t command;
    int32_t channel;      // REPORT_CHANNEL_*
    bool with_owner;      // queued with the task as owner (the usage events are not)
};

// The fields of one report, written by the caller's function into the writer.
using ReportFields = void (*)(ReportWriter* w, const void* figures);

// Builds and queues a report: the header for the kind's channel, the fields (extra_room bytes
// beyond REPORT_FIELDS_ROOM for lists), the cipher on hub channels, the POST header; 0 when the
// channel has no host (nothing built), else 0 or the error (traced with the task's id).
[[nodiscard]] int32_t report_send(const ReportKind* kind, DownloadTask* task, uint32_t extra_room,
                                  ReportFields fields, const void* figures);
// Traces a report that was not built for a missing id or a wrong kind, and passes the code on.
[[nodiscard]] int32_t report_refused(const ReportKind* kind, const DownloadTask* task, int32_t code);
// Whether the kind's channel sends (nothing need be gathered otherwise).
bool report_channel_on(const ReportKind* kind);
