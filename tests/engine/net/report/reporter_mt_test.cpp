// The report channels on the engine thread against the fake statistics receivers of
// fake_stats.py (channels 1-4 deciphered, channel 5 read in the clear, no Host line needed):
// reports in order with their acknowledgements, a receiver that is down or silent (one resend
// after 5000 ms on the steered clock, then the report is dropped), acknowledgements at and over
// 1024 bytes, unreadable ones, the interval an acknowledgement sets, the online report timer with
// the usage records handed over one at a time, and the module's stop with a report in flight.
#include "engine/net/report/reporter.h"

#include "base/containers/byte_buffer.h"
#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/status.h"
#include "engine/net/hub/hub_packet.h"
#include "engine/net/socket_proxy.h"
#include "platform/sim_device.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/fake_hubs.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kChannelNames[] = {"", "shub", "stat", "bt", "emule", "emb"};
const struct {
    const char* host;
    const char* port;
} kKeys[] = {
    {}, {"reporter_setting.shub_addr", "reporter_setting.shub_port"},
    {"reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port"},
    {"reporter_setting.bt_hub_addr", "reporter_setting.bt_hub_port"},
    {"reporter_setting.emule_hub_addr", "reporter_setting.emule_hub_port"},
    {"reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port"},
};

// A ready report as a report command makes it: the packet (long header and enciphered on
// channels 1-4, the report header in the clear on channel 5) behind the channel's POST header,
// in one block of the engine pool. Engine thread.
int32_t build_report(int32_t channel, uint16_t command, uint32_t sequence, const std::string& fields,
                     uint8_t** out, uint32_t* out_length)
{
    uint8_t packet[512] = {};
    uint8_t* cursor = packet;
    int32_t room = sizeof packet - HUB_CIPHER_BLOCK;
    uint32_t length = 0;
    int32_t rc = 0;
    if (channel == REPORT_CHANNEL_EMB) {
        (void)buffer_set_u32(&cursor, &room, REPORT_VERSION);
        (void)buffer_set_u32(&cursor, &room, sequence);
        (void)buffer_set_u32(&cursor, &room, static_cast<uint32_t>(4 + fields.size()));
        rc = buffer_set_u32(&cursor, &room, command);
    } else {
        rc = hub_packet_write_long_header(&cursor, &room, sequence,
                                          static_cast<uint32_t>(HUB_LONG_HEADER - HUB_PLAIN_PREFIX + fields.size()),
                                          command);
    }
    if (rc != 0)
        return rc;
    std::memcpy(cursor, fields.data(), fields.size());
    length = static_cast<uint32_t>(cursor - packet + fields.size());
    if (channel != REPORT_CHANNEL_EMB && (rc = hub_packet_encrypt(packet, &length)) != 0)
        return rc;
    char header[256];
    uint32_t header_length = sizeof header;
    if ((rc = reporter_post_header(header, &header_length, length, channel)) != 0)
        return rc;
    void* block = nullptr;
    if ((rc = pool_alloc(header_length + length, &block)) != 0)
        return rc;
    std::memcpy(block, header, header_length);
    std::memcpy(static_cast<uint8_t*>(block) + header_length, packet, length);
    *out = static_cast<uint8_t*>(block);
    *out_length = header_length + length;
    return 0;
}

int32_t queue_report(int32_t channel, uint16_t command, const std::string& fields, void* owner = nullptr)
{
    uint32_t sequence = reporter_next_sequence();
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int32_t rc = build_report(channel, command, sequence, fields, &bytes, &length);
    return rc != 0 ? rc : reporter_enqueue(channel, command, bytes, length, owner, sequence);
}

// The download manager's side of the usage channel, as the tests steer it: the peer id and the
// connection, the online report, and a file of usage records handed over one at a time.
struct Manager {
    std::atomic<bool> peer_id{true};
    std::atomic<bool> connected{false};      // no online reports unless a test wants them
    std::atomic<uint32_t> ticks{0};           // online report ticks seen (peer id asked)
    std::atomic<uint32_t> records_sent{0};    // stats_on_record_sent calls
    std::mutex mutex;
    std::deque<std::string> records;          // the usage-record file: the head goes next

