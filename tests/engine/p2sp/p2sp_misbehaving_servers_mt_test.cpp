// Downloads through the engine's public calls from servers on loopback that misbehave in one way
// on every answer: our hostile server (HTTP and FTP, tests/engine/net/support/hostile_server.h),
// a port nothing listens on, a listener that never accepts, and nginx with certificates that must
// not be trusted. Every row must end within 90 s, counted on the steered clock with the default
// settings: with the file byte-identical, or failed with the cause named in the low 16 bits of
// the failure code. Nothing may be reported complete that is not, nothing may be written outside
// the download folder, and where bytes came before the failure, what the state file records as
// written holds them.
#include "base/settings/settings.h"
#include "base/trace/status_name.h"
#include "engine/engine_api.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/ftp/ftp_status.h"
#include "engine/net/http/http_status.h"
#include "engine/net/socket_status.h"
#include "platform/sim_device.h"
#include "platform/vz_errno.h"
#include "tests/engine/net/support/hostile_server.h"
#include "tests/engine/net/support/servers.h"
#include "tests/engine/support/engine_env.h"
#include "tests/engine/support/recorded_ranges.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// Smaller under the sanitizers, which slow every byte down.
#ifdef KV_SANITIZED
constexpr size_t kFileSize = 1000000 + 77;
constexpr size_t kLongStream = 16 << 20;
#else
constexpr size_t kFileSize = 4000000 + 77;
constexpr size_t kLongStream = 64 << 20;
#endif
constexpr uint32_t kBoundS = 90;
// The first request of a file of unknown size asks its first 256 KiB.
constexpr size_t kFirstPartKept = (256 << 10) - 1000;

// Where a row's URL points.
enum class Where {
    http,            // the hostile server's HTTP side, the row's behaviour
    ftp,             // its FTP side, the row's behaviour as the user
    ftp_missing,     // its FTP side, a file it does not have
    refused,         // a port nothing listens on
    connect_hangs,   // a listener whose queue is full: the connection is never accepted
    tls_untrusted,   // nginx, a certificate from a CA nobody trusts
    tls_wrong_host,  // nginx, a trusted certificate for another name
    tls_expired,     // nginx, a trusted certificate that has expired
    tls_plain_port,  // https to nginx's plain HTTP port (it answers the handshake with a 400 page)
    tls_good,        // nginx, a trusted certificate for 127.0.0.1: the file
    tls_to_plain,    // the same server, redirecting to a plain http address on loopback
    tls_to_ftp,      // the same server, redirecting to an ftp address on loopback
};

struct Row {
    const char* name;
    Where where;
    const char* behaviour;
    int32_t cause;       // 0: the file must arrive whole; else the low 16 bits of the failure code
    size_t size = kFileSize;
    // A failing row whose bytes came: the state file records at least this many, all right.
    size_t keeps = 0;
    bool one_stream = false;  // FTP: the file comes in one transfer, without REST
    uint32_t bound_s = kBoundS;  // steered seconds
    int32_t no_data_s = 0;       // connect_manager.no_data_timeout for the row (0: the default)
    int32_t pipes = 0;           // the task's pipe limits, as engine_fetch --pipes (0: the profile's)
    uint32_t at_least_s = 0;     // steered seconds the row must take at least (a silence waited out)
};

// A listener that never accepts, its queue filled by two connections of its own, so that a
// further connection attempt gets no answer at all.
class FullListener {
public:
    FullListener()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 0) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        for (int& fd : fillers_) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // The queue is full once a filler's handshake completed (it turns writable); the other
        // filler's handshake, and any after it, get no answer.
        pollfd waits[2] = {{fillers_[0], POLLOUT, 0}, {fillers_[1], POLLOUT, 0}};
        (void)poll(waits, 2, 10000);
    }
    ~FullListener()
    {
        for (int fd : fillers_)
            close(fd);
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    int fillers_[2] = {-1, -1};
    uint16_t port_ = 0;
};

// nginx with one HTTPS server per certificate that must be refused, shared by the table.
struct TlsServers {
    TempDir trusted_dir;
    TempDir other_dir;
    NginxServer nginx;
    std::string ca_file;
    bool ok = false;

