// The socket layer against real nginx on loopback: a download under a speed limit keeps to the
// limit, and downloads over HTTPS with a CA made at test time arrive byte for byte, while a
// wrong host name, an untrusted certificate and a server that does not speak TLS each fail with
// their own code.
#include "base/settings/settings.h"
#include "base/thread/thread_status.h"
#include "base/trace/trace.h"
#include "engine/net/socket_proxy.h"
#include "engine/net/socket_status.h"
#include "engine/net/speed_limit.h"
#include "platform/sim_device.h"
#include "tests/base/file/support/device_tree.h"
#include "tests/base/support/pools.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/servers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

using Clock = std::chrono::steady_clock;

// One GET over the socket layer, run by callbacks on the engine thread: connect by name (TLS
// when a server name is given), send the request, receive until the server closes.
struct Fetch {
    std::string host;
    uint16_t port = 0;
    std::string tls_name;     // empty: plain
    std::string path;
    bool limited = true;      // the limiter's forms, else the direct ones
    uint32_t chunk = 16384;   // receive size
    int receive_window = 0;   // non-zero: the socket's kernel receive buffer

    VzSocket socket = VZ_INVALID_SOCKET;
    std::string request;
    std::vector<uint8_t> buffer;
    std::string received;
    std::vector<std::pair<Clock::time_point, uint32_t>> reads;
    uint32_t last_pending = 0;
    std::promise<int32_t> done;

    void finish(int32_t status, uint32_t pending)
    {
        last_pending = pending;
        socket_proxy_close(socket);
        done.set_value(status);
    }

    void receive()
    {
        int32_t rc = limited ? socket_proxy_recv_some(socket, buffer.data(), chunk, on_received, this)
                             : socket_proxy_recv_some_direct(socket, buffer.data(), chunk, on_received, this);
        if (rc != 0)
            finish(rc, 0);
    }

    static int32_t on_received(int32_t status, uint32_t pending, uint8_t* data, uint32_t bytes, void* user)
    {
        auto* f = static_cast<Fetch*>(user);
        f->received.append(reinterpret_cast<char*>(data), bytes);
        if (bytes > 0)
            f->reads.emplace_back(Clock::now(), bytes);
        if (status == 0)
            f->receive();
        else
            f->finish(status == SOCKET_CLOSED ? 0 : status, pending);
        return 0;
    }

    static int32_t on_sent(int32_t status, uint32_t pending, uint8_t*, uint32_t, void* user)
    {
        auto* f = static_cast<Fetch*>(user);
        if (status != 0)
            f->finish(status, pending);
        else
            f->receive();
        return 0;
    }

    static int32_t on_connected(int32_t status, uint32_t pending, void* user)
    {
        auto* f = static_cast<Fetch*>(user);
        if (status != 0) {
            f->finish(status, pending);
            return 0;
        }
        auto* data = reinterpret_cast<uint8_t*>(f->request.data());
        auto length = static_cast<uint32_t>(f->request.size());
        int32_t rc = f->limited ? socket_proxy_send(f->socket, data, length, on_sent, f)
                                : socket_proxy_send_direct(f->socket, data, length, on_sent, f);
        if (rc != 0)
            f->finish(rc, 0);
        return 0;
    }

    // On the engine thread.
    int32_t start()
    {
        request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        buffer.resize(chunk);
        int32_t rc = socket_proxy_create(&socket, VZ_SOCK_STREAM);
        if (rc == 0 && receive_window != 0)
            setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_window, sizeof receive_window);
        if (rc == 0 && !tls_name.empty())
            rc = socket_proxy_set_tls(socket, tls_name.c_str());
        if (rc == 0)
            rc = socket_proxy_connect_host(socket, host.c_str(), port, on_connected, this);
        if (rc != 0 && socket != VZ_INVALID_SOCKET)
            socket_proxy_close(socket);
        return rc;
    }

    // The whole exchange: the final status (0 when the server closed after its answer).
    int32_t run(EngineNet& engine)
    {
        std::future<int32_t> result = done.get_future();
        int32_t rc = engine.call([this] { return start(); });
        if (rc != 0)
            return rc;
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return -999;
        return result.get();
    }

    std::string body() const
    {
        size_t end = received.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : received.substr(end + 4);
    }
};

class NginxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        TestCa ca(dir.path());
        ASSERT_TRUE(ca.ok());
        TestCertificate trusted = ca.issue("files", {"files.test"}, {"127.0.0.1"});
        ASSERT_FALSE(trusted.cert.empty());
        std::filesystem::create_directories(dir.path() + "/other");
        TestCa unknown(dir.path() + "/other", "Unknown CA");
        ASSERT_TRUE(unknown.ok());
        TestCertificate untrusted = unknown.issue("files", {"files.test"}, {"127.0.0.1"});
        ASSERT_FALSE(untrusted.cert.empty());

        NginxOptions options;
        options.tls = {trusted, untrusted};
        content = pattern_bytes(7 * 49152, 7);
        ASSERT_TRUE(nginx.put("data.bin", content));
        ASSERT_TRUE(nginx.start(options)) << nginx.error();

        sim_program_folder_set(dir.path().c_str());
        EXPECT_EQ(settings_preset_string("socket_proxy.tls_ca_file", "ca.pem"), 0);
        sim_resolver_set("files.test", loopback_ip(1));
        sim_resolver_set("wrong.test", loopback_ip(1));
        ASSERT_EQ(engine.start(), 0);
    }

    void TearDown() override
    {
        engine.stop();
        sim_folders_reset();
        nginx.stop();
    }

    Fetch fetch(uint16_t port, const std::string& tls_name, bool limited = true)
    {
        Fetch f;
        f.host = "files.test";
        f.port = port;
        f.tls_name = tls_name;
        f.path = "/data.bin";
        f.limited = limited;
        return f;
    }

    TempDir dir;
    NginxServer nginx;
    EngineNet engine;
    std::string content;
};

// Under a 100 KB/s limit a download moves two 48 KB receives per budget second (the receive
// chunk is half the rate, rounded down to 8 KB steps), so its rate over whole budget seconds is
// 96% of the limit. Measured from the first burst after the start (which spends the budget set
// with the limit) to the last one. The kernel must be able to hold a burst: with the default
// loopback window (about 64 KB) the second receive of each second would find less than a chunk
// waiting, and the test would measure the window instead of the limiter.
TEST_F(NginxTest, DownloadKeepsToTheSpeedLimit)
{
    engine.run([] { speed_limit_set(100, -1); });
    uint32_t chunk = 0;
    engine.run([&] { chunk = speed_limit_get_recv_chunk(); });
    ASSERT_EQ(chunk, 49152u);

    Fetch f = fetch(nginx.http_port(), "");
    f.chunk = chunk;
    f.receive_window = 4 * static_cast<int>(chunk);
    ASSERT_EQ(f.run(engine), 0);
    EXPECT_EQ(f.body(), content);
    EXPECT_EQ(f.last_pending, 0u);
    // The engine-wide speed, asked from another thread (as the manager does), still sees the
    // download in its window.
    EXPECT_GT(speed_limit_get_download_speed(), 0u);

    // Bursts: reads more than 400 ms after the previous one start a new budget second.
    std::vector<size_t> starts = {0};
    for (size_t i = 1; i < f.reads.size(); ++i) {
        if (f.reads[i].first - f.reads[i - 1].first > std::chrono::milliseconds(400))
            starts.push_back(i);
    }
    ASSERT_GE(starts.size(), 4u) << "reads: " << f.reads.size();
    // Each whole budget second (the bursts between the first and the last) moves close to the
    // limit. Counted in bytes, not against the wall clock: a descheduled thread stretches a
    // second, and may split or join one burst, which the median leaves out.
    std::vector<uint64_t> burst_bytes;
    for (size_t k = 1; k + 1 < starts.size(); ++k) {
        uint64_t bytes = 0;
        for (size_t i = starts[k]; i < starts[k + 1]; ++i)
            bytes += f.reads[i].second;
        burst_bytes.push_back(bytes);
    }
    std::sort(burst_bytes.begin(), burst_bytes.end());
    EXPECT_NEAR(static_cast<double>(burst_bytes[burst_bytes.size() / 2]), 102400.0, 10240.0)
        << "bursts: " << ::testing::PrintToString(burst_bytes);
    // Never faster than the limit: by each read, what arrived is at most the budget of the
    // seconds begun since the first read (and the one set with the limit before it). A late
    // thread only lowers the rate, so this holds on any machine.
    uint64_t arrived = 0;
    for (const auto& [at, bytes] : f.reads) {
        arrived += bytes;
        double seconds = std::chrono::duration<double>(at - f.reads.front().first).count();
        EXPECT_LE(static_cast<double>(arrived), 102400.0 * (seconds + 2.0)) << "after " << seconds << " s";
    }
}

