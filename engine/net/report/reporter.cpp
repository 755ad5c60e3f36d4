#include "engine/net/report/reporter.h"

#include "base/containers/byte_buffer.h"
#include "base/containers/list.h"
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
#include "engine/net/socket_proxy.h"

#include <cstring>

namespace {

constexpr int32_t kDefaultRetries = 2;
constexpr int32_t kDefaultInterval = 600;  // seconds
constexpr uint32_t kChannelCount = 5;
// The first receive leaves a byte of the buffer: what comes beyond it decides whether the
// acknowledgement is too large.
constexpr uint32_t kFirstReceive = REPORTER_BUFFER_SIZE - 1;
constexpr uint32_t kPeerIdSize = 16;

struct ReportPacket {
    uint8_t* bytes;    // owned: POST header and packet
    uint32_t length;
    void* owner;       // the task the report is about; only decides how an acknowledgement is read
    uint16_t command;
    uint32_t sends;    // failed sends so far
    uint32_t sequence; // the packet's; an acknowledgement's is not compared with it
};

struct ReportChannel;

// How the packets of a channel are framed. One entry per form, in kForms.
struct PacketForm {
    const char* name;  // traces
    // The command of a received acknowledgement (packet: the bytes after the HTTP header),
    // deciphered in place first where the form is enciphered (*length then the plain length).
    // 0, or REPORTER_BAD_REPLY for a bad padding or a packet too short to hold its command.
    int32_t (*command_of)(uint8_t* packet, uint32_t* length, uint32_t* command);
};

struct ReportChannel {
    int32_t number;          // REPORT_CHANNEL_*
    const PacketForm* form;
    uint32_t state;          // REPORT_CHANNEL_*
    VzSocket socket;         // VZ_INVALID_SOCKET when none
    uint8_t* buffer;         // REPORTER_BUFFER_SIZE bytes, made at the init
    uint32_t count;          // bytes received into it
    List queue;              // ReportPacket*, in sending order
    ReportPacket* current;   // the report in progress
    uint32_t retry_timer;    // event-loop timer id, 0 when none
    uint32_t connections;    // opened since the init (tests count the sends)
    // What operations still held when the module stopped; freed once the engine thread ended.
    VzSocket parked_socket;  // closed when its last operation comes back while the loop runs
    uint8_t* parked_buffer;
    ReportPacket* parked_packet;
};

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
    const char* host_key;
    const char* port_key;
    int32_t default_port;
    const PacketForm* form;
} kDestinations[kChannelCount] = {
    {"reporter_setting.shub_addr", "reporter_setting.shub_port", 3076, &kHubForm},
    {"reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port", 3076, &kHubForm},
    {"reporter_setting.bt_hub_addr", "reporter_setting.bt_hub_port", 3076, &kHubForm},
    {"reporter_setting.emule_hub_addr", "reporter_setting.emule_hub_port", 3076, &kHubForm},
    {"reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port", 83, &kReportForm},
};
constexpr const char* kDefaultHost = "127.0.0.1";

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

const ReporterHost& host_of(const ReportChannel* c)
{
    return reporter_get_host_table()[c->number];
}

void free_packet(ReportPacket* p)
{
    if (p == nullptr)
        return;
    pool_free(p->bytes);
    pool_free(p);
}

void drop_queue(ReportChannel* c)
{
    void* data = nullptr;
    for (list_pop_front(&c->queue, &data); data != nullptr; list_pop_front(&c->queue, &data))
        free_packet(static_cast<ReportPacket*>(data));
}

void close_socket(ReportChannel* c)
{
    if (c->socket != VZ_INVALID_SOCKET)
        socket_proxy_close(c->socket);
    c->socket = VZ_INVALID_SOCKET;
}

