// Feeds arbitrary bytes to the NAT traversal's readers as they arrive: the first byte picks the
// form. 0: a datagram (types 252, 5, 4, 135, 131) read by nat_read_datagram; 1: the TCP broker's
// command 132 as it is, 2: the same with its check value made to hold (the fuzzer cannot forge
// the FNV-1a value); 3: the 13 bytes of a command 133.
// A datagram read must not depend on what follows its fields (the bytes it says it took read
// alike, one fewer does not read); a relay names a port (135 also a number), an answer without
// the peer carries no address. A 132 reads exactly when its length field, command and check value
// hold; a 133 exactly when its fields are 5, 133 and 1.
#include "engine/net/nat/nat.h"
#include "tests/engine/net/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool same(const NatMessage& a, const NatMessage& b)
{
    return a.type == b.type && a.version == b.version && a.size == b.size &&
           std::memcmp(a.peer_id, b.peer_id, sizeof a.peer_id) == 0 && a.found == b.found && a.address == b.address &&
           std::memcmp(a.ports, b.ports, sizeof a.ports) == 0 && a.conn_id == b.conn_id && a.number == b.number;
}

void datagram(const uint8_t* data, uint32_t size)
{
    // Each read in a buffer of exactly its length, so that a read past it is seen.
    std::vector<uint8_t> whole(data, data + size);
    NatMessage m{};
    if (!nat_read_datagram(whole.data(), size, &m))
        return;
    fuzz_check(m.size >= 5 && m.size <= size && m.type == data[4] && m.version == fuzz_u32(data));
    switch (m.type) {
    case NAT_TYPE_PUNCH_ANSWER:
        fuzz_check(m.found || (m.address == 0 && m.ports[0] == 0 && m.ports[1] == 0 && m.conn_id == 0));
        fuzz_check(m.version > 58 || m.ports[2] == 0);
        break;
    case NAT_TYPE_UDP_BROKER_RELAY:
        fuzz_check(m.number != 0 && m.ports[0] != 0);
        break;
    case NAT_TYPE_TCP_BROKER_RELAY:
        fuzz_check(m.ports[0] != 0);
        break;
    case NAT_TYPE_PUNCH:
    case NAT_TYPE_PUNCH_RELAY:
        break;
    default:
        fuzz_check(false);  // 3, 130, 134 and the others are not a peer's to read
    }
    std::vector<uint8_t> fields(data, data + m.size);
    NatMessage again{};
    fuzz_check(nat_read_datagram(fields.data(), m.size, &again) && same(m, again));
    std::vector<uint8_t> short_one(data, data + m.size - 1);
    fuzz_check(!nat_read_datagram(short_one.data(), m.size - 1, &again));
    std::vector<uint8_t> longer(data, data + size);
    longer.insert(longer.end(), 7, 0xA5);
    fuzz_check(nat_read_datagram(longer.data(), size + 7, &again) && same(m, again));
}

void connect_back(const uint8_t* data, uint32_t size, bool fix_check)
{
    std::vector<uint8_t> command(data, data + size);
    if (fix_check && size == NAT_CONNECT_BACK_SIZE) {
        uint64_t value = nat_check_value(command.data(), 13);
        for (int i = 0; i < 8; ++i)
            command[13 + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    uint32_t number = 0;
    bool read = nat_read_connect_back(command.data(), size, &number);
    if (fix_check) {
        bool fields = size == NAT_CONNECT_BACK_SIZE && fuzz_u32(command.data() + 4) == 13 &&
                      command[8] == NAT_CMD_CONNECT_BACK;
        fuzz_check(read == fields);
    }
    if (!read)
        return;
    fuzz_check(size == NAT_CONNECT_BACK_SIZE && number == fuzz_u32(command.data() + 9));
    // Any other byte in the checked part no longer reads.
    for (uint32_t i = 0; i < 13; ++i) {
        std::vector<uint8_t> changed = command;
        changed[i] ^= 0x01;
        uint32_t ignored = 0;
        fuzz_check(!nat_read_connect_back(changed.data(), size, &ignored));
    }
}

void connect_back_ok(const uint8_t* data, uint32_t size)
{
    std::vector<uint8_t> answer(data, data + size);
    bool read = nat_read_connect_back_ok(answer.data(), size);
    bool fields = size >= NAT_CONNECT_BACK_OK_SIZE && fuzz_u32(data + 4) == 5 && data[8] == NAT_CMD_CONNECT_BACK_OK &&
                  fuzz_u32(data + 9) == 1;
    fuzz_check(read == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    auto n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 4) {
    case 0:
        datagram(data + 1, n);
        break;
    case 1:
        connect_back(data + 1, n, false);
        break;
    case 2:
        connect_back(data + 1, n, true);
        break;
    default:
        connect_back_ok(data + 1, n);
        break;
    }
    return 0;
}
