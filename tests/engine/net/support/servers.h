// Loopback servers for network tests: real nginx (Debian's nginx) started per test with its own
// configuration in a temporary folder, certificates made at test time with the openssl command,
// and a small scripted TCP server of our own for replies no real server gives. Everything listens
// on 127.0.0.1 only and is stopped by the destructors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path()/name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Runs a program with its arguments (no shell) and waits for it; true when it exits with 0. Its
// output goes to *output when given.
bool run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Writes bytes to a file (creating folders); true on success.
bool write_file(const std::string& path, const std::string& bytes);
// size bytes of a fixed pseudo-random pattern (the same for the same seed).
std::string pattern_bytes(size_t size, uint32_t seed = 1);

// A port that was free a moment ago on 127.0.0.1 (bind to port 0, then release).
uint16_t free_loopback_port();

// ---- Certificates ---------------------------------------------------------------------------
// A certificate authority made with the openssl command, and server certificates it signs.
struct TestCertificate {
    std::string cert;  // PEM file
    std::string key;   // PEM file
};

class TestCa {
public:
    // Makes the CA's key and certificate in dir (ca.pem, ca.key); ok() tells whether it worked.
    explicit TestCa(const std::string& dir, const std::string& name = "Korvane Test CA");
    bool ok() const { return ok_; }
    const std::string& cert() const { return cert_; }
    // A server certificate for the DNS names and IPv4 addresses given (subjectAltName), signed by
    // this CA, valid for days from now (a negative number: one that has expired); files
    // <dir>/<stem>.pem and <stem>.key. Empty paths on failure.
    TestCertificate issue(const std::string& stem, const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses = {}, int days = 2);

private:
    std::string dir_;
    std::string cert_;
    std::string key_;
    bool ok_ = false;
};

// ---- nginx ---------------------------------------------------------------------------------
struct NginxOptions {
    // One HTTPS server per certificate, each on its own port (https_port(i)).
    std::vector<TestCertificate> tls;
    // Rate of the /slow/ location (nginx limit_rate, bytes per second).
    uint32_t slow_rate = 102400;
    // Lines added inside each server block.
    std::string extra_server_config;
    // Lines added inside the http block (log formats, for example).
    std::string extra_http_config;
};

// nginx on 127.0.0.1, run as the current user with its prefix, configuration, pid, logs and
// temporary files in a folder of its own. Files are served from root(): everything under "/",
// "/slow/..." at the limited rate and "/norange/..." without range support (max_ranges 0).
class NginxServer {
public:
    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts nginx (picking free ports, retried when one is taken meanwhile) and waits until
    // every port accepts connections (5 s at most). false with error() telling why.
    bool start(const NginxOptions& options = {});
    void stop();
    bool running() const { return pid_ > 0; }

    // The served folder (also under "slow/" and "norange/").
    std::string root() const;
    // Puts a file into the served folder.
    bool put(const std::string& relative_path, const std::string& bytes);
    uint16_t http_port() const { return http_port_; }
    uint16_t https_port(size_t index = 0) const;
    const std::string& error() const { return error_; }
    // The access log so far (one request per line), with every request answered before the call
    // in it.
    std::string access_log() const;

private:
    bool try_start(const NginxOptions& options);
    bool wait_ready(const std::vector<uint16_t>& ports);

    TempDir dir_;
    int pid_ = -1;
    uint16_t http_port_ = 0;
    std::vector<uint16_t> https_ports_;
    std::string error_;
};

// ---- Python's http.server ------------------------------------------------------------------
// python3 -m http.server with its CGI handler on an ephemeral port of 127.0.0.1, serving root
// (scripts under root/cgi-bin/). Its CGI answers carry no length: they end with the connection.
class PythonServer {
public:
    PythonServer() = default;
    ~PythonServer() { stop(); }
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;
    // Starts the server and reads its port from its first line (10 s at most).
    bool start(const std::string& root);
    void stop();
    uint16_t port() const { return port_; }

private:
    int pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
};

