// The usage records: the "uac" file as recorded (the first start's two records of 63 bytes with
// version "1.2.2.3", 8 + 126 bytes in all, against the packet table written out below), its
// limit, the reading of a stored record and the rules that reset the file; then the sending
// through the engine's real reporter to the fake statistics receiver (fake_stats.py, which
// decodes each packet from the tables): the online report, records one at a time with the read
// offset moving only on an acknowledgement (a withheld one sends the record again), records
// written from a second thread while the engine thread sends, and the manager itself, whose
// start and stop record events that go out once its engine runs.
#include "manager/services/usage_stats.h"

#include "base/device/date_time.h"
#include "base/device/device_info.h"
#include "base/file/file.h"
#include "base/net/netconn.h"
#include "engine/net/report/reporter.h"
#include "manager/mgr_engine.h"
#include "manager/net/data_connection.h"
#include "manager/qvm_api.h"
#include "platform/sim_conn_manager.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/fake_peer.h"
#include "tests/engine/net/support/fake_stats.h"
#include "tests/manager/services/support/usage_services.h"
#include "tests/manager/support/manager_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kFolder = "\\Storage Card";
constexpr const char* kVersion = "1.2.2.3";

std::string le32(uint32_t v)
{
    std::string b;
    for (int i = 0; i < 4; ++i)
        b += static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

std::string le64(uint64_t v)
{
    return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

uint32_t u32_at(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

uint64_t u64_at(const std::string& bytes, size_t at)
{
    return u32_at(bytes, at) | (static_cast<uint64_t>(u32_at(bytes, at + 4)) << 32);
}

// A stored event record as the packet table gives it: u32 1, sequence, the length of the rest,
// 9101, the version text, u32 16 and 16 zero bytes, the time, the event, the kind, no extra bytes.
std::string event_record(uint32_t sequence, uint32_t time, uint32_t kind, uint32_t event,
                         const std::string& version = kVersion, const std::string& extra = "")
{
    std::string rest = le32(9101) + le32(static_cast<uint32_t>(version.size())) + version + le32(16) +
                       std::string(16, '\0') + le32(time) + le32(event) + le32(kind) +
                       le32(static_cast<uint32_t>(extra.size())) + extra;
    return le32(1) + le32(sequence) + le32(static_cast<uint32_t>(rest.size())) + rest;
}

uint32_t now_seconds()
{
    uint32_t now = 0;
    EXPECT_EQ(vz_get_time(&now), 0);
    return now;
}

std::string device_peer_id()
{
    uint8_t id[16] = {};
    EXPECT_EQ(peer_id_get(id, sizeof id), 0);
    return std::string(reinterpret_cast<char*>(id), 16);
}

class UsageFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        stats_set_version(kVersion, std::strlen(kVersion));
        path = tree.card + "/uac";
    }

    void TearDown() override { stats_set_version(STATS_DEFAULT_VERSION, std::strlen(STATS_DEFAULT_VERSION)); }

    std::string file() const { return read_linux_file(path); }

    // Replaces what the sequence and time fields of each record in the file hold by those of the
    // expected records, after checking them: sequences one after another, times between low and
    // high.
    std::string steady(std::string bytes, uint32_t low, uint32_t high, uint32_t* first_sequence) const
    {
        size_t at = STATS_HEAD_SIZE;
        uint32_t expected_sequence = 0;
        bool first = true;
        while (at + 12 <= bytes.size()) {
            uint32_t sequence = u32_at(bytes, at + 4);
            if (first)
                *first_sequence = sequence;
            else
                EXPECT_EQ(sequence, expected_sequence);
            first = false;
            expected_sequence = sequence + 1;
            uint32_t length = u32_at(bytes, at + 8) + 12;
            uint32_t v = u32_at(bytes, at + 16);
            size_t time_at = at + 20 + v + 4 + 16;
            uint32_t time = u32_at(bytes, time_at);
            EXPECT_GE(time, low);
            EXPECT_LE(time, high);
            bytes.replace(at + 4, 4, le32(0));
            bytes.replace(time_at, 4, le32(0));
            at += length;
        }
        return bytes;
    }

    DeviceTree tree;
    std::string path;
};

// The first start with no usage file records the first run and the start: 8 + 2 x 63 bytes,
// each record as the table lays it out; the next start only its start, the stop its stop.
TEST_F(UsageFile, StartsAndStopRecordTheWorkedSizes)
{
    uint32_t before = now_seconds();
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    uint32_t after = now_seconds();
    std::string bytes = file();
    ASSERT_EQ(bytes.size(), 8u + 126u);
    uint32_t first = 0;
    EXPECT_EQ(to_hex(steady(bytes, before, after, &first)),
              to_hex(le64(8) + event_record(0, 0, STATS_KIND_MANAGER, STATS_MANAGER_FIRST_RUN) +
                  event_record(0, 0, STATS_KIND_MANAGER, STATS_MANAGER_START)));
    EXPECT_EQ(event_record(0, 0, 0, 0).size(), 63u);

    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    ASSERT_EQ(stats_uninit(), 0);
    bytes = file();
    ASSERT_EQ(bytes.size(), 8u + 4 * 63u);
    EXPECT_EQ(to_hex(steady(bytes, before, now_seconds(), &first).substr(8 + 126)),
              to_hex(event_record(0, 0, STATS_KIND_MANAGER, STATS_MANAGER_START) +
                  event_record(0, 0, STATS_KIND_MANAGER, STATS_MANAGER_STOP)));

    // A player event with extra bytes; the default version text; the path and its refusals.
    stats_set_version(STATS_DEFAULT_VERSION, std::strlen(STATS_DEFAULT_VERSION));
    ASSERT_EQ(stats_record_event(STATS_KIND_PLAYER, STATS_PLAYER_SHOWN, "xy", 2), 0);
    bytes = file();
    EXPECT_EQ(to_hex(steady(bytes, before, now_seconds(), &first).substr(8 + 4 * 63)),
              to_hex(event_record(0, 0, STATS_KIND_PLAYER, STATS_PLAYER_SHOWN, STATS_DEFAULT_VERSION, "xy")));
    EXPECT_EQ(stats_record_event(0, 1, std::string(2000, 'x').data(), 2000), INVALID_ARGUMENT);
    char text[256] = {};
    ASSERT_EQ(stats_get_file_path(text, sizeof text), 0);
    EXPECT_STREQ(text, "\\Storage Card\\uac");
    EXPECT_EQ(stats_get_file_path(text, 10), -1);
    EXPECT_EQ(stats_get_file_path(nullptr, 10), -1);
    EXPECT_EQ(stats_init(std::string(237, 'a').c_str(), 237), -1);
}

// The limit applies before a record is written: a file one byte short of it takes one more
// record; one at the limit refuses it and stays as it was.
TEST_F(UsageFile, AFullFileStopsAtItsLimit)
{
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    for (uint64_t size : {STATS_FILE_LIMIT - 1, STATS_FILE_LIMIT}) {
        SCOPED_TRACE(size);
        std::string filler = le64(8) + std::string(size - 8, 'r');
        ASSERT_TRUE(write_linux_file(path, filler));
        int32_t rc = stats_record_event(STATS_KIND_MANAGER, STATS_MANAGER_START, nullptr, 0);
        if (size < STATS_FILE_LIMIT) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(file().size(), size + 63);
            ASSERT_EQ(stats_record_event(STATS_KIND_MANAGER, STATS_MANAGER_START, nullptr, 0), STATS_FILE_FULL);
            EXPECT_EQ(file().size(), size + 63);
        } else {
            EXPECT_EQ(rc, STATS_FILE_FULL);
            EXPECT_EQ(file(), filler);
        }
    }
}

