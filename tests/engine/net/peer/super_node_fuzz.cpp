// Feeds arbitrary bytes to the readers of what the NAT server and the attached super node send:
// the first byte picks the command (lookup answer, attachment, heartbeat), the next the lookup
// answer's version, the rest is the command's body. A read must not depend on what follows the
// fields it says it took (those bytes read alike, one fewer does not read, more change nothing);
// an answer that does not find the peer carries no address, an attachment always one.
#include "engine/net/peer/ptl_private.h"
#include "tests/engine/net/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool same(const PtlSnMessage& a, const PtlSnMessage& b)
{
    return a.size == b.size && a.found == b.found && std::memcmp(a.peer_id, b.peer_id, sizeof a.peer_id) == 0 &&
           a.address == b.address && a.port == b.port;
}

// The command's reader, whichever it is.
bool read(uint8_t which, uint32_t version, const std::vector<uint8_t>& body, PtlSnMessage* out)
{
    auto n = static_cast<uint32_t>(body.size());
    switch (which) {
    case 0:
        return ptl_sn_read_lookup_answer(version, body.data(), n, out);
    case 1:
        return ptl_sn_read_attach(body.data(), n, out);
    default:
        return ptl_sn_read_heartbeat(body.data(), n, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    uint8_t which = data[0] % 3;
    uint32_t version = data[1];
    // Each read in a buffer of exactly its length, so that a read past it is seen.
    std::vector<uint8_t> body(data + 2, data + size);
    PtlSnMessage m{};
    if (!read(which, version, body, &m))
        return 0;
    fuzz_check(m.size <= body.size());
    if (which == 0)
        fuzz_check(version >= 51 && (m.found || (m.address == 0 && m.port == 0)));
    if (which == 1)
        fuzz_check(m.found && m.address != 0);
    if (which == 2)
        fuzz_check(m.size == 4 + PEER_ID_SIZE);
    PtlSnMessage again{};
    std::vector<uint8_t> fields(body.begin(), body.begin() + m.size);
    fuzz_check(read(which, version, fields, &again) && same(m, again));
    fields.pop_back();
    fuzz_check(!read(which, version, fields, &again));
    body.insert(body.end(), 9, 0x5A);
    fuzz_check(read(which, version, body, &again) && same(m, again));
    return 0;
}