    static int32_t get_peer_id(uint8_t* buffer, size_t size);
    static int32_t is_connected();
    static int32_t send_online_report();
    static int32_t send_next_record();
    static int32_t on_record_sent();
};

Manager* g_manager = nullptr;

int32_t Manager::get_peer_id(uint8_t* buffer, size_t size)
{
    ++g_manager->ticks;
    if (!g_manager->peer_id || size < 16)
        return -1;
    std::memcpy(buffer, "PEERID0123456789", 16);
    return 0;
}

int32_t Manager::is_connected()
{
    return g_manager->connected ? 1 : 0;
}

int32_t Manager::send_online_report()
{
    (void)queue_report(reporter_get_emb_channel(), REPORT_CMD_ONLINE, "online");
    return 0;
}

int32_t Manager::send_next_record()
{
    std::string record;
    {
        std::lock_guard<std::mutex> lock(g_manager->mutex);
        if (g_manager->records.empty())
            return 0;
        record = g_manager->records.front();
    }
    return queue_report(reporter_get_emb_channel(), REPORT_CMD_USAGE_RECORD, record);
}

int32_t Manager::on_record_sent()
{
    ++g_manager->records_sent;
    {
        std::lock_guard<std::mutex> lock(g_manager->mutex);
        if (!g_manager->records.empty())
            g_manager->records.pop_front();
    }
    return send_next_record();
}

uint32_t stand_in_net_type()
{
    return netconn_stand_in()->get_net_type();
}

uint32_t stand_in_local_ip()
{
    return netconn_stand_in()->lookup_local_ip();
}

const NetconnServices kManagerServices = {
    stand_in_net_type,            // get_net_type: the stand-in's
    Manager::is_connected,        // is_connected: steered
    stand_in_local_ip,            // lookup_local_ip: the stand-in's
    Manager::get_peer_id,         // get_peer_id: steered, counts the ticks
    Manager::send_online_report,  // send_online_report: a 9103 report on the usage channel
    Manager::send_next_record,    // send_next_record: the head record, unless one is in flight
    Manager::on_record_sent,      // on_record_sent: the head record goes, the next follows
};

class Reporter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.start("tests/engine/net/support/fake_stats.py")) << fake.error();
        g_manager = &manager;
        netconn_set_services(&kManagerServices);
        sim_clock_set_manual(3000000);
    }

    void TearDown() override
    {
        stop();
        netconn_set_services(nullptr);
        g_manager = nullptr;
        sim_clock_reset();
    }

    // The engine thread with the reporter on the fakes; presets may change the settings first.
    void start(const std::function<void()>& presets = nullptr)
    {
        for (int32_t channel = 1; channel <= 5; ++channel) {
            EXPECT_EQ(settings_preset_string(kKeys[channel].host, "127.0.0.1"), 0);
            EXPECT_EQ(settings_preset_int(kKeys[channel].port, port(channel)), 0);
        }
        if (presets)
            presets();
        ASSERT_EQ(engine.start(), 0);
        ASSERT_EQ(engine.call([] { return reporter_init(); }), 0);
        started = true;
    }

    void stop()
    {
        if (started) {
            engine.run([] { (void)reporter_uninit(); });
            engine.stop();
            reporter_forget_sockets();
            started = false;
        }
    }

    uint16_t port(int32_t channel) const { return fake.port(kChannelNames[channel]); }

    int32_t queue(int32_t channel, uint16_t command, const std::string& fields, void* owner = nullptr)
    {
        return engine.call([&] { return queue_report(channel, command, fields, owner); });
    }

    template <typename T>
    T read(T (*fn)(int32_t), int32_t channel)
    {
        T value{};
        engine.run([&] { value = fn(channel); });
        return value;
    }

    // Waits (real time, bounded) until the channel is in the state with n connections made.
    bool wait_channel(int32_t channel, uint32_t state, uint32_t connections, int timeout_ms = 10000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (read(reporter_channel_state, channel) != state || read(reporter_connections, channel) != connections) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The requests the channel's receiver decoded, as "command:body" in arrival order.
    std::vector<std::string> received(int32_t channel)
    {
        std::vector<std::string> out;
        for (const FakeHubs::Query& q : fake.queries(kChannelNames[channel]))
            out.push_back(std::to_string(q.command) + ":" + q.get("body"));
        return out;
    }

    FakeHubs fake;
    EngineNet engine;
    Manager manager;
    bool started = false;
};

}  // namespace