// Reading one record for sending, from files written here field by field.
TEST_F(UsageFile, ReadingARecord)
{
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    const std::string peer = "PEER-ID-16-BYTES";
    const std::string good = event_record(0xA0000007, 1234, 1, 2);
    std::string too_long = good;
    too_long.replace(8, 4, le32(1013));  // 1013 + 12 > 1024
    std::string past_end = good;
    past_end.replace(8, 4, le32(80));
    std::string short_version = good;
    short_version.replace(16, 4, le32(200));  // a version text longer than the record
    const struct Case {
        const char* name;
        std::string records;
        uint64_t offset;     // from the start of the file
        int32_t rc;
        uint32_t length;
    } cases[] = {
        {"a record", good, 8, 0, 63},
        {"nothing left", good, 8 + 63, 0, 0},
        {"offset past the end", good, 8 + 64, -1, 0},
        {"twelve bytes left", good.substr(0, 12), 8, -1, 0},
        {"length over 1024", too_long + std::string(1100, 'x'), 8, -2, 0},
        {"length past the end", past_end, 8, -2, 0},
        {"version past the record", short_version, 8, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string contents = le64(8) + c.records;
        ASSERT_TRUE(write_linux_file(path, contents));
        VzFile f = VZ_INVALID_FILE;
        ASSERT_EQ(vz_open_file("\\Storage Card\\uac", 0, &f), 0);
        uint8_t out[STATS_RECORD_MAX];
        uint32_t length = 99;
        uint32_t command = 99;
        uint32_t sequence = 99;
        EXPECT_EQ(stats_read_record(reinterpret_cast<const uint8_t*>(peer.data()), 16, f, contents.size(), c.offset,
                                    out, &length, &command, &sequence),
                  c.rc);
        (void)vz_close_file(f);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(length, c.length);
        if (c.length == 0) {
            EXPECT_EQ(command, 0u);
            EXPECT_EQ(sequence, 0u);
            continue;
        }
        EXPECT_EQ(command, 9101u);
        EXPECT_EQ(sequence, 0xA0000007u);
        std::string sent(reinterpret_cast<char*>(out), length);
        std::string want = good;
        want.replace(20 + 7 + 4, 16, peer);
        EXPECT_EQ(to_hex(sent), to_hex(want));
    }
}

// The rules of a send that finds nothing to send, or a record it cannot read: nothing waits at
// offset 8, nothing is queued and the file stays as it is; nothing waits elsewhere, or the record
// at the offset cannot be read (its length claims more than 1012 bytes), the file goes back to its
// 8-byte head; a file shorter than its head too.
TEST_F(UsageFile, SendsThatResetTheFile)
{
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    std::string record = event_record(0xA0000000, 5, 0, 2);
    std::string too_long = record;
    too_long.replace(8, 4, le32(1013));
    const struct Case {
        const char* name;
        std::string contents;
        std::string after;
    } cases[] = {
        {"nothing waits at 8", le64(8), le64(8)},
        {"nothing waits at the end", le64(8 + 63) + record, le64(8)},
        {"a record too long", le64(8) + too_long + std::string(1100, 'x'), le64(8)},
        {"an offset inside a record", le64(9) + record, le64(8)},
        {"shorter than its head", std::string(3, '\0'), le64(8)},
        {"empty", "", le64(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_linux_file(path, c.contents));
        EXPECT_EQ(stats_queue_next_record(), 0);
        EXPECT_EQ(to_hex(file()), to_hex(c.after));
    }
}

// ---- Through the engine's reporter -----------------------------------------------------------

class UsageSending : public UsageFile {
protected:
    void SetUp() override
    {
        UsageFile::SetUp();
        ASSERT_TRUE(stats.start()) << stats.error();
        netconn_set_services(usage_services_connected());
        sim_clock_set_manual(5000000);
    }

    void TearDown() override
    {
        stop();
        netconn_set_services(nullptr);
        sim_clock_reset();
        UsageFile::TearDown();
    }

    void start()
    {
        stats.preset_settings();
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

    // Moves the steered clock on and lets the engine thread run what became due.
    void advance(uint32_t ms)
    {
        sim_clock_advance(ms);
        engine.run([] {});
    }

    // Waits (bounded) until the usage channel is idle again with nothing queued.
    bool wait_idle(int timeout_ms = 10000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            uint32_t state = 0;
            uint32_t queued = 0;
            engine.run([&] {
                state = reporter_channel_state(REPORT_CHANNEL_EMB);
                queued = reporter_queued(REPORT_CHANNEL_EMB);
            });
            if (state == REPORT_CHANNEL_IDLE && queued == 0)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The sequences of the usage records the receiver got, in arrival order.
    std::vector<uint32_t> record_sequences()
    {
        std::vector<uint32_t> out;
        for (const FakeHubs::Query& q : stats.reports("emb", STATS_CMD_EVENT))
            out.push_back(q.sequence);
        return out;
    }

    FakeStats stats;
    EngineNet engine;
    bool started = false;
};

// The online report and the records, one at a time: the first record's acknowledgement is
// withheld (the receiver keeps the connection and then drops it), and the read offset stays
// where it was until the record, sent again after the retry pause, is acknowledged; then the
// others follow, and the file ends as its head. Each record arrives as it was recorded, with the
// device's peer id put in.
TEST_F(UsageSending, RecordsGoOneAtATimeAndTheOffsetMovesOnlyOnAnAcknowledgement)
{
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    ASSERT_EQ(stats_uninit(), 0);
    std::string recorded = file();
    ASSERT_EQ(recorded.size(), 8u + 3 * 63u);
    ASSERT_TRUE(stats.script("emb", R"([{}, {"fault": "silent"}])"));
    start();
    advance(REPORTER_FIRST_TICK_MS);
    ASSERT_EQ(stats.wait_reports("emb", STATS_CMD_EVENT, 1), 1u);
    // The online report went first.
    std::vector<FakeHubs::Query> all = stats.reports("emb");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].command, STATS_CMD_ONLINE);
    uint32_t now = now_seconds();
    ReportFields online = report_fields(all[0]);
    expect_report(all[0], {{"version", kVersion}, {"peer_id", to_hex(device_peer_id())}, {"time", online["time"]},
                           {"local_ip", online["local_ip"]}, {"net_type", std::to_string(netconn_get_net_type())}});
    EXPECT_LE(std::stoul(online["time"]), now);
    // Withheld: the offset has not moved.
    EXPECT_EQ(u64_at(file(), 0), 8u);
    ASSERT_TRUE(stats.release("emb"));
    engine.run([] {});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t state = 0;
    while (state != REPORT_CHANNEL_RETRY_WAIT && std::chrono::steady_clock::now() < until) {
        engine.run([&] { state = reporter_channel_state(REPORT_CHANNEL_EMB); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(state, REPORT_CHANNEL_RETRY_WAIT);
    EXPECT_EQ(file(), recorded);
    advance(REPORTER_RETRY_DELAY_MS);
    ASSERT_EQ(stats.wait_reports("emb", STATS_CMD_EVENT, 4), 4u);
    ASSERT_TRUE(wait_idle());
    std::vector<FakeHubs::Query> sent = stats.reports("emb", STATS_CMD_EVENT);
    ASSERT_EQ(sent.size(), 4u);
    std::vector<uint32_t> expected_events = {STATS_MANAGER_FIRST_RUN, STATS_MANAGER_FIRST_RUN, STATS_MANAGER_START,
                                             STATS_MANAGER_STOP};
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        size_t record = i == 0 ? 0 : i - 1;
        std::string stored = recorded.substr(8 + 63 * record, 63);
        EXPECT_EQ(sent[i].sequence, u32_at(stored, 4));
        EXPECT_EQ(sent[i].get("body"), to_hex(stored.substr(16)).replace(2 * (4 + 7 + 4), 32, to_hex(device_peer_id())));
        expect_report(sent[i], {{"version", kVersion}, {"peer_id", to_hex(device_peer_id())},
                                {"time", std::to_string(u32_at(stored, 47))},
                                {"event", std::to_string(expected_events[i])}, {"kind", "0"}, {"extra", ""}});
    }
    EXPECT_EQ(to_hex(file()), to_hex(le64(8)));
    // The next tick finds nothing waiting: only the online report.
    advance(600 * 1000);
    ASSERT_EQ(stats.wait_reports("emb", STATS_CMD_ONLINE, 2), 2u);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(stats.reports("emb", STATS_CMD_EVENT).size(), 4u);
}

// Records written on another thread while the engine thread sends and advances: every record
// arrives once, in the order recorded, and the file is never torn (the lock serialises them).
TEST_F(UsageSending, RecordsFromAnotherThreadWhileTheEngineSends)
{
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    start();
    constexpr int kRecords = 60;
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        for (int i = 0; i < kRecords; ++i) {
            EXPECT_EQ(stats_record_event(STATS_KIND_PLAYER, STATS_PLAYER_EXIT, nullptr, 0), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    // Ticks while the recorder writes; each sends what waits, one record at a time.
    while (!done) {
        advance(REPORTER_FIRST_TICK_MS);
        ASSERT_TRUE(wait_idle());
    }
    recorder.join();
    advance(600 * 1000);
    ASSERT_TRUE(wait_idle());
    std::vector<uint32_t> got = record_sequences();
    ASSERT_EQ(got.size(), static_cast<size_t>(kRecords + 2));
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_LT(got[i - 1], got[i]) << i;
    // The online reports draw from the same counter: together they are every number from the
    // first to the last, each once.
    std::vector<uint32_t> numbers;
    for (const FakeHubs::Query& q : stats.reports("emb"))
        numbers.push_back(q.sequence);
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    EXPECT_EQ(to_hex(file()), to_hex(le64(8)));
}

// With the usage host left at its default (none), the ticks send nothing and the records stay.
TEST_F(UsageSending, NoHostNothingSent)
{
    ASSERT_EQ(stats_init(kFolder, std::strlen(kFolder)), 0);
    std::string recorded = file();
    stats.preset_ports();
    ASSERT_EQ(engine.start(), 0);
    ASSERT_EQ(engine.call([] { return reporter_init(); }), 0);
    started = true;
    for (int i = 0; i < 3; ++i)
        advance(600 * 1000);
    EXPECT_FALSE(engine.call([] { return reporter_channel_on(REPORT_CHANNEL_EMB) ? 1 : 0; }) != 0);
    EXPECT_EQ(engine.call([] { return static_cast<int32_t>(reporter_connections(REPORT_CHANNEL_EMB)); }), 0);
    EXPECT_TRUE(stats.all().empty());
    EXPECT_EQ(file(), recorded);
}

// The manager itself: its start records the first run and the start; its engine, started on
// a connection, sends them to the usage host that qvm.cfg names (the statistics settings go
// from the file to the engine), the file is cut back once both are acknowledged, and the stop
// records the stop for a later start.
TEST_F(UsageSending, TheManagersStartAndStopGoOutThroughItsEngine)
{
    netconn_set_services(nullptr);
    sim_conn_reset();
    sim_conn_set_addresses(CM_OK, {inet_addr("192.168.1.20")});
    ASSERT_TRUE(printf_file(tree.card + "/qvm.cfg",
                            "netconn.connection=simulated\\nreporter_setting.emb_hub_report_host=127.0.0.1\\n"
                            "reporter_setting.emb_hub_report_port=" + std::to_string(stats.port("emb")) + "\\n"));
    stats_set_version(STATS_DEFAULT_VERSION, std::strlen(STATS_DEFAULT_VERSION));
    ASSERT_EQ(qvm_init(kFolder, static_cast<uint32_t>(std::strlen(kFolder))), 0);
    settle();
    EXPECT_EQ(file().size(), 8u + 2 * 61u);
    ASSERT_EQ(qvm_connect_network(-1), 0);
    settle();
    ::advance(1000);
    ASSERT_EQ(qvm_get_network_state(), DCONN_CONNECTED);
    int32_t rc = -1;
    ASSERT_EQ(run_on_manager([&] { rc = mgr_engine_start(); }), 0);
    ASSERT_EQ(rc, 0);
    ::advance(REPORTER_FIRST_TICK_MS);
    EXPECT_EQ(stats.wait_reports("emb", STATS_CMD_EVENT, 2), 2u);
    ASSERT_TRUE(wait_until([&] { return file().size() == 8; }, 10));
    std::vector<FakeHubs::Query> sent = stats.reports("emb", STATS_CMD_EVENT);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(report_fields(sent[0])["event"], "1");
    EXPECT_EQ(report_fields(sent[1])["event"], "2");
    EXPECT_EQ(stats.reports("emb", STATS_CMD_ONLINE).size(), 1u);
    EXPECT_TRUE(stats.reports("stat").empty());
    ASSERT_EQ(qvm_uninit(), 0);
    std::string left = file();
    ASSERT_EQ(left.size(), 8u + 61u);
    EXPECT_EQ(u32_at(left, 8 + 16 + 4 + 5 + 4 + 16 + 4), STATS_MANAGER_STOP);
    sim_conn_reset();
}

}  // namespace
