// The engine thread with what HTTP pipes need (range units, data buffers, the HTTP pipe module)
// and downloads driven by a FileOwner: create a resource for a URL, open pipes on it, let the
// owner serve them until the file is complete or every pipe has failed.
#pragma once

#include "engine/net/http_pipe.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/file_owner.h"
#include "tests/engine/net/support/servers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class PipeBench {
public:
    ~PipeBench();
    // Starts the engine and the modules; 0 or the first error. Presets go before.
    int32_t start();
    void stop();
    EngineNet& engine() { return engine_; }

    struct Result {
        bool complete = false;        // the owner has the whole file
        std::string bytes;            // the file as written
        std::vector<int32_t> errors;  // errors of the pipes that failed
        uint32_t resource_state = 0;  // RESOURCE_STATE_* at the end
        uint32_t range_support = 1;   // the resource's flag at the end
        uint64_t reported_size = 0;
        bool size_reported = false;
        uint32_t deliveries = 0;
        int32_t path_variant = 0;     // the form of the URL's path a server accepted
    };
    struct Download {
        std::string url;
        std::string referer;
        uint32_t pipes = 1;
        uint32_t units_per_assignment = 64;
        uint64_t known_size = 0;                           // the owner's size at the start
        int32_t file_name_kind = 1;
        int32_t busy_replies = 0;
        int timeout_ms = 30000;
        uint32_t reopen_budget = 0;                        // failed pipes replaced this many times
        std::function<void(HttpResource*)> prepare;        // on the engine thread, before the pipes
        std::function<void(FileOwner&)> configure;         // on the engine thread, before the pipes
    };
    // Runs one download to its end: complete, or every pipe failed (or the time-out).
    Result download(const Download& d);

private:
    EngineNet engine_;
    bool modules_up_ = false;
    std::unique_ptr<TempDir> dir_;
};