// One report on each channel: each receiver reads it (deciphered on 1-4, in the clear on 5) from
// a POST whose request line names it and which has no Host line, and acknowledges it; each
// channel closes its connection and is idle again.
TEST_F(Reporter, EachChannelCarriesItsReport)
{
    start();
    const uint16_t commands[] = {0, 2005, 3009, 4003, 5003, 2101};
    for (int32_t channel = 1; channel <= 5; ++channel)
        ASSERT_EQ(queue(channel, commands[channel], "fields" + std::to_string(channel)), 0) << channel;
    for (int32_t channel = 1; channel <= 5; ++channel) {
        SCOPED_TRACE(kChannelNames[channel]);
        ASSERT_EQ(fake.wait_queries(kChannelNames[channel], 0, 1), 1u);
        FakeHubs::Query q = fake.queries(kChannelNames[channel])[0];
        EXPECT_EQ(q.command, commands[channel]);
        EXPECT_EQ(q.get("version"), channel == REPORT_CHANNEL_EMB ? "1" : "54");
        EXPECT_EQ(q.get("host_line"), "0");
        EXPECT_EQ(q.get("request_line"), "POST http://127.0.0.1:" + std::to_string(port(channel)) + "/ HTTP/1.1");
        EXPECT_EQ(q.get("body"), to_hex("fields" + std::to_string(channel)));
        EXPECT_TRUE(wait_channel(channel, REPORT_CHANNEL_IDLE, 1));
    }
    // Sequence numbers come from one counter across the channels.
    std::vector<FakeHubs::Query> all = fake.log();
    ASSERT_EQ(all.size(), 5u);
    uint32_t lowest = all[0].sequence;
    uint64_t sum = 0;
    for (const FakeHubs::Query& q : all) {
        lowest = std::min(lowest, q.sequence);
        sum += q.sequence;
    }
    EXPECT_EQ(sum, 5u * lowest + 10u);
}

// The POST header is the report form whatever the network, and a header that does not fit is
// refused rather than cut.
TEST_F(Reporter, PostHeaderAndArguments)
{
    uint8_t* none = nullptr;
    EXPECT_EQ(reporter_enqueue(REPORT_CHANNEL_EMB, 9101, none, 0, nullptr, 0), REPORTER_NOT_RUNNING);
    start();
    char header[256];
    uint32_t size = sizeof header;
    ASSERT_EQ(engine.call([&] { return reporter_post_header(header, &size, 33, REPORT_CHANNEL_EMB); }), 0);
    EXPECT_EQ(std::string(header, size), "POST http://127.0.0.1:" + std::to_string(port(5)) +
                                             "/ HTTP/1.1\r\nContent-Length: 33\r\nContent-Type: application/octet-stream"
                                             "\r\nConnection: Close\r\n\r\n");
    netconn_stand_in_set_net_type(NETCONN_TYPE_CMWAP);
    uint32_t gateway_size = sizeof header;
    ASSERT_EQ(engine.call([&] { return reporter_post_header(header, &gateway_size, 33, REPORT_CHANNEL_EMB); }), 0);
    netconn_stand_in_reset();
    EXPECT_EQ(gateway_size, size);
    size = 40;
    EXPECT_EQ(engine.call([&] { return reporter_post_header(header, &size, 33, REPORT_CHANNEL_SHUB); }), BUFFER_OVERFLOW);
    size = sizeof header;
    EXPECT_EQ(engine.call([&] { return reporter_post_header(header, &size, 33, 6); }), REPORTER_BAD_CHANNEL);
    // A refused report's block is freed by the channel (ASan would see a leak or a double free).
    EXPECT_EQ(engine.call([] {
                  void* block = nullptr;
                  int32_t rc = pool_alloc(16, &block);
                  return rc != 0 ? rc : reporter_enqueue(0, 9101, static_cast<uint8_t*>(block), 16, nullptr, 0);
              }),
              REPORTER_BAD_CHANNEL);
    EXPECT_EQ(engine.call([] { return reporter_enqueue(REPORT_CHANNEL_EMB, 9101, nullptr, 16, nullptr, 0); }),
              INVALID_ARGUMENT);
}

