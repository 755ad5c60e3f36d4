// Feeds arbitrary bytes to the peer command readers as the P2P pipe and the accept side do: the
// header first, then the reader its command byte picks (handshake, handshake reply, range list
// with its entry walk, request response header). Whatever a reader fills must be bounded and
// every walk must end.
#include "engine/net/peer/peer_command.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > PEER_COMMAND_LIMIT)
        return 0;
    auto length = static_cast<uint32_t>(size);
    PeerHeader h;
    if (peer_cmd_read_header(data, length, &h) != 0)
        return 0;
    check(h.version >= PEER_MIN_VERSION && peer_cmd_total(h) <= PEER_COMMAND_LIMIT);
    switch (h.command) {
    case PEER_CMD_HANDSHAKE: {
        PeerHandshake hs;
        if (peer_cmd_read_handshake(data, length, &hs) == 0)
            check(std::strlen(hs.address) < PEER_ADDRESS_LIMIT);
        break;
    }
    case PEER_CMD_HANDSHAKE_REPLY: {
        PeerReply r;
        int32_t rc = peer_cmd_read_reply(data, length, &r);
        check(rc == 0 || rc == P2P_PEER_BUSY || rc == P2P_HANDSHAKE_REFUSED || rc == P2P_BAD_COMMAND);
        break;
    }
    case PEER_CMD_RANGE_LIST: {
        PeerRangeWalk walk;
        if (peer_cmd_read_range_list(data, length, &walk) != 0)
            break;
        uint64_t start = 0;
        uint64_t span = 0;
        uint32_t steps = 0;
        // Each entry takes at least one byte, so a walk ends within the command's bytes.
        while (peer_cmd_next_range(&walk, &start, &span) == 1)
            check(++steps <= length);
        break;
    }
    case PEER_CMD_REQUEST_RESPONSE: {
        PeerData d;
        uint32_t held = peer_cmd_data_header_size(h.version);
        if (held <= length && peer_cmd_read_data_header(data, held, &d) == 0)
            check(d.length >= 1 && d.length <= PEER_DATA_LIMIT);
        break;
    }
    default:
        break;
    }
    return 0;
}
