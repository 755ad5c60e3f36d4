// FTP servers for the tests, each started per test on 127.0.0.1 with an ephemeral port and its
// own configuration: Debian's vsftpd (a configuration file in a temporary folder, run as the
// user the tests run as, anonymous only), pyftpdlib (support/pyftpd.py) and our scripted server
// (support/ftp_fake.py) for replies real servers do not give. And FtpBench: the engine thread with
// what FTP pipes need, and downloads driven by a FileOwner.
#pragma once

#include "engine/net/ftp/ftp_pipe.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/file_owner.h"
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
    // pyftpdlib over root; a user with a password when user is not empty; rate 0 unlimited.
    bool start_pyftpdlib(const std::string& root, const std::string& user = "", const std::string& password = "",
                         uint32_t rate = 0);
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

class FtpBench {
public:
    ~FtpBench();
    // Starts the engine and the modules; 0 or the first error. Presets go before.
    int32_t start();
    void stop();
    EngineNet& engine() { return engine_; }

    struct Result {
        bool complete = false;        // the owner has the whole file
        std::string bytes;            // the file as written
        std::vector<int32_t> errors;  // errors of the pipes that failed
        uint32_t resource_state = 0;
        uint32_t rest_supported = 0;
        uint64_t reported_size = 0;
        bool size_reported = false;
        int32_t folder_variant = 0;
        int32_t file_name_variant = 0;
    };
    struct Download {
        std::string url;
        uint32_t pipes = 1;
        uint32_t units_per_assignment = 64;
        uint64_t known_size = 0;                       // the owner's size at the start
        int32_t busy_replies = 0;
        int timeout_ms = 30000;
        uint32_t reopen_budget = 0;                    // failed pipes replaced this many times
        std::function<void(FileOwner&)> configure;     // on the engine thread, before the pipes
    };
    Result download(const Download& d);

private:
    EngineNet engine_;
    bool modules_up_ = false;
    std::unique_ptr<TempDir> dir_;
};

// sha256sum of a file's bytes (the tool's hex digest), or a text saying why not.
std::string sha256_of_file(const std::string& path);