// Host settings that would reach the request line badly fail the init.
TEST_F(Reporter, BadHostSettingsFailTheInit)
{
    ASSERT_EQ(settings_preset_string("reporter_setting.bt_hub_addr", "a\tb.example"), 0);
    ASSERT_EQ(engine.start(), 0);
    started = true;
    EXPECT_EQ(engine.call([] { return reporter_init(); }), REPORTER_BAD_HOST);
    EXPECT_EQ(read(reporter_channel_state, REPORT_CHANNEL_BT_HUB), REPORT_CHANNEL_STOPPED);
}

// Two reports queued on one channel: the second goes only after the first was acknowledged. A
// receiver that closes without an answer gets the report again after a pause of 5000 ms (behind
// the others); when that send fails too the report is dropped and the next one goes at once.
TEST_F(Reporter, ReportsInOrderResendOnceThenDrop)
{
    start();
    ASSERT_TRUE(fake.script("stat", R"([{"fault": "silent"}, {}, {"fault": "drop"}, {}])"));
    ASSERT_EQ(queue(REPORT_CHANNEL_STAT_HUB, 3009, "A"), 0);
    ASSERT_EQ(queue(REPORT_CHANNEL_STAT_HUB, 3011, "B"), 0);
    ASSERT_EQ(fake.wait_queries("stat", 0, 1), 1u);
    EXPECT_EQ(read(reporter_queued, REPORT_CHANNEL_STAT_HUB), 1u);  // B waits for A's answer
    EXPECT_EQ(fake.queries("stat").size(), 1u);
    ASSERT_TRUE(fake.release("stat"));  // the silent receiver closes: A goes behind B
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_STAT_HUB, REPORT_CHANNEL_RETRY_WAIT, 1));
    ASSERT_EQ(queue(REPORT_CHANNEL_STAT_HUB, 3009, "C"), 0);  // waits behind the pause
    EXPECT_EQ(read(reporter_queued, REPORT_CHANNEL_STAT_HUB), 3u);
    sim_clock_advance(REPORTER_RETRY_DELAY_MS - 1);
    settle_engine_timers();
    EXPECT_EQ(read(reporter_connections, REPORT_CHANNEL_STAT_HUB), 1u) << "sent again before its pause ended";
    EXPECT_EQ(read(reporter_channel_state, REPORT_CHANNEL_STAT_HUB), REPORT_CHANNEL_RETRY_WAIT);
    sim_clock_advance(1);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_STAT_HUB, REPORT_CHANNEL_IDLE, 4));
    EXPECT_EQ(read(reporter_queued, REPORT_CHANNEL_STAT_HUB), 0u);
    EXPECT_EQ(received(REPORT_CHANNEL_STAT_HUB),
              (std::vector<std::string>{"3009:" + to_hex("A"), "3011:" + to_hex("B"), "3009:" + to_hex("A"), "3009:" + to_hex("C")}));
}

// Nothing listens at the destination: the connect fails, the report is sent once more after the
// pause and then dropped. A receiver that stays silent: the receive times out (60 s on the steered
// clock) and the report goes the same way.
TEST_F(Reporter, DestinationDownOrSilent)
{
    uint16_t closed = free_loopback_port();
    start([&] { EXPECT_EQ(settings_preset_int("reporter_setting.bt_hub_port", closed), 0); });
    ASSERT_EQ(queue(REPORT_CHANNEL_BT_HUB, 4003, "nobody"), 0);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_BT_HUB, REPORT_CHANNEL_RETRY_WAIT, 1));
    sim_clock_advance(REPORTER_RETRY_DELAY_MS);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_BT_HUB, REPORT_CHANNEL_IDLE, 2));
    EXPECT_EQ(read(reporter_queued, REPORT_CHANNEL_BT_HUB), 0u);

    ASSERT_TRUE(fake.set_default("emule", R"({"fault": "silent"})"));
    ASSERT_EQ(queue(REPORT_CHANNEL_EMULE_HUB, 5003, "quiet"), 0);
    for (uint32_t send = 1; send <= 2; ++send) {
        ASSERT_EQ(fake.wait_queries("emule", 0, send), send);
        ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMULE_HUB, REPORT_CHANNEL_RECEIVING, send));
        sim_clock_advance(SOCKET_PROXY_RECV_SOME_TIMEOUT);
        if (send == 1) {
            ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMULE_HUB, REPORT_CHANNEL_RETRY_WAIT, 1));
            sim_clock_advance(REPORTER_RETRY_DELAY_MS);
        }
    }
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMULE_HUB, REPORT_CHANNEL_IDLE, 2));
    EXPECT_EQ(fake.queries("emule").size(), 2u);
    ASSERT_TRUE(fake.release("emule"));
}

