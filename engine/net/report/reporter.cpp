#include "engine/net/report/reporter.h"

#include "base/containers/byte_buffer.h"
#include "base/loop/event_loop.h"
#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "base/text/format.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "engine/engine_settings.h"
#include "engine/net/hub/hub_packet.h"
#include "engine/net/hub/req_channel.h"
#include "engine/net/socket_proxy.h"

#include <cstring>

namespace {

constexpr int32_t kDefaultRetries = 2;
constexpr int32_t kDefaultInterval = 600;  // seconds
constexpr uint32_t kChannelCount = 5;
constexpr uint32_t kPeerIdSize = 16;

struct ReportChannel;

// How the packets of a channel are framed. One entry per form, in kForms.
struct PacketForm {
    const char* name;  // traces
    // The command of a received acknowledgement (packet: the bytes after the HTTP header),
    // deciphered in place first where the form is enciphered (*length then the plain length).
    // 0, or REPORTER_BAD_REPLY for a bad padding or a packet too short to hold its command.
    int32_t (*command_of)(uint8_t* packet, uint32_t* length, uint32_t* command);
};

// A channel: the request channel that sends its reports (queue, connection, resends; its
// requests are the reports, each with the task it is about as owner), then what is its own.
struct ReportChannel {
    ReqChannel link;         // first: the hooks get it back from the request channel
    int32_t number;          // REPORT_CHANNEL_*
    const PacketForm* form;
};

ReportChannel* report_of(ReqChannel* link)
{
    return reinterpret_cast<ReportChannel*>(link);
}

// ---- Packet forms ------------------------------------------------------------------------------

int32_t hub_form_command(uint8_t* packet, uint32_t* length, uint32_t* command)
{
    if (hub_packet_decrypt(packet, length) != 0 || *length < HUB_LONG_HEADER)
        return REPORTER_BAD_REPLY;
    const uint8_t* at = packet + HUB_LONG_COMMAND_AT;
    int32_t room = 2;
    uint16_t word = 0;
    (void)buffer_get_u16(&at, &room, &word);
    *command = word;
    return 0;
}

int32_t report_form_command(uint8_t* packet, uint32_t* length, uint32_t* command)
{
    if (*length < REPORT_HEADER_SIZE)
        return REPORTER_BAD_REPLY;
    const uint8_t* at = packet + REPORT_HEADER_SIZE - 4;
    int32_t room = 4;
    return buffer_get_u32(&at, &room, command) == 0 ? 0 : REPORTER_BAD_REPLY;
}

const PacketForm kHubForm = {
    "hub",
    hub_form_command,     // command_of: deciphered, the long header's u16 at offset 18
};
const PacketForm kReportForm = {
    "report",
    report_form_command,  // command_of: in the clear, the report header's u32 at offset 12
};

// The destinations, by channel number - 1: settings and packet form.
const struct Destination {
    const char* name;  // traces
    const char* host_key;
    const char* port_key;
    int32_t default_port;
    const PacketForm* form;
} kDestinations[kChannelCount] = {
    {"report shub", "reporter_setting.shub_addr", "reporter_setting.shub_port", 3076, &kHubForm},
    {"report stat_hub", "reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port", 3076, &kHubForm},
    {"report bt_hub", "reporter_setting.bt_hub_addr", "reporter_setting.bt_hub_port", 3076, &kHubForm},
    {"report emule_hub", "reporter_setting.emule_hub_addr", "reporter_setting.emule_hub_port", 3076, &kHubForm},
    {"report emb_hub", "reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port", 83, &kReportForm},
};

// ---- Acknowledgements --------------------------------------------------------------------------

enum AckKind : uint8_t {
    ACK_LONG_HEAD,   // the long header and its result byte, read when the report has an owner
    ACK_FIVE_WORDS,  // the four words of the report header and one more
    ACK_INTERVAL,    // six words, the sixth the online report interval (seconds)
};

const struct AckRule {
    uint16_t command;
    AckKind kind;
} kAcks[] = {
    {2006, ACK_LONG_HEAD},  {3010, ACK_LONG_HEAD},  {3012, ACK_LONG_HEAD},  {4004, ACK_LONG_HEAD},
    {4008, ACK_LONG_HEAD},  {4012, ACK_LONG_HEAD},  {5004, ACK_LONG_HEAD},  {5006, ACK_LONG_HEAD},
    {2102, ACK_FIVE_WORDS}, {2104, ACK_FIVE_WORDS}, {2106, ACK_FIVE_WORDS}, {2108, ACK_FIVE_WORDS},
    {2110, ACK_FIVE_WORDS}, {3102, ACK_FIVE_WORDS}, {5102, ACK_FIVE_WORDS}, {5104, ACK_FIVE_WORDS},
    {5106, ACK_FIVE_WORDS}, {5108, ACK_FIVE_WORDS}, {9102, ACK_FIVE_WORDS}, {9104, ACK_FIVE_WORDS},
    {4102, ACK_INTERVAL},
};
constexpr uint32_t kLongHeadBytes = HUB_LONG_HEADER + 1;
constexpr uint32_t kFiveWordsBytes = 5 * 4;
constexpr uint32_t kIntervalBytes = 6 * 4;
constexpr uint32_t kIntervalAt = 5 * 4;

ReportChannel g_channels[kChannelCount];
bool g_running = false;
uint32_t g_retry_times = kDefaultRetries;
uint32_t g_interval = kDefaultInterval;  // seconds
uint32_t g_online_timer = 0;
uint32_t g_sequence = 0;                 // lives for the whole process

ReportChannel* channel_of(int32_t number)
{
    if (number < 1 || number > static_cast<int32_t>(kChannelCount))
        return nullptr;
    return &g_channels[number - 1];
}

int32_t on_online_tick(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);

// A channel sends while the module runs and its destination has a host.
bool channel_on(const ReportChannel* c)
{
    return g_running && c->link.host != nullptr && c->link.host[0] != '\0';
}

// Whether a report of the command is in progress or queued on the channel.
bool holds_command(const ReportChannel* c, uint16_t command)
{
    if (c->link.current != nullptr && c->link.current->command == command)
        return true;
    for (const ReqItem* r = c->link.head; r != nullptr; r = r->next) {
        if (r->command == command)
            return true;
    }
    return false;
}

// ---- Reading the acknowledgement ---------------------------------------------------------------

// A new online report interval from an acknowledgement: within the bounds it takes effect with a
// tick 2000 ms from now; outside them it is ignored (a server must not make the engine report
// every pass, nor overflow the timer).
void set_interval(uint32_t seconds)
{
    if (seconds < REPORTER_INTERVAL_MIN || seconds > REPORTER_INTERVAL_MAX) {
        KV_TRACE(TRACE_HUB, "report interval %u s from an acknowledgement ignored", seconds);
        return;
    }
    g_interval = seconds;
    if (g_online_timer != 0)
        asyn_cancel_timer(g_online_timer);
    g_online_timer = 0;
    int32_t rc = asyn_start_timer(on_online_tick, 1, REPORTER_FIRST_TICK_MS, 0, 0, &g_online_timer);
    if (rc != 0) {
        g_online_timer = 0;
        KV_TRACE(TRACE_HUB, "online report timer not restarted: %d %s", rc, status_name(rc));
    }
}

// Reads the acknowledgement of the report in progress (the bytes after the HTTP header): 0, or
// the reading error. A new interval it carries takes effect here.
int32_t read_ack(ReportChannel* c, uint8_t* packet, uint32_t length)
{
    ReporterAck ack{};
    int32_t rc = reporter_read_ack(c->number, packet, length, c->link.current->owner != nullptr, &ack);
    if (rc == REPORTER_UNKNOWN_REPLY)
        KV_TRACE(TRACE_HUB, "report channel %d: acknowledgement of command %u unknown", c->number, ack.command);
    if (rc == 0 && ack.has_interval)
        set_interval(ack.interval);
    return rc;
}

// The whole acknowledgement of the report in progress is in (the bytes after the HTTP header):
// read it; the report is done either way, and the next one goes. An acknowledgement that cannot
// be read, or names a command the channel does not know, drops its report without a retry.
void answered(ReqChannel* link, uint8_t* packet, uint32_t length)
{
    ReportChannel* c = report_of(link);
    const ReqItem* r = link->current;
    int32_t rc = read_ack(c, packet, length);
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "report channel %d: report %u (command %u) dropped: %d %s", c->number, r->sequence,
                 r->command, rc, status_name(rc));
        return;
    }
    if (r->command == REPORT_CMD_USAGE_RECORD) {
        rc = stats_on_record_sent();
        if (rc != 0)
            KV_TRACE(TRACE_HUB, "usage record %u: the next one not queued: %d %s", r->sequence, rc, status_name(rc));
    }
}

