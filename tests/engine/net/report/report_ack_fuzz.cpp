// Feeds arbitrary bytes to the reporter's acknowledgement path as a channel does: the first byte
// picks the channel (hub form or report form) and whether the report has an owner task, the rest
// is the HTTP response, framed as the request channel frames it; a complete packet is read by
// reporter_read_ack. An answer it accepts must name a command it knows, and a hub-form packet
// deciphered in place must re-encipher to its wire length.
#include "engine/net/hub/hub_packet.h"
#include "engine/net/report/reporter.h"
#include "engine/net/report/reporter_status.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > REPORTER_BUFFER_SIZE + 1)
        return 0;
    int32_t channel = 1 + (data[0] & 0x7f) % 5;
    bool owned = (data[0] & 0x80) != 0;
    const uint8_t* reply = data + 1;
    auto count = static_cast<uint32_t>(size - 1);
    HubFrame f = hub_packet_frame(reply, count, REPORTER_BUFFER_SIZE);
    check(f.state >= HUB_FRAME_NEED_HEADER && f.state <= HUB_FRAME_TOO_LARGE);
    check(f.header_length <= count);
    if (f.state != HUB_FRAME_COMPLETE)
        return 0;
    check(f.total <= count && f.total >= f.header_length + HUB_PLAIN_PREFIX && f.total <= REPORTER_BUFFER_SIZE);
    // The packet in a buffer of its own size, so that a read past it is seen; room for one more
    // cipher block for the re-encipherment.
    uint32_t wire = f.total - f.header_length;
    std::vector<uint8_t> packet(reply + f.header_length, reply + f.total);
    ReporterAck ack{};
    int32_t rc = reporter_read_ack(channel, packet.data(), wire, owned, &ack);
    check(rc == 0 || rc == REPORTER_BAD_REPLY || rc == REPORTER_UNKNOWN_REPLY);
    if (rc != 0)
        return 0;
    check(ack.command != 0);
    if (channel <= 4 && hub_packet_looks_enciphered(wire)) {
        uint32_t plain = wire;
        std::vector<uint8_t> again(reply + f.header_length, reply + f.total);
        check(hub_packet_decrypt(again.data(), &plain) == 0 && plain < wire);
        again.resize(wire + HUB_CIPHER_BLOCK);
        check(hub_packet_encrypt(again.data(), &plain) == 0 && plain == wire);
    }
    return 0;
}
