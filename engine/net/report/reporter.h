// The reporter: the channels that carry the engine's statistics reports to the statistics
// servers, and the periodic online report.
//
// Five channels, one per destination, each with its host and port from the settings (kept in
// the socket layer's reporter host table, indexed by channel number):
//   REPORT_CHANNEL_SHUB (server hub), _STAT_HUB (statistics hub), _BT_HUB, _EMULE_HUB:
//     "reporter_setting.shub_addr", "stat_hub_addr", "bt_hub_addr", "emule_hub_addr" with their
//     "_port" (3076); packets carry the hubs' long header and are enciphered (hub_packet.h);
//   REPORT_CHANNEL_EMB (usage statistics): "reporter_setting.emb_hub_report_host" and
//     "emb_hub_report_port" (83); packets carry the report header below and go in the clear.
// Hosts default to empty, and a channel without a host sends nothing: its reports are refused
// (REPORTER_CHANNEL_OFF) and the report commands do not even build them. Statistics go only where
// the user set a host. A host of more than 63 bytes or with a control byte fails the init.
//
// A report is a ready request (POST header and packet, reporter_post_header) queued with
// reporter_enqueue. Each channel sends its queue in order, one report at a time, each on a
// connection of its own (the request says "Connection: Close"), and reads the acknowledgement
// (at most 1024 bytes, HTTP header included) before it sends the next. A report whose
// connection, send or receive fails, or whose acknowledgement is over 1024 bytes, goes to the
// end of the queue and the channel waits 5000 ms; after "reporter_setting.cmd_retry_times"
// sends (2) it is dropped. An acknowledgement that cannot be read, or that names a command the
// channel does not know, drops its report at once. Reports are fire-and-forget: nobody hears
// whether one arrived, except the usage records: after a usage record (REPORT_CMD_USAGE_RECORD) has been
// acknowledged the channel calls stats_on_record_sent (base/net/netconn.h), which queues the
// next one.
//
// The online report timer ticks 2000 ms after the init and then on its own: while the peer id
// can be had and the network is connected, each tick calls stats_send_online_report and
// stats_send_next_record and comes again after "reporter_setting._online_peer_report_interval"
// seconds (600); otherwise after 2000 ms. A tick calls neither while the usage channel has no
// host, nor one whose report (REPORT_CMD_ONLINE, REPORT_CMD_USAGE_RECORD) is still on the
// channel: one usage record at a time is on its way, so that each acknowledgement is the record
// at the file's read offset. A channel holds at most REPORTER_QUEUE_MAX waiting reports; more
// are refused (REPORTER_QUEUE_FULL). An acknowledgement of command 4102 sets that interval
// (60 s to one day; other values are ignored) and restarts the timer with a tick 2000 ms later.
//
// Life cycle: reporter_init in the engine's start (after the HTTP pipe), reporter_uninit in its
// stop (no callback follows; a report in flight is dropped), reporter_forget_sockets once the
// engine thread has ended, which lets go of what operations still held. The sequence counter
// lives for the whole process.
//
// Engine thread only.
#pragma once

#include "engine/net/hub/req_channel.h"
#include "engine/net/report/reporter_status.h"

#include <cstddef>
#include <cstdint>

// Channel numbers.
enum : int32_t {
    REPORT_CHANNEL_SHUB = 1,
    REPORT_CHANNEL_STAT_HUB = 2,
    REPORT_CHANNEL_BT_HUB = 3,
    REPORT_CHANNEL_EMULE_HUB = 4,
    REPORT_CHANNEL_EMB = 5,  // usage statistics
};

// Channel states: those of the request channel that carries the reports.
enum : uint32_t {
    REPORT_CHANNEL_IDLE = REQ_CHANNEL_IDLE,              // nothing in progress, no socket
    REPORT_CHANNEL_CONNECTING = REQ_CHANNEL_CONNECTING,
    REPORT_CHANNEL_SENDING = REQ_CHANNEL_SENDING,
    REPORT_CHANNEL_RECEIVING = REQ_CHANNEL_RECEIVING,
    REPORT_CHANNEL_RETRY_WAIT = REQ_CHANNEL_RETRY_WAIT,  // a report failed; the retry timer runs
    REPORT_CHANNEL_STOPPED = REQ_CHANNEL_STOPPED,        // the module is not running
};

// The report header of the usage-statistics channel: version (always 1), sequence, body length
// (bytes after offset 12), command (u32); the command's fields follow at offset 16.
inline constexpr uint32_t REPORT_HEADER_SIZE = 16;
inline constexpr uint32_t REPORT_VERSION = 1;