const ReqChannelOps kReportOps = {
    req_channel_read_packet,  // received: a hub packet or the report header, framed alike
    answered,                 // answered: the command's acknowledgement read
    nullptr,                  // wanted: a failed report is sent again whoever it is about
    nullptr,                  // given_up: dropped; nobody hears of it
    REPORTER_BUFFER_SIZE,     // buffer_size
    REPORTER_BUFFER_SIZE,     // limit: the acknowledgement fits the buffer
    1,                        // reserve: the first receive leaves a byte, so that what comes beyond
                              // it decides whether the acknowledgement is too large
    REPORTER_NO_REPLY,        // no_reply
    REPORTER_REPLY_TOO_LARGE, // too_large
    true,                     // cancel_at_stop
};

// ---- The online report -------------------------------------------------------------------------

void arm_online_timer(uint32_t ms)
{
    int32_t rc = asyn_start_timer(on_online_tick, 1, ms, 0, 0, &g_online_timer);
    if (rc != 0) {
        g_online_timer = 0;
        KV_TRACE(TRACE_HUB, "online report timer not armed: %d %s", rc, status_name(rc));
    }
}

int32_t on_online_tick(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    if (status != ASYN_STATUS_TIMEOUT || !g_running)
        return 0;  // cancelled
    g_online_timer = 0;
    uint8_t peer_id[kPeerIdSize];
    if (stats_get_peer_id(peer_id, sizeof peer_id) != 0 || !netconn_is_connected()) {
        arm_online_timer(REPORTER_FIRST_TICK_MS);
        return 0;
    }
    // Without a usage host nothing is built. A report of the last tick still on its way is not
    // joined by another: the queue stays short while the receiver is slow, and a usage record is
    // never twice on the channel (each acknowledgement moves the file's read offset on).
    ReportChannel* emb = channel_of(REPORT_CHANNEL_EMB);
    if (channel_on(emb) && !holds_command(emb, REPORT_CMD_ONLINE)) {
        int32_t rc = stats_send_online_report();
        if (rc != 0)
            KV_TRACE(TRACE_HUB, "online report not sent: %d %s", rc, status_name(rc));
    }
    if (channel_on(emb) && !holds_command(emb, REPORT_CMD_USAGE_RECORD)) {
        int32_t rc = stats_send_next_record();
        if (rc != 0)
            KV_TRACE(TRACE_HUB, "usage record not sent: %d %s", rc, status_name(rc));
    }
    arm_online_timer(g_interval * 1000);
    return 0;
}