TEST_F(NginxTest, HttpsDownloadsArriveByteForByte)
{
    for (bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "limited forms" : "direct forms");
        Fetch f = fetch(nginx.https_port(0), "files.test", limited);
        ASSERT_EQ(f.run(engine), 0);
        EXPECT_EQ(f.received.substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_TRUE(f.body() == content) << f.body().size() << " bytes";
        EXPECT_EQ(f.last_pending, 0u);
    }
}

// Each failure is traced with OpenSSL's reason and the certificate check's result, in OpenSSL's
// own words.
TEST_F(NginxTest, TlsFailuresHaveTheirOwnCodes)
{
    struct Case {
        const char* what;
        const char* host;
        const char* tls_name;
        int server;  // 0 trusted HTTPS, 1 untrusted HTTPS, 2 plain HTTP
        int32_t status;
        const char* traced;  // in the trace line of the failure (none for a success)
    } const cases[] = {
        {"the certificate's address", "127.0.0.1", "127.0.0.1", 0, 0, nullptr},
        {"wrong host name", "wrong.test", "wrong.test", 0, SOCKET_PROXY_TLS_HOST_MISMATCH,
         "certificate verify failed; certificate check 62 (hostname mismatch)"},
        {"untrusted certificate", "files.test", "files.test", 1, SOCKET_PROXY_TLS_CERT_UNTRUSTED,
         "certificate verify failed; certificate check 20 (unable to get local issuer certificate)"},
        {"no TLS on the port", "files.test", "files.test", 2, SOCKET_PROXY_TLS_HANDSHAKE_FAILED,
         "reason error:"},
    };
    std::string trace_path = ::testing::TempDir() + "tls_trace_" + std::to_string(getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(trace_path.c_str());
        ASSERT_EQ(trace_set_output(trace_path.c_str()), 0);
        ASSERT_EQ(trace_configure("socket"), 0);
        Fetch f = fetch(c.server == 2 ? nginx.http_port() : nginx.https_port(c.server), c.tls_name);
        f.host = c.host;
        int32_t status = f.run(engine);
        (void)trace_configure(nullptr);
        (void)trace_set_output(nullptr);
        std::string traced = read_linux_file(trace_path);
        unlink(trace_path.c_str());
        if (c.traced != nullptr) {
            EXPECT_NE(traced.find(std::string("tls ") + c.tls_name + ": the handshake"), std::string::npos) << traced;
            EXPECT_NE(traced.find(c.traced), std::string::npos) << traced;
        } else {
            EXPECT_EQ(traced.find("tls "), std::string::npos) << traced;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(f.last_pending, 0u);
        if (c.status == 0) {
            EXPECT_TRUE(f.body() == content);
        }
    }
}

// What the filter holds is cancelled with the socket: the receive waiting for a silent server
// completes with -2, with nothing left pending.
TEST_F(NginxTest, CancelOnASecuredSocket)
{
    SocketEvents events;
    VzSocket s = VZ_INVALID_SOCKET;
    ASSERT_EQ(engine.call([&] {
                  int32_t rc = socket_proxy_create(&s, VZ_SOCK_STREAM);
                  if (rc == 0)
                      rc = socket_proxy_set_tls(s, "files.test");
                  if (rc == 0)
                      rc = socket_proxy_connect_host(s, "files.test", nginx.https_port(0), SocketEvents::on_connect, events.tag(1));
                  return rc;
              }),
              0);
    SocketEvent e;
    ASSERT_TRUE(events.wait(1, &e));
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.pending, 0u);

    uint8_t buffer[64];
    ASSERT_EQ(engine.call([&] { return socket_proxy_recv_some(s, buffer, sizeof buffer, SocketEvents::on_transfer, events.tag(2)); }), 0);
    ASSERT_EQ(engine.call([&] { return socket_proxy_recv_some_direct(s, buffer, sizeof buffer, SocketEvents::on_transfer, events.tag(2)); }), 0);
    uint32_t count = 0;
    engine.run([&] { EXPECT_EQ(socket_proxy_pending_count(s, ASYN_CLASS_STREAM, &count), 0); });
    EXPECT_GE(count, 2u);
    ASSERT_EQ(engine.call([&] { return socket_proxy_cancel(s, ASYN_CLASS_STREAM); }), 0);
    SocketEvent first;
    SocketEvent second;
    ASSERT_TRUE(events.wait(2, &first));
    ASSERT_TRUE(events.wait(2, &second));
    EXPECT_EQ(first.status, -2);
    EXPECT_EQ(second.status, -2);
    EXPECT_GE(first.pending, 1u);
    EXPECT_EQ(second.pending, 0u);
    engine.run([&] { socket_proxy_close(s); });
}

}  // namespace
