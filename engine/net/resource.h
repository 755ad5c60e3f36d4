// The common head of every download source. Each resource kind's record begins with it.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    RESOURCE_KIND_PEER = 101,
    RESOURCE_KIND_HTTP = 102,
    RESOURCE_KIND_FTP = 103,
    RESOURCE_KIND_EMULE = 105,
};

enum : uint32_t {
    RESOURCE_STATE_NEW = 0,        // never connected
    RESOURCE_STATE_WORKED = 1,     // has had a working pipe
    RESOURCE_STATE_DISCARDED = 2,  // never reopened; its pipes are closed
};

struct Resource {
    uint32_t kind;             // RESOURCE_KIND_*
    uint32_t state;            // RESOURCE_STATE_*
    uint32_t failure_count;    // pipe failures counted against the limit
    uint32_t failure_limit;    // 3 at creation; all ones = unlimited
    uint32_t retry_wait;       // seconds to wait after the last failure before a retry
    uint32_t failure_time;     // tick count (ms) of the last failure
    uint32_t pipe_count;       // pipes open on this resource
    uint32_t connecting_count; // of those, pipes still connecting
    uint32_t best_speed;       // highest speed (bytes/s) any pipe on it reached
    uint32_t last_error;       // error with which its last pipe failed
    uint32_t counted_error;    // the error of the last failure counted against it
    uint32_t same_failures;    // maintenance passes in a row that counted a failure with that
                               // error, no data between
    uint32_t counted_pass;     // the connect manager's pass that counted it
    uint32_t short_ends;       // passes that counted an answer ending before its announced length
                               // at the same place twice; data elsewhere does not forgive them
    uint32_t short_end_pass;   // the connect manager's pass that counted the last of them
    uint32_t short_end_error;  // their error (the HTTP or the FTP one)
    uint32_t retry_score;      // order key in the retry list
    uint32_t corrected_blocks; // blocks found bad that came from it
    uint32_t global_grant;     // set when the global strategy lets it reopen
    void* global_record;       // its entry in the global strategy's candidate list, or null
};

// Sets the kind, clears everything else, failure limit 3.
void resource_init(Resource* resource, uint32_t kind);
// One more bad block from this resource; answers the new count.
uint32_t resource_inc_correct_count(Resource* resource);
// The resource delivered data its owner kept: the failures counted against it (also those in a
// row with the same error) are forgiven, but not its short ends (short_ends: a server that ends
// its answers before their announced length leaves holes whatever else it sends). (A server resource is not forgiven for a connection
// alone: a server that accepts every connection and then fails every answer must reach its
// failure limit.)
void resource_note_progress(Resource* resource);

// ---- Resource kinds --------------------------------------------------------------------------
// A resource kind's own operations; each kind's module defines one const table, and the engine's
// table of kinds lists them (engine/net/engine_kinds.h).
struct ResourceKindOps {
    // Frees the resource and what it owns.
    void (*destroy)(Resource* resource);
    // True while the source serves ranges (so that more pipes on it help).
    bool (*serves_ranges)(const Resource* resource);
    // A local file name from what the source taught (buffer of size bytes): true with a valid
    // name with a known extension.
    bool (*guess_file_name)(const Resource* resource, char* buffer, size_t size);
    // The peer's level byte (the order of idle peers, the choke score); null for other kinds.
    uint32_t (*level)(const Resource* resource);
};

// The kind's destroy; INVALID_ARGUMENT for a kind without a table.
int32_t resource_destroy(Resource* resource);
// The kind's answers; false for a kind without them.
[[nodiscard]] bool resource_serves_ranges(const Resource* resource);
[[nodiscard]] bool resource_guess_file_name(const Resource* resource, char* buffer, size_t size);
uint32_t resource_level(const Resource* resource);
