/*
 * Gives network tests their surroundings: temporary folders, certificates made with openssl, real
 * web servers as child processes, and a socket server whose answers the test writes itself. nginx,
 * lighttpd and Python's server with a chosen port share one path: pick a free port, write the
 * settings, spawn, then wait until that very process listens, with fresh ports on another attempt.
 * The scripted server binds its own port and accepts on a thread, passing connections to a handler
 * or to a queue. Its static read and write helpers serve handlers and the log reader alike, and
 * the HTTP text functions at the end parse requests and build answers for them.
 */
#include "tests/engine/net/support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
constexpr const char* kPython = "/usr/bin/python3";
// Each attempt picks new ports, so one lost to another process between the choice and the bind
// costs only that attempt.
constexpr int kStartAttempts = 5;
constexpr int kReadyMs = 5000;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    // Never negative, because the result goes to poll(), where a negative time-out means to wait
    // without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Spawns argv with stdout and stderr into out_fd (or /dev/null when -1); the child's pid or -1.
pid_t spawn(const std::vector<std::string>& argv, int out_fd)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Reads by the child get end of file at once rather than taking the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // The p variant searches PATH, which lets callers name a program such as "openssl" without its
    // folder.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool connects(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Whether process pid holds the socket listening on 127.0.0.1:port. A port chosen free may be