// Acknowledgements by size and content: up to 1024 bytes in all one is read; 1025 bytes is a
// transport failure (sent again, then dropped); an unknown command or a bad padding drops the
// report at once.
TEST_F(Reporter, AcknowledgementsBySizeAndContent)
{
    struct Case {
        const char* name;
        int32_t channel;
        const char* reply;
        uint32_t sends;     // requests the receiver sees for the report
        bool accepted;      // usage records: reported sent
    };
    const Case cases[] = {
        {"1024 bytes in all", REPORT_CHANNEL_EMB, R"({"total": 1024})", 1, true},
        {"1025 bytes in all", REPORT_CHANNEL_EMB, R"({"total": 1025})", 2, false},
        {"1500 bytes in all", REPORT_CHANNEL_EMB, R"({"total": 1500})", 2, false},
        {"unknown command", REPORT_CHANNEL_EMB, R"({"command": 9999})", 1, false},
        {"five words", REPORT_CHANNEL_EMB, R"({"command": 9104})", 1, true},
        {"hub acknowledgement", REPORT_CHANNEL_SHUB, R"({})", 1, true},
        {"bad padding", REPORT_CHANNEL_SHUB, R"({"fault": "bad_padding"})", 1, false},
    };
    start();
    int owner = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* name = kChannelNames[c.channel];
        size_t before = fake.queries(name).size();
        uint32_t connections = read(reporter_connections, c.channel);
        uint32_t records_sent = manager.records_sent;
        ASSERT_TRUE(fake.set_default(name, c.reply));
        ASSERT_EQ(queue(c.channel, c.channel == REPORT_CHANNEL_EMB ? REPORT_CMD_USAGE_RECORD : 2005, c.name, &owner),
                  0);
        if (c.sends == 2) {
            ASSERT_TRUE(wait_channel(c.channel, REPORT_CHANNEL_RETRY_WAIT, connections + 1));
            sim_clock_advance(REPORTER_RETRY_DELAY_MS);
        }
        ASSERT_TRUE(wait_channel(c.channel, REPORT_CHANNEL_IDLE, connections + c.sends));
        EXPECT_EQ(fake.queries(name).size(), before + c.sends);
        if (c.channel == REPORT_CHANNEL_EMB) {
            EXPECT_EQ(manager.records_sent - records_sent, c.accepted ? 1u : 0u);
        }
    }
}

// An acknowledgement of command 4102 sets the online report interval (seconds, the sixth word):
// 300 takes effect; values outside 60 s to one day are ignored.
TEST_F(Reporter, AcknowledgementSetsTheInterval)
{
    start();
    uint32_t interval = 0;
    engine.run([&] { interval = reporter_report_interval(); });
    EXPECT_EQ(interval, 600u);
    const struct {
        uint32_t sent;
        uint32_t in_force;
    } cases[] = {{300, 300}, {59, 300}, {86401, 300}, {0, 300}, {86400, 86400}, {60, 60}};
    uint32_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        ASSERT_TRUE(fake.script("emb", R"([{"command": 4102, "interval": )" + std::to_string(c.sent) + "}]"));
        ASSERT_EQ(queue(REPORT_CHANNEL_EMB, 2101, "x"), 0);
        ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_IDLE, ++connections));
        engine.run([&] { interval = reporter_report_interval(); });
        EXPECT_EQ(interval, c.in_force);
    }
}