// ---- The module --------------------------------------------------------------------------------

// Settings into the host table, the retry count and the interval.
int32_t read_settings()
{
    int32_t retries = kDefaultRetries;
    int32_t interval = kDefaultInterval;
    EngineSettingKey keys[] = {{"reporter_setting.cmd_retry_times", &retries},
                               {"reporter_setting._online_peer_report_interval", &interval}};
    int32_t rc = engine_settings_read(keys);
    if (rc != 0)
        return rc;
    if (retries < 0)
        return INVALID_ARGUMENT;
    if (interval < static_cast<int32_t>(REPORTER_INTERVAL_MIN) || interval > static_cast<int32_t>(REPORTER_INTERVAL_MAX)) {
        KV_TRACE(TRACE_HUB, "report interval setting %d s out of bounds: %d s", interval, kDefaultInterval);
        interval = kDefaultInterval;
    }
    ReporterHost* table = reporter_get_host_table();
    for (uint32_t i = 0; i < kChannelCount; ++i) {
        const Destination& d = kDestinations[i];
        // No host by default: a report goes nowhere the user did not name.
        char host[SETTINGS_TEXT_SIZE] = {};
        if ((rc = settings_get_string(d.host_key, host)) != 0)
            return rc;
        // The host goes into the request line: no control byte, and it must fit the table.
        size_t length = strnlen(host, sizeof host);
        if (length >= REPORTER_HOST_SIZE)
            return REPORTER_BAD_HOST;
        for (size_t k = 0; k < length; ++k) {
            if (static_cast<unsigned char>(host[k]) < 0x20 || host[k] == 0x7F)
                return REPORTER_BAD_HOST;
        }
        int32_t port = d.default_port;
        if ((rc = settings_get_int(d.port_key, &port)) != 0)
            return rc;
        if (port <= 0 || port > 65535)
            return INVALID_ARGUMENT;
        ReporterHost& entry = table[i + 1];
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(entry.host, host, length);
        entry.port = static_cast<uint16_t>(port);
    }
    g_retry_times = static_cast<uint32_t>(retries);
    g_interval = static_cast<uint32_t>(interval);
    return 0;
}

}  // namespace

