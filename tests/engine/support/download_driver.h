// Test support: a download fed through the data manager core as pipes would feed it, with the
// owner's side played as the P2SP data manager plays it (final verification, move to the final
// name, state file deleted). Everything but the content helpers runs on the engine thread.
//
// The file's content is a function of the offset and a seed (download_byte), so any file can be
// checked without keeping it. Several simulated pipes each deliver their share of the missing
// units in buffers of 1 to 5 units from the data buffer pool, in an interleaved random order; a
// buffer that cannot be had forces a flush and is asked again at the next step. A block that
// fails its check goes back to a pipe.
#pragma once

#include "engine/data_manager.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

uint8_t download_byte(uint64_t offset, uint32_t seed);
// The whole content of a test file.
std::string download_content(uint64_t size, uint32_t seed);
// The SHA-1 of each block of a test file's content, one after the other, as a hub lists them.
std::string download_block_hashes(uint64_t size, uint32_t seed, uint32_t block);

struct Download {
    DataManager dm;
    std::string final_name;        // the name without ".kx"
    uint64_t size = 0;
    uint32_t seed = 0;
    bool size_known = true;        // false: the size is applied after apply_after buffers
    uint32_t apply_after = 0;
    uint32_t per_step = 8;         // buffers per feeding step
    uint32_t interval_ms = 0;      // 0: a step on every loop pass; else a step per timer tick
    uint32_t stop_after = 0;       // feeding pauses after this many buffers (0: never)
    std::set<uint32_t> corrupt;    // units whose first delivery carries a wrong byte

    // The pipes: ranges of units still to deliver.
    std::vector<std::deque<Range>> pipes;
    std::mt19937 rng{1};

    // Progress and outcome.
    bool feeding = false;
    bool stopping = false;         // a stop asked: feeding ends, the file closes
    bool finished = false;         // passed the final verification, closing
    bool closed = false;           // the closed event came
    int32_t state = DATA_MANAGER_RUNNING;
    int32_t opened = -100;         // the file-opened event's status
    uint32_t delivered = 0;        // buffers stored
    uint64_t delivered_bytes = 0;
    uint32_t refused = 0;          // buffers the core refused
    uint32_t blocks_failed = 0;
    std::vector<int32_t> statuses; // every status event
    uint8_t cid[SHA1_DIGEST_BYTES] = {};
    uint8_t gcid[SHA1_DIGEST_BYTES] = {};
    bool expect_ids = false;       // compare with expected_cid / expected_gcid
    uint8_t expected_cid[SHA1_DIGEST_BYTES] = {};
    uint8_t expected_gcid[SHA1_DIGEST_BYTES] = {};
};

// A download record for the final name, size and content seed.
std::unique_ptr<Download> download_new(const std::string& final_name, uint64_t size, uint32_t seed);
// Sets the data manager up for a new download (folder, name + ".kx", the size when known) and
// shares the whole file among pipe_count pipes.
int32_t download_begin(Download* d, uint32_t pipe_count);
// Loads the state file (folder + name + ".kx.cfg") and shares what is missing among the pipes;
// false when it cannot be loaded.
bool download_resume(Download* d, uint32_t pipe_count);
// Starts feeding: a step per loop pass (or timer tick) until the file is done, stopped or failed.
void download_feed(Download* d);
// Stops feeding and closes the file (the closed event follows).
void download_stop(Download* d);
// Releases the data manager (after the closed event).
void download_release(Download* d);
// Whether every pipe has delivered its share.
bool download_all_delivered(const Download* d);
