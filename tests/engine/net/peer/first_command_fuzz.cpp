// Feeds arbitrary bytes to the peer listener's first-command framing as a connection delivers
// them: the first byte seeds how the receives cut the stream (each gives between one byte and
// what was asked), the rest is what the peer sends. The framing must come to the same end however
// the stream is cut as when each receive gives all it asked: refused exactly when the header's
// version is outside 42..255 or its length leaves no command byte or exceeds the room; never
// asking past the room; a whole command of its length field + 8 bytes. The whole command then
// goes where the listener hands it: the TCP broker's 132 reader or the peer handshake reader.
#include "engine/net/nat/nat.h"
#include "engine/net/peer/peer_command.h"
#include "engine/net/peer/ptl.h"
#include "tests/engine/net/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Outcome {
    uint32_t state;  // PTL_FIRST_*, PTL_FIRST_MORE when the stream ended first
    uint32_t held;
};

// Runs the framing over the stream; cut != 0 makes receives give fewer bytes than asked.
Outcome frame(const uint8_t* stream, uint32_t size, uint32_t cut, uint8_t* buffer)
{
    uint32_t held = 0;
    uint32_t at = 0;
    PtlFirstStep step = ptl_first_command_step(buffer, 0);
    while (step.state == PTL_FIRST_MORE) {
        fuzz_check(step.want > 0 && held + step.want <= PTL_FIRST_COMMAND_ROOM);
        if (at == size)
            return Outcome{PTL_FIRST_MORE, held};
        uint32_t give = step.want;
        if (cut != 0) {
            cut = cut * 1103515245u + 12345u;
            give = 1 + (cut >> 16) % step.want;
        }
        if (give > size - at)
            give = size - at;
        std::memcpy(buffer + held, stream + at, give);
        held += give;
        at += give;
        step = ptl_first_command_step(buffer, held);
    }
    if (step.state == PTL_FIRST_WHOLE)
        fuzz_check(step.total == held);
    return Outcome{step.state, held};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    const uint8_t* stream = data + 1;
    auto n = static_cast<uint32_t>(size - 1);
    std::vector<uint8_t> exact(PTL_FIRST_COMMAND_ROOM);
    std::vector<uint8_t> pieces(PTL_FIRST_COMMAND_ROOM);
    Outcome a = frame(stream, n, 0, exact.data());
    Outcome b = frame(stream, n, data[0] | 1u, pieces.data());
    fuzz_check(a.state == b.state);
    if (a.state != PTL_FIRST_MORE)
        fuzz_check(a.held == b.held);
    if (n >= 9) {
        uint32_t version = fuzz_u32(stream);
        uint64_t total = uint64_t{fuzz_u32(stream + 4)} + 8;
        bool refused = version < 42 || version > 255 || total < 9 || total > PTL_FIRST_COMMAND_ROOM;
        fuzz_check((a.state == PTL_FIRST_REFUSED) == refused);
        if (!refused)
            fuzz_check(a.state == (n >= total ? PTL_FIRST_WHOLE : PTL_FIRST_MORE));
    } else {
        fuzz_check(a.state == PTL_FIRST_MORE);
    }
    if (a.state != PTL_FIRST_WHOLE)
        return 0;
    fuzz_check(std::memcmp(exact.data(), pieces.data(), a.held) == 0 && std::memcmp(exact.data(), stream, a.held) == 0);
    // Handed on in a buffer of its own length, so that a read past it is seen.
    std::vector<uint8_t> command(stream, stream + a.held);
    if (command[8] == NAT_CMD_CONNECT_BACK) {
        uint32_t number = 0;
        (void)nat_read_connect_back(command.data(), a.held, &number);
    } else if (command[8] == PEER_CMD_HANDSHAKE) {
        PeerHandshake h;
        int32_t rc = peer_cmd_read_handshake(command.data(), a.held, &h);
        fuzz_check(rc == 0 || rc == P2P_BAD_COMMAND || rc == P2P_VIOLATION);
    }
    return 0;
}