// ---- Other web servers ---------------------------------------------------------------------
// Debian's lighttpd, or Python's http.server (which answers every request whole, ignoring
// ranges, and closes each connection), on 127.0.0.1 with a free port, serving root().
class WebServer {
public:
    enum class Kind { lighttpd, python };

    explicit WebServer(Kind kind) : kind_(kind) {}
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts the server (a port taken meanwhile is tried again) and waits until it accepts
    // connections (5 s at most); false with error() telling why.
    bool start();
    void stop();
    std::string root() const { return dir_.file("www"); }
    bool put(const std::string& relative_path, const std::string& bytes);
    uint16_t port() const { return port_; }
    // The server's process id (-1 when it does not run).
    int pid() const { return pid_; }
    const std::string& error() const { return error_; }
    // One line per request so far (with its status).
    std::string access_log() const;

private:
    bool try_start();

    Kind kind_;
    TempDir dir_;
    int pid_ = -1;
    uint16_t port_ = 0;
    std::string error_;
};

// ---- The scripted server -------------------------------------------------------------------
// A TCP server on 127.0.0.1 with an ephemeral port. With a handler, each accepted connection is
// handed to it and closed afterwards: on the server's thread, one at a time, or (concurrent) on
// a thread of its own, so that a connection the handler keeps open does not hold up the others;
// without one, accepted connections wait for the test to take them.
class ScriptedServer {
public:
    using Handler = std::function<void(int fd)>;

    ScriptedServer() = default;
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool start(Handler handler = nullptr, bool concurrent = false);
    // Stops accepting, waits for the handlers (a handler in hold_open returns at once).
    void stop();
    // Keeps the connection open, sending nothing, until the peer closes it (true), the server
    // stops or timeout_ms pass (false). Bytes the peer sends meanwhile are read and dropped.
    bool hold_open(int fd, int timeout_ms = 30000) const;
    uint16_t port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // Waits until at least n connections were accepted (the accept thread polls), at most
    // timeout_ms (a bound that only ends a hang); the count reached.
    int wait_accepted(int n, int timeout_ms = 30000) const;
    // Without a handler: the next accepted connection (the caller closes it), -1 after timeout_ms.
    int take_connection(int timeout_ms = 30000);

    // A handler that reads a request up to its blank line and sends `answer` whole (the
    // connection then closes).
    static Handler answer_with(std::string answer);

    // Helpers for handlers and tests (blocking, bounded by timeout_ms).
    static bool write_all(int fd, const void* data, size_t length);
    static bool write_all(int fd, const std::string& bytes) { return write_all(fd, bytes.data(), bytes.size()); }
    // Reads until marker has arrived (the bytes read go to *got); false on close or time-out.
    static bool read_until(int fd, const std::string& marker, std::string* got, int timeout_ms = 5000);
    // Reads exactly length bytes.
    static bool read_exact(int fd, size_t length, std::string* got, int timeout_ms = 5000);

private:
    void run();

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<int> waiting_;
    std::vector<std::thread> handlers_;  // concurrent mode
    bool concurrent_ = false;
};

// ---- HTTP text for scripted servers ----------------------------------------------------------
// The value of a header line of a request head ("" when absent).
std::string http_header_value(const std::string& head, const std::string& name);
// "Range: bytes=first-[last]": true with first and the end (exclusive, or size when open); false
// (first 0, end size) without a Range line.
bool http_request_range(const std::string& head, uint64_t size, uint64_t* first, uint64_t* end);
// The head of a 206 answer for bytes [first, end) of a file of size bytes; extra lines go before
// the blank line.
std::string http_partial_head(uint64_t first, uint64_t end, uint64_t size, const std::string& extra = "");
// A 200 answer with the whole content and its length.
std::string http_whole_answer(const std::string& content);