inline constexpr uint32_t REPORTER_BUFFER_SIZE = 1024;   // receive buffer: the largest acknowledgement
inline constexpr uint32_t REPORTER_RETRY_DELAY_MS = REQ_CHANNEL_RETRY_DELAY_MS;
inline constexpr uint32_t REPORTER_FIRST_TICK_MS = 2000;  // online report: first tick, and the wait while
                                                          // no peer id or no connection
inline constexpr uint32_t REPORTER_QUEUE_MAX = 64;        // reports waiting on one channel
inline constexpr uint32_t REPORTER_INTERVAL_MIN = 60;     // seconds an acknowledgement may set
inline constexpr uint32_t REPORTER_INTERVAL_MAX = 86400;

// Commands the usage-statistics channel carries for the download manager.
inline constexpr uint16_t REPORT_CMD_USAGE_RECORD = 9101;
inline constexpr uint16_t REPORT_CMD_ONLINE = 9103;

// ---- Module ------------------------------------------------------------------------------------
// Reads the settings into the host table, sets up the channels and starts the online report
// timer: 0 or the first error (a setting, REPORTER_BAD_HOST, INVALID_ARGUMENT for a
// port outside 1..65535 or a negative retry count, the timer); nothing stays made.
[[nodiscard]] int32_t reporter_init();
// Closes REPORT_CHANNEL_EMB, stops the online report timer, then closes the BT hub's, the eMule
// hub's, the statistics hub's and the server hub's channels: queued reports dropped, operations
// in flight cancelled (their callbacks find a stopped channel). 0.
int32_t reporter_uninit();
// After the engine thread has ended: forgets the channels' sockets (the socket thread closed
// them) and frees what their operations held.
void reporter_forget_sockets();

// ---- Reports -----------------------------------------------------------------------------------
// Queues a ready report: bytes (a block of the engine pool: POST header and packet, length
// bytes) for the channel, with the packet's command and sequence and the task it is about
// (owner, or null). The channel owns the block from the call on, also when the call fails: it
// is then freed, and the caller must not touch it again. 0, REPORTER_BAD_CHANNEL,
// REPORTER_NOT_RUNNING, INVALID_ARGUMENT for no bytes, REPORTER_CHANNEL_OFF without a host,
// REPORTER_QUEUE_FULL, or an allocation error.
[[nodiscard]] int32_t reporter_enqueue(int32_t channel, uint16_t command, uint8_t* bytes, uint32_t length,
                                       void* owner, uint32_t sequence);
// Whether the channel sends: the module runs and its destination has a host.
bool reporter_channel_on(int32_t channel);
// The usage-statistics channel (REPORT_CHANNEL_EMB), for the download manager's usage records
// and online report. A channel number, not a status.
int32_t reporter_get_emb_channel();
// Formats the report POST header of the channel for content_length bytes into out (*size bytes
// of room; the formatted length comes back in *size, without a terminator):
//   "POST http://<host>:<port>/ HTTP/1.1", Content-Length, Content-Type
//   application/octet-stream, "Connection: Close"; no Host line, whatever the network.
// 0, REPORTER_BAD_CHANNEL, BUFFER_OVERFLOW when it does not fit (-1 for a null argument).
[[nodiscard]] int32_t reporter_post_header(char* out, uint32_t* size, uint32_t content_length, int32_t channel);
// The reports' sequence number: the current value, and the counter moves on (0 first).
uint32_t reporter_next_sequence();

// What an acknowledgement says (reporter_read_ack).
struct ReporterAck {
    uint32_t command;   // the command it answers
    bool has_interval;  // it carries a new online report interval (acknowledgement 4102)
    uint32_t interval;  // that interval, seconds, as received (bounds are checked where it is used)
};
// Reads an acknowledgement received on the channel (packet: the bytes after the HTTP header,
// deciphered in place on the hub channels) of a report with or without an owner task: 0,
// REPORTER_BAD_CHANNEL, REPORTER_BAD_REPLY (bad padding, too short for its command),
// REPORTER_UNKNOWN_REPLY (out->command tells which), -1 for a null argument. Any thread.
[[nodiscard]] int32_t reporter_read_ack(int32_t channel, uint8_t* packet, uint32_t length, bool owned,
                                        ReporterAck* out);

// ---- For tests ---------------------------------------------------------------------------------
// The channel's state (REPORT_CHANNEL_*; STOPPED for a bad number), its queued reports (the one
// in progress not counted), the connections it opened since the init, and the online report
// interval in force (seconds).
uint32_t reporter_channel_state(int32_t channel);
uint32_t reporter_queued(int32_t channel);
uint32_t reporter_connections(int32_t channel);
uint32_t reporter_report_interval();