// The online report timer: nothing while there is no connection (a check every 2000 ms); once
// connected the online report and the first usage record go; each record goes only after the one
// before was acknowledged; the next online report comes after the interval, and an interval from
// an acknowledgement takes effect with a tick 2000 ms later. A record that fails twice is dropped
// without being reported sent, and goes again with the next tick.
TEST_F(Reporter, OnlineReportAndUsageRecords)
{
    manager.connected = false;
    manager.records = {"record-1", "record-2", "record-3"};
    start();
    for (uint32_t tick = 1; tick <= 2; ++tick) {
        sim_clock_advance(REPORTER_FIRST_TICK_MS);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (manager.ticks < tick && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(manager.ticks.load(), tick);
        engine.run([] {});  // the tick has re-armed its timer
    }
    EXPECT_TRUE(fake.log().empty());
    manager.connected = true;
    sim_clock_advance(REPORTER_FIRST_TICK_MS);
    ASSERT_EQ(fake.wait_queries("emb", 0, 4), 4u);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_IDLE, 4));
    EXPECT_EQ(received(REPORT_CHANNEL_EMB),
              (std::vector<std::string>{"9103:" + to_hex("online"), "9101:" + to_hex("record-1"), "9101:" + to_hex("record-2"),
                                        "9101:" + to_hex("record-3")}));
    EXPECT_EQ(manager.records_sent.load(), 3u);

    // The next online report after the interval (600 s), not before.
    sim_clock_advance(600 * 1000 - 1);
    settle_engine_timers();
    EXPECT_EQ(read(reporter_channel_state, REPORT_CHANNEL_EMB), REPORT_CHANNEL_IDLE) << "online report before its interval";
    EXPECT_EQ(read(reporter_connections, REPORT_CHANNEL_EMB), 4u);
    EXPECT_EQ(fake.queries("emb").size(), 4u);
    ASSERT_TRUE(fake.script("emb", R"([{"command": 4102, "interval": 300}])"));
    sim_clock_advance(1);
    ASSERT_EQ(fake.wait_queries("emb", 0, 5), 5u);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_IDLE, 5));
    // 4102 restarted the timer: a tick 2000 ms later, then every 300 s.
    sim_clock_advance(REPORTER_FIRST_TICK_MS);
    ASSERT_EQ(fake.wait_queries("emb", 9103, 3), 3u);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_IDLE, 6));
    sim_clock_advance(300 * 1000);
    ASSERT_EQ(fake.wait_queries("emb", 9103, 4), 4u);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_IDLE, 7));

    // A usage record the receiver drops twice: not reported sent; it goes again at the next tick.
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        manager.records = {"record-4"};
    }
    ASSERT_TRUE(fake.script("emb", R"([{}, {"fault": "drop"}, {"fault": "drop"}])"));
    sim_clock_advance(300 * 1000);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_RETRY_WAIT, 9));
    sim_clock_advance(REPORTER_RETRY_DELAY_MS);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_IDLE, 10));
    EXPECT_EQ(manager.records_sent.load(), 3u);
    sim_clock_advance(300 * 1000 - REPORTER_RETRY_DELAY_MS);
    ASSERT_TRUE(wait_channel(REPORT_CHANNEL_EMB, REPORT_CHANNEL_IDLE, 12));
    EXPECT_EQ(manager.records_sent.load(), 4u);
    std::vector<std::string> sent = received(REPORT_CHANNEL_EMB);
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent[11], "9101:" + to_hex("record-4"));
}

// The module's stop with a report in flight and others queued: no call follows, and what the
// operation held goes once the engine thread has ended (ASan sees the rest).
TEST_F(Reporter, StopWithAReportInFlight)
{
    start();
    ASSERT_TRUE(fake.set_default("emb", R"({"fault": "silent"})"));
    ASSERT_EQ(queue(REPORT_CHANNEL_EMB, 2101, "held"), 0);
    ASSERT_EQ(queue(REPORT_CHANNEL_EMB, 2101, "queued"), 0);
    ASSERT_EQ(fake.wait_queries("emb", 0, 1), 1u);
    engine.run([] { (void)reporter_uninit(); });
    EXPECT_EQ(read(reporter_channel_state, REPORT_CHANNEL_EMB), REPORT_CHANNEL_STOPPED);
    EXPECT_EQ(engine.call([] { return queue_report(REPORT_CHANNEL_EMB, 2101, "late"); }), REPORTER_NOT_RUNNING);
    engine.stop();
    reporter_forget_sockets();
    started = false;
    ASSERT_TRUE(fake.release("emb"));
    EXPECT_EQ(fake.queries("emb").size(), 1u);
}