int32_t reporter_read_ack(int32_t channel, uint8_t* packet, uint32_t length, bool owned, ReporterAck* out)
{
    if (packet == nullptr || out == nullptr)
        return -1;
    *out = ReporterAck{};
    if (channel < 1 || channel > static_cast<int32_t>(kChannelCount))
        return REPORTER_BAD_CHANNEL;
    int32_t rc = kDestinations[channel - 1].form->command_of(packet, &length, &out->command);
    if (rc != 0)
        return rc;
    const AckRule* rule = nullptr;
    for (const AckRule& r : kAcks) {
        if (r.command == out->command)
            rule = &r;
    }
    if (rule == nullptr)
        return REPORTER_UNKNOWN_REPLY;
    switch (rule->kind) {
    case ACK_LONG_HEAD:
        return !owned || length >= kLongHeadBytes ? 0 : REPORTER_BAD_REPLY;
    case ACK_FIVE_WORDS:
        return length >= kFiveWordsBytes ? 0 : REPORTER_BAD_REPLY;
    case ACK_INTERVAL:
    default: {
        if (length < kIntervalBytes)
            return REPORTER_BAD_REPLY;
        const uint8_t* at = packet + kIntervalAt;
        int32_t room = 4;
        (void)buffer_get_u32(&at, &room, &out->interval);
        out->has_interval = true;
        return 0;
    }
    }
}

int32_t reporter_init()
{
    if (g_running)
        return 0;
    int32_t rc = read_settings();
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "reporter settings: %d %s", rc, status_name(rc));
        return rc;
    }
    const ReporterHost* table = reporter_get_host_table();
    for (uint32_t i = 0; i < kChannelCount; ++i) {
        ReportChannel* c = &g_channels[i];
        const ReporterHost& h = table[i + 1];
        req_channel_setup(&c->link, &kReportOps, kDestinations[i].name, h.host, h.port, g_retry_times);
        c->number = static_cast<int32_t>(i + 1);
        c->form = kDestinations[i].form;
    }
    rc = asyn_start_timer(on_online_tick, 1, REPORTER_FIRST_TICK_MS, 0, 0, &g_online_timer);
    if (rc != 0) {
        g_online_timer = 0;
        return rc;
    }
    for (ReportChannel& c : g_channels)
        c.link.state = REQ_CHANNEL_IDLE;
    g_running = true;
    return 0;
}