    TlsServers()
    {
        TestCa trusted(trusted_dir.path(), "Korvane Test CA");
        TestCa other(other_dir.path(), "Nobody's CA");
        if (!trusted.ok() || !other.ok())
            return;
        NginxOptions options;
        options.tls = {other.issue("untrusted", {}, {"127.0.0.1"}),
                       trusted.issue("wrong_host", {"elsewhere.test"}),
                       trusted.issue("expired", {}, {"127.0.0.1"}, -1),
                       trusted.issue("good", {}, {"127.0.0.1"})};
        // Followed, the redirect would end at a loopback port nothing listens on.
        options.extra_server_config = "location = /downgrade.bin { return 302 http://127.0.0.1:" +
                                      std::to_string(free_loopback_port()) + "/file.bin; }" +
                                      "location = /to_ftp.bin { return 302 ftp://user:secret@127.0.0.1:" +
                                      std::to_string(free_loopback_port()) + "/file.bin; }";
        for (const TestCertificate& c : options.tls) {
            if (c.cert.empty())
                return;
        }
        ca_file = trusted.cert();
        // The rows' content (seed 21) at the size of the tls_good row.
        ok = nginx.put("file.bin", pattern_bytes(10000, 21)) && nginx.start(options);
    }
};

TlsServers* g_tls = nullptr;

// Every file under folder (relative paths).
std::set<std::string> files_under(const std::string& folder)
{
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file())
            out.insert(fs::relative(it->path(), folder).string());
    }
    return out;
}

class MisbehavingServers : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { g_tls = new TlsServers; }
    static void TearDownTestSuite()
    {
        delete g_tls;
        g_tls = nullptr;
    }
    void SetUp() override
    {
        // Trust the suite's CA as well as the system's (read at the engine's start).
        ASSERT_TRUE(g_tls->ok) << g_tls->nginx.error();
        ASSERT_EQ(settings_preset_string("socket_proxy.tls_ca_file", g_tls->ca_file.c_str()), 0);
        if (GetParam().no_data_s != 0) {
            ASSERT_EQ(settings_preset_int("connect_manager.no_data_timeout", GetParam().no_data_s), 0);
        }
        ASSERT_EQ(env.start(), 0);
        if (int32_t n = GetParam().pipes; n != 0) {
            ASSERT_TRUE(env.on_engine([n] {
                connect_manager_set_all_pipe_limits(n);
                connect_manager_set_pipes_per_server(n);
            }));
        }
    }
    void TearDown() override
    {
        EXPECT_EQ(env.stop(), 0);
        sim_clock_reset();
        settings_preset_clear();  // the next row presets its own
    }

    EngineEnv env;
};

std::string url_of(const Row& c, const HostileServer& server, const FullListener& full, const std::string& name)
{
    std::string loopback = "127.0.0.1:";
    switch (c.where) {
    case Where::http:
        return server.http_url(c.behaviour, name);
    case Where::ftp:
        return server.ftp_url(c.behaviour, name);
    case Where::ftp_missing:
        return server.ftp_url("good", "missing-" + name);
    case Where::refused:
        return "http://" + loopback + std::to_string(free_loopback_port()) + "/" + name;
    case Where::connect_hangs:
        return "http://" + loopback + std::to_string(full.port()) + "/" + name;
    case Where::tls_untrusted:
        return "https://" + loopback + std::to_string(g_tls->nginx.https_port(0)) + "/file.bin";
    case Where::tls_wrong_host:
        return "https://" + loopback + std::to_string(g_tls->nginx.https_port(1)) + "/file.bin";
    case Where::tls_expired:
        return "https://" + loopback + std::to_string(g_tls->nginx.https_port(2)) + "/file.bin";
    case Where::tls_plain_port:
        return "https://" + loopback + std::to_string(g_tls->nginx.http_port()) + "/file.bin";
    case Where::tls_good:
        return "https://" + loopback + std::to_string(g_tls->nginx.https_port(3)) + "/file.bin";
    case Where::tls_to_plain:
        return "https://" + loopback + std::to_string(g_tls->nginx.https_port(3)) + "/downgrade.bin";
    case Where::tls_to_ftp:
        return "https://" + loopback + std::to_string(g_tls->nginx.https_port(3)) + "/to_ftp.bin";
    }
    return "";
}