// taken by another test's listener before the server binds it (the server then fails and ends);
// a connection alone would take that other listener for the server.
bool listens_in(int pid, uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        // State 0A is LISTEN. Established connections with the same local address, such as those
        // left by connects(), are passed over.
        if (address == local && state == "0A") {
            inode = node;
            break;
        }
    }
    if (inode.empty())
        return false;
    // The socket's inode ties the table's entry to a process: a descriptor of pid that holds it is
    // a link reading "socket:[inode]". With the error code, a process that has just ended yields
    // no match instead of an exception.
    std::error_code ec;
    std::string want = "socket:[" + inode + "]";
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec).string() == want)
            return true;
    }
    return false;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string current_user()
{
    // The user database may have no entry for the id, hence the null test.
    passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

// Waits until every port accepts connections (kReadyMs at most); false when the process ends
// meanwhile (a port was taken, or a bad configuration: *pid becomes -1) or time runs out.
bool wait_listening(int* pid, const std::vector<uint16_t>& ports)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(kReadyMs);
    // Ports are checked in turn, and one that has passed is not tried again; the deadline covers
    // all of them together.
    size_t next = 0;
    while (next < ports.size()) {
        int status = 0;
        // A successful waitpid has reaped the child, so its number may be reused by the system.
        // Setting the pid to -1 keeps end_process() from signalling a stranger.
        if (waitpid(*pid, &status, WNOHANG) == *pid) {
            *pid = -1;
            return false;
        }
        if (connects(ports[next]) && listens_in(*pid, ports[next])) {
            ++next;
            continue;
        }
        if (remaining_ms(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Ends a server process started here and waits for it.
void end_process(int* pid)
{
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    int status = 0;
    // A signal may interrupt the wait; leaving then would forget a child that has not been reaped.
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    *pid = -1;
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // Also true at end of file or on an error of the descriptor; the read that follows tells
    // which.
    return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

// ---- Files and programs --------------------------------------------------------------------

TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place, so templ holds the real name afterwards. On
    // failure path_ stays empty, which NginxServer::start() tests for.
    std::string templ = (fs::temp_directory_path() / "kvnet_XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr)
        path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error code form does not throw, which matters inside a destructor.
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const
{
    return path_ + "/" + name;
}

bool run_program(const std::vector<std::string>& argv, std::string* output)
{
    int fds[2] = {-1, -1};
    if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = spawn(argv, output != nullptr ? fds[1] : -1);
    if (output != nullptr) {
        // Our copy of the write end must go before the loop, or read() would never report end of
        // file.
        close(fds[1]);
        char buffer[4096];
        ssize_t n = 0;
        // The output is drained before waitpid: a child blocked on a full pipe could not exit. The
        // loop ends when the last holder of the write end has closed it.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<size_t>(n));
        close(fds[0]);
    }
    // Tested only now so that the pipe is closed in either case; with no child the loop above met
    // end of file at once.
    if (pid < 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as a failure, just like a nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_file(const std::string& path, const std::string& bytes)
{
    std::error_code ignored;
    // Errors are ignored here because a missing folder makes the opening below fail, which the
    // result reports.
    fs::create_directories(fs::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string pattern_bytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    // The same seed gives the same bytes, and a shorter result is the beginning of a longer one.
    // Seed 0 starts from x = 1; the three shifts turn it into 0x42021, so the first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

uint16_t free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port field is left at 0, which asks the kernel for a free one; getsockname then tells
    // which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    // From here on the port is free for anyone, so the number is a proposal and not a reservation.
    // Callers must cope with finding it taken.
    close(fd);
    return port;
}

// ---- Certificates ---------------------------------------------------------------------------

TestCa::TestCa(const std::string& dir, const std::string& name) : dir_(dir)
{
    cert_ = dir + "/ca.pem";
    key_ = dir + "/ca.key";
    // A self-signed certificate whose extensions allow it to sign others. The key has no
    // passphrase, so issue() can use it without a prompt. ok_ records the outcome, and issue()
    // gives nothing without it.
    ok_ = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key_, "-out", cert_, "-days", "2", "-subj", "/CN=" + name,
                       "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCertificate TestCa::issue(const std::string& stem, const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses, int days)
{
    std::string names;
    for (const std::string& d : dns_names)
        names += (names.empty() ? "DNS:" : ",DNS:") + d;
    for (const std::string& ip : ip_addresses)
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    std::string ext = dir_ + "/" + stem + ".ext";
    std::string csr = dir_ + "/" + stem + ".csr";
    TestCertificate c{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
    std::string common = dns_names.empty() ? "server" : dns_names.front();
    // The chain stops at the first failure, and its order matters: signing reads the extension
    // file and the request that the two steps before it wrote. The names go in through the
    // extension file at signing time, not through the request.
    bool ok = ok_ &&
              write_file(ext, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + names + "\n") &&
              run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", c.key, "-out", csr, "-subj", "/CN=" + common}) &&
              run_program({"openssl", "x509", "-req", "-in", csr, "-CA", cert_, "-CAkey", key_,
                           "-CAcreateserial", "-out", c.cert, "-days", std::to_string(days), "-extfile", ext});
    // On failure both paths are empty, which is how a caller can tell.
    return ok ? c : TestCertificate{};
}

// ---- nginx ---------------------------------------------------------------------------------

NginxServer::NginxServer() = default;

NginxServer::~NginxServer()
{
    stop();
}

std::string NginxServer::root() const
{
    return dir_.file("www");
}

bool NginxServer::put(const std::string& relative_path, const std::string& bytes)
{
    return write_file(root() + "/" + relative_path, bytes);
}

uint16_t NginxServer::https_port(size_t index) const
{
    return index < https_ports_.size() ? https_ports_[index] : 0;
}

// nginx writes a request's log line after its last byte went out, in the same turn of its one
// worker's event loop; a client that has the whole answer may still look before that line is
// there. A request of our own that nginx has answered shows that every earlier turn has ended:
// the log is read after one (and its own line left out).
std::string NginxServer::access_log() const
{
    const std::string marker = "/.kv-log-sync";
    // A stopped server writes nothing more, so its log is read without the extra request.
    if (pid_ > 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(http_port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ScriptedServer::write_all(fd, "GET " + marker + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
            // The answer ends with the connection; a bound that only ends a hang.
            auto deadline = Clock::now() + std::chrono::seconds(5);
            char buffer[4096];
            // What arrives is thrown away; only the end of the connection counts.
            while (wait_readable(fd, remaining_ms(deadline)) && recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
        if (fd >= 0)
            close(fd);
    }
    std::istringstream lines(read_text(dir_.file("access.log")));
    std::string log;
    for (std::string line; std::getline(lines, line);) {
        // Drops the lines of the synchronising requests, those of earlier calls included.
        if (line.find(marker) == std::string::npos)
            log += line + "\n";
    }
    return log;
}

bool NginxServer::start(const NginxOptions& options)
{
    if (dir_.path().empty()) {
        error_ = "no temporary folder";
        return false;
    }
    // The folders for the two special locations exist even before a file is put there, and tmp is
    // the parent of the temporary paths named in the configuration.
    for (const char* sub : {"www/slow", "www/norange", "tmp"})
        fs::create_directories(dir_.file(sub));
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (try_start(options))
            return true;
    }
    return false;
}

bool NginxServer::try_start(const NginxOptions& options)
{
    http_port_ = free_loopback_port();
    https_ports_.clear();
    for (size_t i = 0; i < options.tls.size(); ++i)
        https_ports_.push_back(free_loopback_port());

    const std::string& d = dir_.path();
    // The same text goes into the plain server and each TLS server, so a path behaves alike on all
    // ports. Files below slow are sent at a limited rate, and max_ranges 0 makes nginx ignore
    // Range below norange.
    std::string locations =
        "    root " + d + "/www;\n"
        "    location /slow/ { limit_rate " + std::to_string(options.slow_rate) + "; }\n"
        "    location /norange/ { max_ranges 0; }\n" +
        options.extra_server_config;
    std::ostringstream conf;
    // Without a daemon or a master process the spawned pid is itself the one that holds the
    // listening sockets. listens_in() looks only at that pid's descriptors, and stop() signals
    // only that pid.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n";
    // nginx heeds this directive only with root's rights and warns about it otherwise. Naming the
    // current user keeps access to the temporary folder, which mkdtemp opens to its owner alone.
    if (geteuid() == 0)
        conf << "user " << current_user() << ";\n";
    conf << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log " << d << "/access.log;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile off;\n"
         << options.extra_http_config
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n" << locations << "  }\n";
    // The certificate at index i is served on https_ports_[i], the number that https_port(i)
    // returns.
    for (size_t i = 0; i < options.tls.size(); ++i) {
        conf << "  server {\n    listen 127.0.0.1:" << https_ports_[i] << " ssl;\n"
             << "    ssl_certificate " << options.tls[i].cert << ";\n"
             << "    ssl_certificate_key " << options.tls[i].key << ";\n"
             << locations << "  }\n";
    }
    conf << "}\n";
    std::string conf_path = dir_.file("nginx.conf");
    if (!write_file(conf_path, conf.str())) {
        error_ = "cannot write nginx.conf";
        return false;
    }
    std::string log_path = dir_.file("nginx.out");
    // Takes what nginx prints itself, such as complaints about the configuration; truncated so
    // that an attempt reports only its own output.
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn({kNginx, "-p", d + "/", "-c", conf_path, "-e", d + "/error.log"}, out);
    // The child has its own copies on 1 and 2, so ours can go whether or not the spawn worked.
    if (out >= 0)
        close(out);
    if (pid_ < 0) {
        error_ = "cannot run " + std::string(kNginx);
        return false;
    }
    std::vector<uint16_t> ports = https_ports_;
    ports.push_back(http_port_);
    if (wait_ready(ports))
        return true;
    // Read before the next attempt truncates the output file. After the last attempt this text is
    // what remains as the error.
    error_ = read_text(dir_.file("error.log")) + read_text(log_path);
    stop();
    return false;
}

bool NginxServer::wait_ready(const std::vector<uint16_t>& ports)
{
    return wait_listening(&pid_, ports);
}

void NginxServer::stop()
{
    end_process(&pid_);
}

// ---- Other web servers ---------------------------------------------------------------------

WebServer::~WebServer()
{
    stop();
}

bool WebServer::put(const std::string& relative_path, const std::string& bytes)
{
    return write_file(root() + "/" + relative_path, bytes);
}

bool WebServer::start()
{
    fs::create_directories(root());
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (try_start())
            return true;
    }
    return false;
}

bool WebServer::try_start()
{
    // Chosen anew in every attempt, so port() is only meaningful after start() has succeeded.
    port_ = free_loopback_port();
    std::vector<std::string> argv;
    if (kind_ == Kind::lighttpd) {
        std::ostringstream conf;
        conf << "server.document-root = \"" << root() << "\"\n"
             << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
             << "server.errorlog = \"" << dir_.file("error.log") << "\"\n"
             << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
             << "server.modules += (\"mod_accesslog\")\n"
             << "accesslog.filename = \"" << dir_.file("access.log") << "\"\n";
        if (!write_file(dir_.file("lighttpd.conf"), conf.str())) {
            error_ = "cannot write lighttpd.conf";
            return false;
        }
        // -D keeps lighttpd in the foreground, so the spawned pid is the listener that
        // wait_listening() looks for.
        argv = {kLighttpd, "-D", "-f", dir_.file("lighttpd.conf")};
    } else {
        argv = {kPython, "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1", "--directory", root()};
    }
    std::string log_path = dir_.file("server.out");
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn(argv, out);
    if (out >= 0)
        close(out);
    if (pid_ < 0) {
        error_ = "cannot run " + argv[0];
        return false;
    }
    // Ready only when this very process holds the port, as with nginx.
    if (wait_listening(&pid_, {port_}))
        return true;
    error_ = read_text(dir_.file("error.log")) + read_text(log_path);
    stop();
    return false;
}

std::string WebServer::access_log() const
{
    // Python's server logs its requests to stderr, which spawn() sent to server.out together with
    // stdout; lighttpd writes a file of its own.
    return read_text(dir_.file(kind_ == Kind::lighttpd ? "access.log" : "server.out"));
}

void WebServer::stop()
{
    end_process(&pid_);
}

// ---- Python's http.server -------------------------------------------------------------------

bool PythonServer::start(const std::string& root)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    // The child does nothing but dup2 and exec. If the exec fails, _exit leaves without running
    // the exit handlers and buffers copied from the test process.
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        // Port 0 lets the server take a free port itself, so no other process can get in between;
        // the number must then be read from its announcement. -u turns off buffering, without
        // which the line could stay in the server while stdout is a pipe.
        execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "--cgi", "--bind", "127.0.0.1", "--directory",
              root.c_str(), "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Leaves the child as the only writer, so its early death ends the loop below through end of
    // file.
    close(out[1]);
    out_ = out[0];
    if (pid_ < 0)
        return false;
    // "Serving HTTP on 127.0.0.1 port N (http://...) ..."
    std::string line;
    Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    // One read may bring only a part of the line, so pieces are collected up to the line break.
    // Waiting in steps of 100 ms lets the deadline be checked in between.
    while (line.find('\n') == std::string::npos && Clock::now() < until) {
        if (!wait_readable(out_, 100))
            continue;
        char c[256];
        ssize_t n = read(out_, c, sizeof c);
        if (n <= 0)
            break;
        line.append(c, static_cast<size_t>(n));
    }
    size_t at = line.find(" port ");
    if (at == std::string::npos)
        return false;
    // " port " has 6 characters, so the number starts at at + 6, and atoi stops at the blank after
    // it. Text without a number gives 0 and a false result.
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + at + 6));
    return port_ != 0;
}

void PythonServer::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    // Also needed after a start that failed once the pipe was open, since out_ is set before the
    // outcome is known.
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

// ---- The scripted server -------------------------------------------------------------------

ScriptedServer::~ScriptedServer()
{
    stop();
}

bool ScriptedServer::start(Handler handler, bool concurrent)
{
    handler_ = std::move(handler);
    concurrent_ = concurrent;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return false;
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 again means one of the kernel's choice, but here the socket stays bound, so nobody
    // can take it before use.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Set before the thread starts, so a handler can already rely on port(). Clearing stopping_
    // allows a new start after stop().
    port_ = ntohs(a.sin_port);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Accepts until stopping_ is set and hands each connection on in one of three ways: to the handler
// on a thread of its own, to the handler on this thread (the next connection then waits until it
// returns), or, without a handler, to the queue that take_connection() empties. With a handler the
// descriptor is closed here after it returns, so a handler must not close it.
void ScriptedServer::run()
{
    while (!stopping_.load()) {
        // The short wait bounds how long stop() has to wait for this thread when nobody connects.
        if (!wait_readable(listen_fd_, 20))
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before the handler runs, so wait_accepted() may return while the connection is
        // still being served.
        ++accepted_;
        if (handler_ && concurrent_) {
            // Finished threads stay in the list until stop() joins them.
            handlers_.emplace_back([this, fd] {
                handler_(fd);
                close(fd);
            });
            continue;
        }
        if (handler_) {
            handler_(fd);
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(fd);
        ready_.notify_all();
    }
}

void ScriptedServer::stop()
{
    if (listen_fd_ < 0)
        return;
    // The order matters: once the accepting thread is joined, handlers_ can no longer grow and is
    // walked without a lock. The handlers are joined, not interrupted, so each must return by
    // itself; hold_open() helps by watching stopping_.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    for (std::thread& t : handlers_)
        t.join();
    handlers_.clear();
    close(listen_fd_);
    listen_fd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Connections nobody took still belong to the server; those handed out by take_connection()
    // are no longer in the list.
    for (int fd : waiting_)
        close(fd);
    waiting_.clear();
}

ScriptedServer::Handler ScriptedServer::answer_with(std::string answer)
{
    // The closure owns its copy of the answer, so it may outlive the caller's string. The answer
    // is written even when the request's head did not arrive in full.
    return [answer = std::move(answer)](int fd) {
        std::string got;
        read_until(fd, "\r\n\r\n", &got);
        write_all(fd, answer);
    };
}

int ScriptedServer::take_connection(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested under the lock, so a connection queued before the call is returned
    // at once and a stray wake-up does no harm.
    if (!ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !waiting_.empty(); }))
        return -1;
    int fd = waiting_.front();
    waiting_.pop_front();
    // From here on the caller owns the descriptor and has to close it.
    return fd;
}

bool ScriptedServer::write_all(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole test process. send() may take less than asked, so the loop goes on from
        // where it stopped.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ScriptedServer::read_until(int fd, const std::string& marker, std::string* got, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    // Searches all of got, so a marker split over two reads is found, and one already there needs
    // no read at all. Bytes beyond the marker, such as the start of a body, stay in got for the
    // caller.
    while (got->find(marker) == std::string::npos) {
        if (!wait_readable(fd, remaining_ms(deadline)))
            return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool ScriptedServer::read_exact(int fd, size_t length, std::string* got, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    // Only new bytes count towards length, not what got held before.
    size_t start = got->size();
    while (got->size() - start < length) {
        if (!wait_readable(fd, remaining_ms(deadline)))
            return false;
        // Never asks for more than is still missing, so later data stays in the socket: a length
        // of 5000 is read as at most 4096 and then the rest.
        size_t want = std::min(sizeof buffer, length - (got->size() - start));
        ssize_t n = recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Keeps a connection open without answering and throws away what the peer sends. True means the
// peer ended it, by a close or an error; false means that the time ran out or the server is
// stopping.
bool ScriptedServer::hold_open(int fd, int timeout_ms) const
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    while (!stopping_.load() && remaining_ms(deadline) > 0) {
        if (!wait_readable(fd, 20))
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

int ScriptedServer::wait_accepted(int n, int timeout_ms) const
{
    // Counts its sleeps of 5 ms instead of reading a clock. The result is the current count, which
    // is below n after a time-out and may also be above it.
    for (int waited = 0; accepted_.load() < n && waited < timeout_ms; waited += 5)
        usleep(5000);
    return accepted_.load();
}

// ---- HTTP text for scripted servers ----------------------------------------------------------

std::string http_header_value(const std::string& head, const std::string& name)
{
    // The line break in front makes the name match only at the start of a header line: "Range" is
    // not found inside "If-Range". The case must match exactly.
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // The 4 skips the line break before the name and the colon and blank after it.
    size_t start = at + 4 + name.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

bool http_request_range(const std::string& head, uint64_t size, uint64_t* first, uint64_t* end)
{
    std::string range = http_header_value(head, "Range");
    *first = 0;
    *end = size;
    if (range.empty())
        return false;
    unsigned long long a = 0;
    unsigned long long b = 0;
    // The last position is inclusive and end is not: of 1000 bytes, "bytes=100-199" gives 100 and
    // 200. "bytes=100-" fills only a, so end stays 1000, and so it does for "bytes=100-4999",
    // where b + 1 is beyond the size.
    int n = std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b);
    *first = a;
    if (n == 2 && b + 1 < size)
        *end = b + 1;
    return true;
}

std::string http_partial_head(uint64_t first, uint64_t end, uint64_t size, const std::string& extra)
{
    // Takes an exclusive end, as http_request_range() delivers it: 100, 200 and 1000 give a length
    // of 100 and "bytes 100-199/1000". end must be greater than first, and extra must consist of
    // complete header lines, each with its line break.
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(end - first) +
           "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
           std::to_string(size) + "\r\n" + extra + "\r\n";
}

std::string http_whole_answer(const std::string& content)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
}
