// FTP servers for the tests, each started per test on 127.0.0.1 with an ephemeral port and its
// own configuration: Debian's vsftpd (a configuration file in a temporary folder, run as the
// user the tests run as, anonymous only), pyftpdlib (support/pyftpd.py) and our scripted server
// (support/ftp_fake.py) for replies real servers do not give. And FtpBench: the bench of
// pipe_bench.h for FTP pipes.
#pragma once

#include "engine/net/ftp/ftp_pipe.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/file_owner.h"
#include "tests/engine/net/support/pipe_bench.h"
#include "tests/engine/net/support/script_process.h"
#include "tests/engine/net/support/servers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// vsftpd serving root() to anonymous users (no password asked) from a folder of its own.
class VsftpdServer {
public:
    VsftpdServer();
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    // rate: anon_max_rate in bytes per second (0 unlimited). false with error() telling why.
    bool start(uint32_t rate = 0);
    void stop();
    std::string root() const { return dir_.file("root"); }
    bool put(const std::string& relative_path, const std::string& bytes);
    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }
    // The protocol log so far (every command and reply).
    std::string log() const;

private:
    TempDir dir_;
    int pid_ = -1;
    uint16_t port_ = 0;
    std::string error_;
};

// pyftpdlib or the scripted server (a ScriptProcess announcing "PORTS ftp=P").
class ScriptedFtp {
public:
    // pyftpdlib over root; a user with a password when user is not empty; bytes a second of each
    // data connection (rate) and of all of them together (total_rate), 0 unlimited.
    bool start_pyftpdlib(const std::string& root, const std::string& user = "", const std::string& password = "",
                         uint32_t rate = 0, uint32_t total_rate = 0);
    // The scripted server; configure it with serve().
    bool start_fake();
    // {"cmd": "serve", ...} with the fields given as JSON text (without braces).
    bool serve(const std::string& fields) { return process_.command("{\"cmd\": \"serve\", " + fields + "}"); }
    uint16_t port() const { return port_; }
    const std::string& error() const { return process_.error(); }
    // The commands received, as "VERB arg" (arguments decoded).
    std::vector<std::string> commands();

private:
    bool started(const std::string& first_line);
    ScriptProcess process_;
    uint16_t port_ = 0;
};

class FtpBench : public PipeBenchCore {
public:
    FtpBench();

    struct Result : BenchResult {
        uint32_t rest_supported = 0;
        int32_t folder_variant = 0;
        int32_t file_name_variant = 0;
    };
    using Download = BenchDownload;
    // Runs one download to its end: complete, or every pipe failed (or the time-out).
    Result download(const Download& d);
};

// sha256sum of a file's bytes (the tool's hex digest), or a text saying why not.
std::string sha256_of_file(const std::string& path);
