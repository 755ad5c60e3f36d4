/*
 * Starts FTP servers on the loopback address and runs downloads from them through the shared pipe
 * bench. The vsftpd server is a child process with a generated configuration, ready once its port
 * accepts a connection; the Python servers announce their port in a first output line instead. A
 * download hands the bench a set of callbacks that create, inspect and destroy one FTP resource,
 * while the bench core does the running. Served and received files can be compared by their
 * SHA-256 digest.
 */
#include "tests/engine/net/support/ftp_bench.h"

#include "tests/base/support/child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

bool connects(uint16_t port)
{
    int fd = tcp_connect_loopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A file that cannot be opened reads as an empty string, so a missing log is not an error.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' counts as an escape only with two characters after it: "a%20b" becomes "a b",
        // while a trailing "%2" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// ---- vsftpd ---------------------------------------------------------------------------------------

VsftpdServer::VsftpdServer() = default;

VsftpdServer::~VsftpdServer()
{
    stop();
}

bool VsftpdServer::put(const std::string& relative_path, const std::string& bytes)
{
    return write_file(root() + "/" + relative_path, bytes);
}

// Makes up to five attempts, each with newly chosen ports and a rewritten configuration, because a
// port that was free when picked can be taken before vsftpd binds it. Returns true only once the
// control port accepts a connection.
bool VsftpdServer::start(uint32_t rate)
{
    std::mt19937 rng(std::random_device{}());
    // Both directories have to exist before the launch: the configuration names them as anon_root
    // and secure_chroot_dir.
    run_program({"mkdir", "-p", root(), dir_.file("empty")});
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        // Passive ports: a range of its own, away from the ephemeral range the system hands out.
        uint32_t pasv = 20000 + rng() % 10000;
        // background=NO keeps the server as the direct child, which waitpid and kill rely on.
        // log_ftp_protocol=YES puts the FTP commands into the file that log() returns. The passive
        // range spans 201 ports; at its highest it is 29999 to 30199, still under Linux's default
        // ephemeral start of 32768. A rate of 0 means unlimited to vsftpd.
        std::string config =
            "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
            "listen_port=" + std::to_string(port_) + "\n"
            "background=NO\nanonymous_enable=YES\nno_anon_password=YES\n"
            "anon_root=" + root() + "\n"
            "local_enable=NO\nwrite_enable=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
            "pasv_min_port=" + std::to_string(pasv) + "\npasv_max_port=" + std::to_string(pasv + 200) + "\n"
            "run_as_launching_user=YES\nsecure_chroot_dir=" + dir_.file("empty") + "\n"
            "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nxferlog_enable=YES\n"
            "vsftpd_log_file=" + dir_.file("vsftpd.log") + "\nlog_ftp_protocol=YES\ndual_log_enable=NO\n"
            "connect_from_port_20=NO\ncheck_shell=NO\nidle_session_timeout=120\ndata_connection_timeout=60\n"
            "anon_max_rate=" + std::to_string(rate) + "\n";
        std::string conf = dir_.file("vsftpd.conf");
        if (!write_file(conf, config)) {
            error_ = "cannot write " + conf;
            return false;
        }
        pid_ = spawn_program({"/usr/sbin/vsftpd", conf});
        if (pid_ <= 0) {
            error_ = "vsftpd did not start";
            return false;
        }
        // Up to 500 probes with 10 ms pauses, so about five seconds for each attempt.
        for (int waited = 0; waited < 5000; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // waitpid has already reaped the child, so its pid may be reused; -1 keeps stop()
                // from signalling another process.
                pid_ = -1;  // the port was taken meanwhile, or a bad configuration
                break;
            }
            if (connects(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Ends a child that is still running but never accepted; after an early exit it does
        // nothing.
        stop();
    }
    error_ = "vsftpd did not come up on 127.0.0.1; its log: " + log();
    return false;
}

void VsftpdServer::stop()
{
    // Makes repeated calls harmless, such as an explicit stop() followed by the destructor.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child is gone and reaps it, so no zombie remains; a wait interrupted by a
    // signal is repeated.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string VsftpdServer::log() const
{
    return read_all(dir_.file("vsftpd.log"));
}

// ---- pyftpdlib and the scripted server ------------------------------------------------------------

bool ScriptedFtp::started(const std::string& first_line)
{
    // "PORTS ftp=40123" gives 40123; parsing stops at the first character that is not a digit.
    size_t at = first_line.find("ftp=");
    if (at == std::string::npos)
        return false;
    port_ = static_cast<uint16_t>(std::stoi(first_line.substr(at + 4)));
    return port_ != 0;
}

bool ScriptedFtp::start_pyftpdlib(const std::string& root, const std::string& user, const std::string& password,
                                  uint32_t rate, uint32_t total_rate)
{
    // Without KV_SOURCE_DIR the script is looked up relative to the working directory.
    const char* source = std::getenv("KV_SOURCE_DIR");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(source != nullptr ? source : ".") +
                                         "/tests/engine/net/support/pyftpd.py",
                                     root};
    // A password given without a user is ignored.
    if (!user.empty())
        argv.insert(argv.end(), {"--user", user, "--password", password});
    if (rate != 0)
        argv.insert(argv.end(), {"--rate", std::to_string(rate)});
    if (total_rate != 0)
        argv.insert(argv.end(), {"--total-rate", std::to_string(total_rate)});
    std::string first;
    // The order matters: start_program fills in the line that started() parses.
    return process_.start_program(argv, "PORTS", &first) && started(first);
}

bool ScriptedFtp::start_fake()
{
    std::string first;
    return process_.start("tests/engine/net/support/ftp_fake.py", "PORTS", &first) && started(first);
}

std::vector<std::string> ScriptedFtp::commands()
{
    std::vector<std::string> out;
    for (const ScriptProcess::Record& r : process_.log()) {
        // Arguments are logged percent-encoded. "RETR" with "a%20b" comes back as "RETR a b", and
        // a command without an argument gets no trailing space.
        std::string arg = percent_decoded(record_text(r, "arg"));
        out.push_back(record_text(r, "cmd") + (arg.empty() ? "" : " " + arg));
    }
    return out;
}

// ---- The bench --------------------------------------------------------------------------------------

namespace {

// Initialised by position, so the entries must keep the order of BenchPipeKind's members.
const BenchPipeKind kFtpBench = {
    ftp_pipe_module_init,    // module_init
    ftp_pipe_module_uninit,  // module_uninit
    data_pipe_create,        // pipe_create: through the engine's table of kinds
    ftp_pipe_open,           // pipe_open
    ftp_pipe_live_count,     // live_count
};

}  // namespace

FtpBench::FtpBench() : PipeBenchCore(kFtpBench) {}

// The callbacks share the local resource pointer and capture by reference, so they are valid only
// during this call.
FtpBench::Result FtpBench::download(const Download& d)
{
    Result result;
    FtpResource* resource = nullptr;
    ResourceCalls calls;
    calls.create = [&](FileOwner&, Resource** head) {
        int32_t r = ftp_resource_create(d.url.c_str(), d.url.size(), 1, &resource);
        // The bench sees only the generic head; it is set on success alone, and the error code is
        // passed on otherwise.
        if (r == 0)
            *head = &resource->head;
        return r;
    };
    // Reads through resource unchecked, so it needs a successful create and must run before
    // destroy.
    calls.collect = [&](const FileOwner&) {
        result.rest_supported = resource->rest_supported;
        result.folder_variant = resource->folder_variant;
        result.file_name_variant = resource->file_name_variant;
    };
    calls.destroy = [&] {
        // This is a copy of the pointer, so resource itself keeps its old value after the destroy.
        Resource* r = resource != nullptr ? &resource->head : nullptr;
        (void)ftp_resource_destroy(&r);
    };
    run(d, calls, &result);
    return result;
}

std::string sha256_of_file(const std::string& path)
{
    std::string out;
    // The failure text can never equal a digest, so a comparison fails and shows the path.
    if (!run_program({"sha256sum", path}, &out))
        return "unreadable " + path;
    // sha256sum prints 64 hex digits followed by the file name; only the digits are kept.
    return out.substr(0, 64);
}
