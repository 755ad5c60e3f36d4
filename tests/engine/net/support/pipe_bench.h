// The engine thread with what data pipes need (range units, data buffers, the pipe kind's module)
// and downloads driven by a FileOwner: create a resource for a URL, open pipes on it, let the
// owner serve them until the file is complete or every pipe has failed. PipeBenchCore does this
// for any pipe kind through a table of the kind's calls; PipeBench is the HTTP bench (FtpBench,
// in ftp_bench.h, the FTP one).
#pragma once

#include "engine/net/http/http_pipe.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/file_owner.h"
#include "tests/engine/net/support/servers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The calls in which the benches of the pipe kinds differ.
struct BenchPipeKind {
    int32_t (*module_init)();    // brings the kind's module up (after range units and buffers)
    int32_t (*module_uninit)();  // takes it down (before them)
    // Creates a pipe of owner's on resource; 0 or the error.
    int32_t (*pipe_create)(void* owner, Resource* resource, DataPipe** out);
    int32_t (*pipe_open)(DataPipe* pipe);  // starts the pipe's connection; 0 or the error
    uint32_t (*live_count)();    // pipes of the kind created and not yet freed
};

// What a download of every pipe kind is given.
struct BenchDownload {
    std::string url;
    uint32_t pipes = 1;
    uint32_t units_per_assignment = 64;
    uint64_t known_size = 0;                    // the owner's size at the start
    int32_t busy_replies = 0;
    int timeout_ms = 30000;
    uint32_t reopen_budget = 0;                 // failed pipes replaced this many times
    std::function<void(FileOwner&)> configure;  // on the engine thread, before the pipes
};

// What a download of every pipe kind gives back.
struct BenchResult {
    bool complete = false;        // the owner has the whole file
    std::string bytes;            // the file as written
    std::vector<int32_t> errors;  // errors of the pipes that failed
    uint32_t resource_state = 0;  // RESOURCE_STATE_* at the end
    uint64_t reported_size = 0;
    bool size_reported = false;
};

class PipeBenchCore {
public:
    explicit PipeBenchCore(const BenchPipeKind& kind) : kind_(kind) {}
    ~PipeBenchCore();
    PipeBenchCore(const PipeBenchCore&) = delete;
    PipeBenchCore& operator=(const PipeBenchCore&) = delete;
    // Starts the engine and the modules; 0 or the first error. Presets go before.
    int32_t start();
    void stop();
    EngineNet& engine() { return engine_; }

protected:
    // The resource of one download, made and freed by the kind's bench on the engine thread.
    struct ResourceCalls {
        // Makes the resource (the owner set up as the download says); 0 or the error, its head
        // in *head.
        std::function<int32_t(FileOwner& owner, Resource** head)> create;
        // Reads the kind's own results once the download has ended, before the pipes close.
        std::function<void(const FileOwner& owner)> collect;
        // Frees the resource; also after a failed create.
        std::function<void()> destroy;
    };
    // Runs one download to its end: complete, or every pipe failed (or the time-out).
    void run(const BenchDownload& d, const ResourceCalls& calls, BenchResult* result);

private:
    const BenchPipeKind& kind_;
    EngineNet engine_;
    bool modules_up_ = false;
    std::unique_ptr<TempDir> dir_;
};

class PipeBench : public PipeBenchCore {
public:
    PipeBench();

    struct Result : BenchResult {
        uint32_t range_support = 1;   // the resource's flag at the end
        uint32_t deliveries = 0;
        int32_t path_variant = 0;     // the form of the URL's path a server accepted
    };
    struct Download : BenchDownload {
        std::string referer;
        FileNameKind file_name_kind = FILE_NAME_KNOWN_EXTENSION;
        std::function<void(HttpResource*)> prepare;  // on the engine thread, before the pipes
    };
    // Runs one download to its end: complete, or every pipe failed (or the time-out).
    Result download(const Download& d);
};