TEST_P(MisbehavingServers, EndWithTheFileOrANamedCauseWithinTheBound)
{
    const Row& c = GetParam();
    std::string content = pattern_bytes(c.size, 21);
    HostileServer server;
    std::string name = std::string(c.name) + ".bin";
    server.put(name, content);
    ASSERT_TRUE(server.start());
    FullListener full;
    std::set<std::string> before = files_under(env.tree().top);

    SteeredRun o = run_url_task_steered(url_of(c, server, full, name), name, c.bound_s);
    const char* state = o.info.state == TASK_STATE_SUCCEEDED ? "complete"
                        : o.info.state == TASK_STATE_FAILED  ? "failed"
                                                             : "running";
    std::printf("[ %-18s ] %s after %u ms (steered, %u steps moving it %u ms), failure code 0x%x: %s\n", c.name,
                state, o.steered_ms, o.steps, o.moved_ms, o.info.failure_code,
                status_name(static_cast<int32_t>(o.info.failure_code & 0xFFFF)));
    EXPECT_LE(o.moved_ms, c.bound_s * 1000u);
    EXPECT_GE(o.steered_ms, c.at_least_s * 1000u);
    // The task is stopped and deleted as its caller would (its files closed, what arrived
    // written), then the engine stops: the connections the server holds end.
    (void)qv_stop_task(o.id);  // a task that has ended may refuse
    EXPECT_EQ(qv_delete_task(o.id), 0);
    EXPECT_EQ(env.stop(), 0);
    server.stop();

    std::string data = env.card_file(name + ".kx");
    if (c.cause == 0) {
        EXPECT_EQ(o.info.state, TASK_STATE_SUCCEEDED) << "failure code 0x" << std::hex << o.info.failure_code;
        EXPECT_TRUE(read_linux_file(env.card_file(name)) == content);
        EXPECT_FALSE(linux_exists(data + ".cfg"));
    } else {
        EXPECT_EQ(o.info.state, TASK_STATE_FAILED);
        EXPECT_EQ(static_cast<int32_t>(o.info.failure_code & 0xFFFF), c.cause)
            << "failure code 0x" << std::hex << o.info.failure_code << " " << status_name(static_cast<int32_t>(o.info.failure_code & 0xFFFF));
        EXPECT_FALSE(linux_exists(env.card_file(name)));
    }
    if (c.one_stream) {
        size_t retr = 0;
        size_t rest = 0;
        for (const std::string& line : server.log()) {
            retr += line.rfind("RETR ", 0) == 0 ? 1 : 0;
            rest += line.rfind("REST ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(retr, 1u);
        EXPECT_EQ(rest, 0u);
    }
    if (c.keeps != 0) {
        // What arrived before the failure is on the disk, recorded, and right.
        RecordedRanges ranges;
        ASSERT_TRUE(state_file_recorded_ranges(data + ".cfg", &ranges));
        std::string on_disk = read_linux_file(data);
        uint64_t total = 0;
        for (const auto& [start, end] : ranges) {
            total += end - start;
            ASSERT_LE(end, content.size());
            EXPECT_TRUE(on_disk.compare(start, end - start, content, start, end - start) == 0)
                << "bytes " << start << "-" << end << " differ";
        }
        EXPECT_GE(total, c.keeps) << "too little of what came was kept";
    }
    // Nothing outside the download folder but the program's own files, and in it only the
    // download's.
    for (const std::string& f : files_under(env.tree().top)) {
        if (before.count(f) != 0)
            continue;
        std::string in_card = fs::relative(env.tree().top + "/" + f, env.tree().card).string();
        bool in_program = fs::relative(env.tree().top + "/" + f, env.tree().program).string().rfind("..", 0) != 0;
        EXPECT_TRUE(in_program || in_card == name || in_card == name + ".kx" || in_card == name + ".kx.cfg")
            << "written: " << f;
    }
}

// The rows. Those that fail end when their source is given up (its retries back off; four
// failures in a row of one kind give it up) and the hub queries of the test engine, refused on
// loopback, are over: about 30 s. Those whose server goes silent end once no byte has come for
// connect_manager.no_data_timeout (60 s), the cause being the silent attempt's own time-out.
// Those that complete run in real time.
const Row kRows[] = {
    // Servers that deliver, however oddly.
    {"small_file", Where::http, "good", 0, 10000},
    {"whole_file", Where::http, "good", 0},
    {"no_validator", Where::http, "novalidator", 0},
    {"no_ranges", Where::http, "norange", 0},
    {"ignore_ranges", Where::http, "ignore_ranges", 0},
    // An eighth of the file per connection, then a minute of silence: the file comes, slowly.
    // A request can go out on a kept-alive connection that has already sent its eighth: a header,
    // then silence until the receive time-out (60 s) again. After two such silences in a row no
    // byte has come for longer than the default no-data limit (60 s and 10 s of grace) and the
    // download is rightly given up: whether that happens depends on which pipe a range goes to.
    // The row is about getting the file through the silences: its limit sits through several.
    {"silent_eighth", Where::http, "silent_eighth", 0, kFileSize, 0, false, 600, 300},
    {"short_100", Where::http, "short_100", 0},
    {"cut_half", Where::http, "cut_half", 0},
    {"shifted_range", Where::http, "shifted_range", 0},
    {"empty_file", Where::http, "empty", 0, 0},
    {"ftp_file", Where::ftp, "good", 0},
    {"ftp_no_rest", Where::ftp, "norest", 0, kLongStream, 0, true},
    // No connection.
    {"refused", Where::refused, "", VZ_WSAECONNREFUSED},
    {"connect_hangs", Where::connect_hangs, "", VZ_WSAETIMEDOUT},
    {"redirect_closed", Where::http, "redirect_closed", VZ_WSAECONNREFUSED},
    {"tls_untrusted", Where::tls_untrusted, "", SOCKET_PROXY_TLS_CERT_UNTRUSTED},
    {"tls_wrong_host", Where::tls_wrong_host, "", SOCKET_PROXY_TLS_HOST_MISMATCH},
    {"tls_expired", Where::tls_expired, "", SOCKET_PROXY_TLS_CERT_UNTRUSTED},
    {"tls_plain_port", Where::tls_plain_port, "", SOCKET_PROXY_TLS_HANDSHAKE_FAILED},
    {"tls_good", Where::tls_good, "", 0, 10000},
    {"tls_to_plain", Where::tls_to_plain, "", HTTP_ERR_REDIRECT_TO_HTTP},
    {"tls_to_ftp", Where::tls_to_ftp, "", HTTP_ERR_REDIRECT_INSECURE},
    // Refusals and answers that cannot be read.
    {"busy", Where::http, "busy", HTTP_ERR_SERVER_BUSY},
    {"not_found", Where::http, "notfound", HTTP_ERR_NOT_FOUND},
    {"server_error", Where::http, "error", 500},
    {"redirect_loop", Where::http, "loop", HTTP_ERR_TOO_MANY_REDIRECTS},
    {"bad_chunk", Where::http, "bad_chunk", HTTP_ERR_BAD_CHUNK},
    {"huge_chunk", Where::http, "huge_chunk", HTTP_ERR_BAD_CHUNK},
    {"long_header", Where::http, "long_header", HTTP_ERR_PROTOCOL},
    // Answers shorter than announced: what came is kept.
    // The first request asks a part of 256 KiB, which this server ends 1000 bytes early, as it
    // ends every answer: the download gives up at that place.
    {"short_1000", Where::http, "short_1000", HTTP_ERR_ENDS_EARLY, kFileSize, kFirstPartKept},
    {"claims_more", Where::http, "claims_more", HTTP_ERR_ENDS_EARLY, kFileSize, kFileSize / 2},
    // Silence.
    {"silent_64k", Where::http, "silent_64k", VZ_WSAETIMEDOUT},
    {"silent_head", Where::http, "silent_head", VZ_WSAETIMEDOUT},
    // The same 64 KiB on every connection of four pipes: bytes sent again are no progress, so the
    // download ends as the silence reaches the no-data limit and its grace (60 s and 10 s).
    {"silent_64k_each", Where::http, "silent_64k_each", VZ_WSAETIMEDOUT, kFileSize, 0, false, kBoundS, 0, 4, 70},
    // FTP.
    {"ftp_wrong_password", Where::ftp, "badpass", FTP_ERR_LOGIN_REFUSED},
    {"ftp_missing", Where::ftp_missing, "", FTP_ERR_FILE_NOT_FOUND},
    {"ftp_silent_user", Where::ftp, "silent_user", FTP_ERR_TIMEOUT},
    {"ftp_long_reply", Where::ftp, "long_reply", FTP_ERR_BUFFER_FULL},
    {"ftp_size_more", Where::ftp, "size_more", FTP_ERR_ENDS_EARLY, kFileSize, kFileSize / 2},
};

INSTANTIATE_TEST_SUITE_P(Table, MisbehavingServers, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