int32_t reporter_uninit()
{
    if (!g_running)
        return 0;
    g_running = false;
    req_channel_stop(&channel_of(REPORT_CHANNEL_EMB)->link);
    if (g_online_timer != 0)
        asyn_cancel_timer(g_online_timer);
    g_online_timer = 0;
    for (int32_t number : {REPORT_CHANNEL_BT_HUB, REPORT_CHANNEL_EMULE_HUB, REPORT_CHANNEL_STAT_HUB,
                           REPORT_CHANNEL_SHUB})
        req_channel_stop(&channel_of(number)->link);
    return 0;
}

void reporter_forget_sockets()
{
    for (ReportChannel& c : g_channels)
        req_channel_forget(&c.link);
}

int32_t reporter_enqueue(int32_t channel, uint16_t command, uint8_t* bytes, uint32_t length, void* owner,
                         uint32_t sequence)
{
    ReportChannel* c = channel_of(channel);
    int32_t rc = 0;
    if (c == nullptr)
        rc = REPORTER_BAD_CHANNEL;
    else if (!g_running)
        rc = REPORTER_NOT_RUNNING;
    else if (bytes == nullptr || length == 0)
        rc = INVALID_ARGUMENT;
    else if (!channel_on(c))
        rc = REPORTER_CHANNEL_OFF;
    else if (c->link.queued >= REPORTER_QUEUE_MAX)
        rc = REPORTER_QUEUE_FULL;
    // The block is the channel's from the call on: on a failure it goes, and the caller keeps
    // nothing.
    ReqItem* r = nullptr;
    if (rc != 0)
        pool_free(bytes);
    else
        rc = req_item_new(sizeof(ReqItem), bytes, length, owner, command, sequence, &r);
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "report %u (command %u) for channel %d not queued: %d %s", sequence, command, channel, rc,
                 status_name(rc));
        return rc;
    }
    req_channel_append(&c->link, r);
    req_channel_send_next(&c->link);
    return 0;
}

bool reporter_channel_on(int32_t channel)
{
    ReportChannel* c = channel_of(channel);
    return c != nullptr && channel_on(c);
}

int32_t reporter_get_emb_channel()
{
    return REPORT_CHANNEL_EMB;
}

int32_t reporter_post_header(char* out, uint32_t* size, uint32_t content_length, int32_t channel)
{
    if (out == nullptr || size == nullptr)
        return -1;
    ReportChannel* c = channel_of(channel);
    if (c == nullptr)
        return REPORTER_BAD_CHANNEL;
    if (*size == 0)
        return BUFFER_OVERFLOW;
    const ReporterHost& h = reporter_get_host_table()[c->number];
    int32_t n = string_format(out, *size,
                              "POST http://%s:%u/ HTTP/1.1\r\nContent-Length: %u\r\n"
                              "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                              h.host, static_cast<unsigned>(h.port), content_length);
    if (n < 0 || static_cast<uint32_t>(n) >= *size - 1)
        return BUFFER_OVERFLOW;  // the formatter cut it
    *size = static_cast<uint32_t>(n);
    return 0;
}

uint32_t reporter_next_sequence()
{
    return g_sequence++;
}

uint32_t reporter_channel_state(int32_t channel)
{
    ReportChannel* c = channel_of(channel);
    return c != nullptr ? c->link.state : REPORT_CHANNEL_STOPPED;
}

uint32_t reporter_queued(int32_t channel)
{
    ReportChannel* c = channel_of(channel);
    return c != nullptr && c->link.state != REPORT_CHANNEL_STOPPED ? c->link.queued : 0;
}

uint32_t reporter_connections(int32_t channel)
{
    ReportChannel* c = channel_of(channel);
    return c != nullptr ? c->link.connections : 0;
}

uint32_t reporter_report_interval()
{
    return g_interval;
}
