// The engine's kinds of source, as one const table: a row per kind, the pipe kind that reads from
// the resource kind with the operations of both (each table defined in its kind's own module).
// Pipes and resources reach their kind's operations through it (data_pipe.cpp, resource.cpp);
// nothing registers at run time, so every kind is there from the program's start, and a kind's
// module refuses (INVALID_ARGUMENT) a pipe asked of it before the module started.
//
// Engine thread only.
#pragma once

#include "engine/net/data_pipe.h"
#include "engine/net/resource.h"

#include <cstddef>
#include <cstdint>

struct EngineKind {
    uint32_t pipe_kind;               // PIPE_KIND_*
    uint32_t resource_kind;           // RESOURCE_KIND_* its pipes read from
    const PipeKindOps* pipe;          // the pipe kind's operations
    const ResourceKindOps* resource;  // the resource kind's operations
};

// Peer, HTTP and FTP.
extern const EngineKind kEngineKinds[3];

// The row of a pipe kind, or of a resource kind, in the table in use; null for a kind it lacks
// (the eMule resource kind has no operations here).
const EngineKind* engine_kind_of_pipe(uint32_t pipe_kind);
const EngineKind* engine_kind_of_resource(uint32_t resource_kind);

// Tests only: count rows in place of kEngineKinds until called with null (the rows must live so
// long), so that scripted kinds stand in for the real ones.
void engine_kinds_use(const EngineKind* rows, size_t count);
