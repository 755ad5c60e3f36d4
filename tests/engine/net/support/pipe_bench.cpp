/*
 * Runs one download at a time against real pipes and reports what came of it. A bench is started
 * once, which brings up the engine and its modules, and then each download builds an owner and a
 * resource, opens pipes on them, polls from the calling thread until the end, and tears down in
 * the reverse order. Work on owner, pipes and resource is handed to the engine thread through
 * call() and run(), while the calling thread only sleeps between the steps. The HTTP part supplies
 * the three resource callbacks that the common run() needs.
 */
#include "tests/engine/net/support/pipe_bench.h"

#include "base/status.h"
#include "engine/data_buffer.h"
#include "engine/range.h"
#include "tests/engine/net/support/servers.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// ---- Any pipe kind --------------------------------------------------------------------------------

PipeBenchCore::~PipeBenchCore()
{
    stop();
}

int32_t PipeBenchCore::start()
{
    dir_ = std::make_unique<TempDir>();
    int32_t rc = engine_.start();
    if (rc != 0)
        return rc;
    // Each step runs only when the one before returned 0, so rc holds the first error.
    rc = engine_.call([this] {
        int32_t r = range_module_init();
        if (r == 0)
            r = data_buffer_read_settings();
        if (r == 0)
            r = data_buffer_pool_init();
        if (r == 0)
            r = kind_.module_init();
        return r;
    });
    modules_up_ = rc == 0;
    return rc;
}

void PipeBenchCore::stop()
{
    // Takes down in the reverse order of start(), and only when all four steps had succeeded.
    if (modules_up_) {
        engine_.run([this] {
            (void)kind_.module_uninit();
            data_buffer_pool_uninit();
            range_module_uninit();
        });
    }
    modules_up_ = false;
    engine_.stop();
    dir_.reset();
}

void PipeBenchCore::run(const BenchDownload& d, const ResourceCalls& calls, BenchResult* result)
{
    using namespace std::chrono;
    std::string path = dir_->file("download.bin");
    FileOwner owner(path, d.units_per_assignment);
    Resource* head = nullptr;
    const BenchPipeKind& kind = kind_;
    int32_t rc = engine_.call([&] {
        owner.busy_replies = d.busy_replies;
        if (d.known_size != 0)
            owner.preset_size(d.known_size);
        if (d.configure)
            d.configure(owner);
        int32_t r = calls.create(owner, &head);
        if (r != 0)
            return r;
        owner.reopen_budget = d.reopen_budget;
        // Kept in the owner so that a pipe can also be made later; head is captured by value
        // because create has set it by now. False means that no pipe could be created. A pipe that
        // fails to open still gives true, because it was adopted and then dropped with its error.
        owner.make_pipe = [&owner, &kind, head]() {
            DataPipe* pipe = nullptr;
            if (kind.pipe_create(&owner, head, &pipe) != 0)
                return false;
            owner.adopt(pipe);
            int32_t opened = kind.pipe_open(pipe);
            if (opened != 0)
                owner.drop(pipe, opened);
            return true;
        };
        for (uint32_t i = 0; i < d.pipes; ++i) {
            if (!owner.make_pipe())
                return static_cast<int32_t>(OUT_OF_MEMORY);
        }
        return 0;
    });
    if (rc != 0) {
        result->errors.push_back(rc);
        engine_.run([&] { calls.destroy(); });
        return;
    }
    auto deadline = steady_clock::now() + milliseconds(d.timeout_ms);
    bool done = false;
    while (!done && steady_clock::now() < deadline) {
        engine_.run([&] {
            owner.service();
            // No open pipe left ends the wait too, even though the file is incomplete.
            done = owner.complete() || owner.open_pipes() == 0;
        });
        if (!done)
            std::this_thread::sleep_for(milliseconds(5));
    }
    // The results are read before close_all(), while the pipes and the resource still exist.
    engine_.run([&] {
        result->complete = owner.complete();
        result->errors = owner.pipe_errors;
        result->resource_state = head->state;
        result->reported_size = owner.reported_size;
        result->size_reported = owner.size_reported;
        calls.collect(owner);
        owner.close_all();
    });
    // The pipes were created on the resource, so their count is awaited before the resource is
    // destroyed. Starting at 1 forces a first query; 2000 rounds of 5 ms bound the wait at about
    // 10 s.
    uint32_t live = 1;
    for (int i = 0; i < 2000 && live != 0; ++i) {
        engine_.run([&] { live = kind.live_count(); });
        if (live != 0)
            std::this_thread::sleep_for(milliseconds(5));
    }
    engine_.run([&] { calls.destroy(); });
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    result->bytes = bytes.str();
}

// ---- HTTP -----------------------------------------------------------------------------------------

namespace {

const BenchPipeKind kHttpBench = {
    http_pipe_module_init,    // module_init
    http_pipe_module_uninit,  // module_uninit
    data_pipe_create,         // pipe_create: through the engine's table of kinds
    http_pipe_open,           // pipe_open
    http_pipe_live_count,     // live_count
};

}  // namespace

PipeBench::PipeBench() : PipeBenchCore(kHttpBench) {}

PipeBench::Result PipeBench::download(const Download& d)
{
    Result result;
    // Shared by reference between the three callbacks: create fills it, collect reads it, destroy
    // frees it.
    HttpResource* resource = nullptr;
    ResourceCalls calls;
    calls.create = [&](FileOwner& owner, Resource** head) {
        owner.file_name_kind = d.file_name_kind;
        int32_t r = http_resource_create(d.url.c_str(), d.url.size(), d.referer.empty() ? nullptr : d.referer.c_str(),
                                         d.referer.size(), 1, &resource);
        if (r != 0)
            return r;
        if (d.prepare)
            d.prepare(resource);
        *head = &resource->head;
        return 0;
    };
    calls.collect = [&](const FileOwner& owner) {
        result.range_support = resource->range_support;
        result.deliveries = owner.deliveries;
        result.path_variant = resource->url.path_variant;
    };
    calls.destroy = [&] { http_resource_destroy(&resource); };
    run(d, calls, &result);
    return result;
}