int32_t on_connected(int32_t status, uint32_t pending, void* user_data);
int32_t on_sent(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_data(int32_t status, uint32_t pending, uint8_t* buffer, uint32_t bytes, void* user_data);
int32_t on_retry_timer(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);
int32_t on_online_tick(DeviceRequest* request, int32_t status, int16_t remaining, uint32_t elapsed, uint32_t id);

// Takes the head of the queue and connects for it. An empty queue leaves the channel idle.
void send_next(ReportChannel* c);

// A completion for a channel the module's stop left behind: its socket is closed once nothing of
// it is pending any more.
bool stopped(ReportChannel* c, uint32_t pending)
{
    if (c->state != REPORT_CHANNEL_STOPPED)
        return false;
    if (pending == 0 && c->parked_socket != VZ_INVALID_SOCKET) {
        socket_proxy_close(c->parked_socket);
        c->parked_socket = VZ_INVALID_SOCKET;
    }
    return true;
}

// A connection, send or receive failed, or the acknowledgement was over the limit: the report
// goes to the end of the queue behind a pause, until it has been sent cmd_retry_times times.
void error_path(ReportChannel* c, int32_t status)
{
    close_socket(c);
    ReportPacket* p = c->current;
    c->current = nullptr;
    c->state = REPORT_CHANNEL_IDLE;
    if (p != nullptr) {
        ++p->sends;
        const ReporterHost& h = host_of(c);
        KV_TRACE(TRACE_HUB, "report channel %d %s:%u: report %u (command %u) failed: %d %s", c->number, h.host,
                 h.port, p->sequence, p->command, status, status_name(status));
        if (p->sends >= g_retry_times) {
            KV_TRACE(TRACE_HUB, "report channel %d: report %u dropped after %u sends", c->number, p->sequence,
                     p->sends);
            free_packet(p);
        } else if (list_push_back(&c->queue, p) != 0) {
            KV_TRACE(TRACE_HUB, "report channel %d: report %u dropped: no queue node", c->number, p->sequence);
            free_packet(p);
        } else {
            int32_t rc = asyn_start_timer(on_retry_timer, 1, REPORTER_RETRY_DELAY_MS, reinterpret_cast<uintptr_t>(c),
                                          0, &c->retry_timer);
            if (rc == 0) {
                c->state = REPORT_CHANNEL_RETRY_WAIT;
                return;
            }
            // Without a timer the channel goes on at once rather than stand still.
            KV_TRACE(TRACE_HUB, "report channel %d: no retry timer: %d %s", c->number, rc, status_name(rc));
            c->retry_timer = 0;
        }
    }
    send_next(c);
}

// The report cannot succeed (its acknowledgement is unreadable, or a send or receive could not
// even be started): it is dropped without a retry and the channel goes on.
void failure_path(ReportChannel* c, int32_t status)
{
    close_socket(c);
    ReportPacket* p = c->current;
    c->current = nullptr;
    c->state = REPORT_CHANNEL_IDLE;
    if (p != nullptr)
        KV_TRACE(TRACE_HUB, "report channel %d: report %u (command %u) dropped: %d %s", c->number, p->sequence,
                 p->command, status, status_name(status));
    free_packet(p);
    send_next(c);
}

void send_next(ReportChannel* c)
{
    if (c->state != REPORT_CHANNEL_IDLE || c->current != nullptr)
        return;
    void* data = nullptr;
    list_pop_front(&c->queue, &data);
    if (data == nullptr) {
        close_socket(c);
        return;
    }
    c->current = static_cast<ReportPacket*>(data);
    c->count = 0;
    VzSocket s = VZ_INVALID_SOCKET;
    int32_t rc = socket_proxy_create(&s, VZ_SOCK_STREAM);
    if (rc == 0) {
        c->socket = s;
        ++c->connections;
        c->state = REPORT_CHANNEL_CONNECTING;
        const ReporterHost& h = host_of(c);
        rc = socket_proxy_connect_host(s, h.host, h.port, on_connected, c);
    }
    if (rc != 0)
        error_path(c, rc);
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
// the reading error.
int32_t read_ack(ReportChannel* c, uint8_t* packet, uint32_t length)
{
    uint32_t command = 0;
    int32_t rc = c->form->command_of(packet, &length, &command);
    if (rc != 0)
        return rc;
    const AckRule* rule = nullptr;
    for (const AckRule& r : kAcks) {
        if (r.command == command)
            rule = &r;
    }
    if (rule == nullptr) {
        KV_TRACE(TRACE_HUB, "report channel %d: acknowledgement of command %u unknown", c->number, command);
        return REPORTER_UNKNOWN_REPLY;
    }
    switch (rule->kind) {
    case ACK_LONG_HEAD:
        return c->current->owner == nullptr || length >= kLongHeadBytes ? 0 : REPORTER_BAD_REPLY;
    case ACK_FIVE_WORDS:
        return length >= kFiveWordsBytes ? 0 : REPORTER_BAD_REPLY;
    case ACK_INTERVAL:
    default: {
        if (length < kIntervalBytes)
            return REPORTER_BAD_REPLY;
        const uint8_t* at = packet + kIntervalAt;
        int32_t room = 4;
        uint32_t seconds = 0;
        (void)buffer_get_u32(&at, &room, &seconds);
        set_interval(seconds);
        return 0;
    }
    }
}

// The whole acknowledgement is in: read it, then the report is done and the next one goes.
void acknowledged(ReportChannel* c, uint8_t* packet, uint32_t length)
{
    int32_t rc = read_ack(c, packet, length);
    if (rc != 0) {
        failure_path(c, rc);
        return;
    }
    if (c->current->command == REPORT_CMD_USAGE_RECORD) {
        rc = stats_on_record_sent();
        if (rc != 0)
            KV_TRACE(TRACE_HUB, "usage record %u: the next one not queued: %d %s", c->current->sequence, rc,
                     status_name(rc));
    }
    free_packet(c->current);
    c->current = nullptr;
    close_socket(c);
    c->state = REPORT_CHANNEL_IDLE;
    send_next(c);
}

int32_t receive_some(ReportChannel* c, uint32_t room)
{
    return socket_proxy_recv_some(c->socket, c->buffer + c->count, room, on_data, c);
}

// ---- Completions, one per state ----------------------------------------------------------------

int32_t on_connected(int32_t status, uint32_t pending, void* user_data)
{
    auto* c = static_cast<ReportChannel*>(user_data);
    if (stopped(c, pending) || c->state != REPORT_CHANNEL_CONNECTING)
        return 0;
    if (status != 0) {
        error_path(c, status);
        return 0;
    }
    c->state = REPORT_CHANNEL_SENDING;
    int32_t rc = socket_proxy_send(c->socket, c->current->bytes, c->current->length, on_sent, c);
    if (rc != 0)
        failure_path(c, rc);
    return 0;
}

int32_t on_sent(int32_t status, uint32_t pending, uint8_t*, uint32_t, void* user_data)
{
    auto* c = static_cast<ReportChannel*>(user_data);
    if (stopped(c, pending) || c->state != REPORT_CHANNEL_SENDING)
        return 0;
    if (status != 0) {
        error_path(c, status);
        return 0;
    }
    c->state = REPORT_CHANNEL_RECEIVING;
    c->count = 0;
    std::memset(c->buffer, 0, REPORTER_BUFFER_SIZE);
    int32_t rc = receive_some(c, kFirstReceive);
    if (rc != 0)
        failure_path(c, rc);
    return 0;
}

int32_t on_data(int32_t status, uint32_t pending, uint8_t*, uint32_t bytes, void* user_data)
{
    auto* c = static_cast<ReportChannel*>(user_data);
    if (stopped(c, pending) || c->state != REPORT_CHANNEL_RECEIVING)
        return 0;
    if (status != 0 || bytes == 0) {
        error_path(c, status != 0 ? status : REPORTER_NO_REPLY);
        return 0;
    }
    c->count += bytes;
    HubFrame f = hub_packet_frame(c->buffer, c->count, REPORTER_BUFFER_SIZE);
    int32_t rc = 0;
    switch (f.state) {
    case HUB_FRAME_NEED_HEADER:
    case HUB_FRAME_NEED_PREFIX:
        if (c->count >= REPORTER_BUFFER_SIZE) {
            error_path(c, REPORTER_REPLY_TOO_LARGE);  // a header that fills the buffer
            return 0;
        }
        rc = receive_some(c, REPORTER_BUFFER_SIZE - c->count);
        break;
    case HUB_FRAME_TOO_LARGE:
        error_path(c, REPORTER_REPLY_TOO_LARGE);
        return 0;
    case HUB_FRAME_NEED_BODY:
        rc = socket_proxy_recv(c->socket, c->buffer + c->count, f.total - c->count, on_data, c);
        break;
    case HUB_FRAME_COMPLETE:
    default:
        // Bytes beyond the announced total are not looked at.
        acknowledged(c, c->buffer + f.header_length, f.total - f.header_length);
        return 0;
    }
    if (rc != 0)
        failure_path(c, rc);
    return 0;
}

int32_t on_retry_timer(DeviceRequest* request, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* c = reinterpret_cast<ReportChannel*>(request->handle);
    if (status != ASYN_STATUS_TIMEOUT)
        return 0;  // cancelled
    c->retry_timer = 0;
    if (c->state != REPORT_CHANNEL_RETRY_WAIT)
        return 0;
    c->state = REPORT_CHANNEL_IDLE;
    send_next(c);
    return 0;
}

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
    int32_t rc = stats_send_online_report();
    if (rc != 0)
        KV_TRACE(TRACE_HUB, "online report not sent: %d %s", rc, status_name(rc));
    rc = stats_send_next_record();
    if (rc != 0)
        KV_TRACE(TRACE_HUB, "usage record not sent: %d %s", rc, status_name(rc));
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
        char host[SETTINGS_TEXT_SIZE] = {};
        std::memcpy(host, kDefaultHost, std::strlen(kDefaultHost));
        if ((rc = settings_get_string(d.host_key, host)) != 0)
            return rc;
        // The host goes into the request line: no control byte, and it must fit the table.
        size_t length = strnlen(host, sizeof host);
        if (length >= REPORTER_HOST_SIZE || length == 0)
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

// What the last stop left parked (the engine thread has ended since).
void free_parked(ReportChannel* c)
{
    free_packet(c->parked_packet);
    pool_free(c->parked_buffer);
    c->parked_packet = nullptr;
    c->parked_buffer = nullptr;
}

// Closing at the module's stop: the retry timer, the socket (its operations cancelled first;
// while some are still pending the socket, the buffer they may fill and the report they send are
// parked), the report in progress, the queue.
void close_channel(ReportChannel* c)
{
    if (c->retry_timer != 0)
        asyn_cancel_timer(c->retry_timer);
    c->retry_timer = 0;
    uint32_t pending = 0;
    if (c->socket != VZ_INVALID_SOCKET) {
        (void)socket_proxy_cancel(c->socket, ASYN_CLASS_STREAM);
        (void)socket_proxy_pending_count(c->socket, ASYN_CLASS_STREAM, &pending);
    }
    if (pending > 0) {
        free_parked(c);
        if (c->parked_socket != VZ_INVALID_SOCKET)
            KV_TRACE(TRACE_HUB, "report channel %d: socket %ld left to the socket thread", c->number,
                     static_cast<long>(c->parked_socket));
        c->parked_socket = c->socket;
        c->parked_packet = c->current;
        c->parked_buffer = c->buffer;
        c->socket = VZ_INVALID_SOCKET;
    } else {
        close_socket(c);
        free_packet(c->current);
        pool_free(c->buffer);
    }
    c->current = nullptr;
    c->buffer = nullptr;
    c->count = 0;
    drop_queue(c);
    c->state = REPORT_CHANNEL_STOPPED;
}

}  // namespace

int32_t reporter_init()
{
    if (g_running)
        return 0;
    int32_t rc = read_settings();
    if (rc != 0) {
        KV_TRACE(TRACE_HUB, "reporter settings: %d %s", rc, status_name(rc));
        return rc;
    }
    for (uint32_t i = 0; i < kChannelCount; ++i) {
        ReportChannel* c = &g_channels[i];
        // What a stop without reporter_forget_sockets left (the engine thread has ended since).
        free_parked(c);
        std::memset(c, 0, sizeof *c);
        c->number = static_cast<int32_t>(i + 1);
        c->form = kDestinations[i].form;
        c->socket = VZ_INVALID_SOCKET;
        c->parked_socket = VZ_INVALID_SOCKET;
        c->state = REPORT_CHANNEL_STOPPED;
        list_init(&c->queue);
        void* memory = nullptr;
        if (rc == 0 && (rc = pool_alloc(REPORTER_BUFFER_SIZE, &memory)) == 0)
            c->buffer = static_cast<uint8_t*>(memory);
    }
    if (rc == 0)
        rc = asyn_start_timer(on_online_tick, 1, REPORTER_FIRST_TICK_MS, 0, 0, &g_online_timer);
    if (rc != 0) {
        g_online_timer = 0;
        for (ReportChannel& c : g_channels) {
            pool_free(c.buffer);
            c.buffer = nullptr;
        }
        return rc;
    }
    for (ReportChannel& c : g_channels)
        c.state = REPORT_CHANNEL_IDLE;
    g_running = true;
    return 0;
}

int32_t reporter_uninit()
{
    if (!g_running)
        return 0;
    g_running = false;
    close_channel(channel_of(REPORT_CHANNEL_EMB));
    if (g_online_timer != 0)
        asyn_cancel_timer(g_online_timer);
    g_online_timer = 0;
    for (int32_t number : {REPORT_CHANNEL_BT_HUB, REPORT_CHANNEL_EMULE_HUB, REPORT_CHANNEL_STAT_HUB,
                           REPORT_CHANNEL_SHUB})
        close_channel(channel_of(number));
    return 0;
}

void reporter_forget_sockets()
{
    for (ReportChannel& c : g_channels) {
        c.socket = VZ_INVALID_SOCKET;
        c.parked_socket = VZ_INVALID_SOCKET;  // the socket thread closed it at its stop
        free_parked(&c);
    }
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
    ReportPacket* p = nullptr;
    if (rc == 0 && (rc = pool_new(&p)) == 0) {
        *p = ReportPacket{bytes, length, owner, command, 0, sequence};
        if ((rc = list_push_back(&c->queue, p)) != 0)
            pool_free(p);
    }
    if (rc != 0) {
        // The block is the channel's from the call on: it goes here, and the caller keeps nothing.
        KV_TRACE(TRACE_HUB, "report %u (command %u) for channel %d not queued: %d %s", sequence, command, channel, rc,
                 status_name(rc));
        pool_free(bytes);
        return rc;
    }
    send_next(c);
    return 0;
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
    const ReporterHost& h = host_of(c);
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
    return c != nullptr ? c->state : REPORT_CHANNEL_STOPPED;
}

uint32_t reporter_queued(int32_t channel)
{
    ReportChannel* c = channel_of(channel);
    return c != nullptr && c->state != REPORT_CHANNEL_STOPPED ? list_size(&c->queue) : 0;
}

uint32_t reporter_connections(int32_t channel)
{
    ReportChannel* c = channel_of(channel);
    return c != nullptr ? c->connections : 0;
}

uint32_t reporter_report_interval()
{
    return g_interval;
}
