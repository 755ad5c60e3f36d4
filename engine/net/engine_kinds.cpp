/*
 * Looks up a source kind's row by scanning a table held as a row pointer and a count, which both
 * lookups share and engine_kinds_use swaps.
 */
#include "engine/net/engine_kinds.h"

#include "engine/net/ftp/ftp_pipe.h"
#include "engine/net/http/http_pipe.h"
#include "engine/net/peer/p2p_pipe.h"
#include "engine/net/peer/peer_resource.h"

#include <iterator>

// A row missing from the three would be zero-filled and match kind 0 with null operations.
const EngineKind kEngineKinds[3] = {
    {PIPE_KIND_PEER, RESOURCE_KIND_PEER, &kP2pPipeOps, &kPeerResourceOps},  // peers (P2SP, eMule)
    {PIPE_KIND_HTTP, RESOURCE_KIND_HTTP, &kHttpPipeOps, &kHttpResourceOps},  // HTTP and HTTPS servers
    {PIPE_KIND_FTP, RESOURCE_KIND_FTP, &kFtpPipeOps, &kFtpResourceOps},      // FTP servers
};

namespace {

const EngineKind* g_rows = kEngineKinds;
size_t g_count = std::size(kEngineKinds);

}  // namespace

const EngineKind* engine_kind_of_pipe(uint32_t pipe_kind)
{
    // The first matching row wins if two share a kind.
    for (size_t i = 0; i < g_count; ++i) {
        if (g_rows[i].pipe_kind == pipe_kind)
            return &g_rows[i];
    }
    return nullptr;
}

const EngineKind* engine_kind_of_resource(uint32_t resource_kind)
{
    for (size_t i = 0; i < g_count; ++i) {
        if (g_rows[i].resource_kind == resource_kind)
            return &g_rows[i];
    }
    return nullptr;
}

void engine_kinds_use(const EngineKind* rows, size_t count)
{
    g_rows = rows != nullptr ? rows : kEngineKinds;
    // With null rows the count passed is ignored; real rows with count 0 make both lookups answer
    // null.
    g_count = rows != nullptr ? count : std::size(kEngineKinds);
}
