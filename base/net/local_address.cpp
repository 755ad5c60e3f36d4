/*
 * Holds two process-wide values, the device's IPv4 address and the capability byte derived from
 * it, both filled on first demand with 0 standing for "not known yet". Asking for the byte may
 * therefore first run the netconn look-up for the address. Storing a new address later does not
 * touch a byte that has already been computed.
 */
#include "base/net/local_address.h"

#include "base/net/netconn.h"

#include <arpa/inet.h>

#include <atomic>

namespace {

constexpr uint8_t kLocalCapability = 0x6A;  // bits 1, 3, 5 and 6
constexpr uint8_t kPrivateBit = 0x01;

std::atomic<uint32_t> g_local_ip{0};
std::atomic<uint8_t> g_capability{0};

bool in_block(uint32_t host_order, uint32_t block, uint32_t prefix_bits)
{
    uint32_t mask = ~0u << (32 - prefix_bits);
    return (host_order & mask) == block;
}

}  // namespace

uint32_t vz_get_local_ip()
{
    uint32_t ip = g_local_ip.load(std::memory_order_acquire);
    if (ip == 0) {
        ip = netconn_lookup_local_ip();
        g_local_ip.store(ip, std::memory_order_release);
    }
    return ip;
}

void vz_set_local_ip(uint32_t addr)
{
    g_local_ip.store(addr, std::memory_order_release);
}

bool vz_is_private_ip(uint32_t addr)
{
    uint32_t a = ntohl(addr);
    return in_block(a, 0x0A000000u, 8) || in_block(a, 0xAC100000u, 12) || in_block(a, 0xC0A80000u, 16) ? 1 : 0;
}

void capability_make(uint8_t* out, int32_t f0, int32_t f1, int32_t f2, int32_t f3, int32_t f4,
                     int32_t f5, int32_t f6)
{
    const int32_t flags[] = {f0, f1, f2, f3, f4, f5, f6};
    uint8_t byte = 0;
    for (uint32_t k = 0; k < 7; ++k)
        if (flags[k] != 0)
            byte = static_cast<uint8_t>(byte | 1u << k);
    *out = byte;
}

bool capability_test_bit0(uint32_t word)
{
    return (word & 0x01) != 0 ? 1 : 0;
}

bool capability_test_bit2(uint32_t word)
{
    return (word & 0x04) != 0 ? 1 : 0;
}

bool capability_test_bit4(uint32_t word)
{
    return (word & 0x10) != 0 ? 1 : 0;
}

int32_t capability_test_bit6(uint32_t word)
{
    return (word & 0x40) != 0 ? 1 : 0;
}

uint8_t capability_for_address(uint32_t local_ip)
{
    return static_cast<uint8_t>(kLocalCapability | (vz_is_private_ip(local_ip) ? kPrivateBit : 0));
}

uint8_t capability_get_local()
{
    uint8_t byte = g_capability.load(std::memory_order_acquire);
    // A computed byte has the bits of 0x6A set, so 0 can only mean that nothing is stored.
    if (byte == 0) {
        byte = capability_for_address(vz_get_local_ip());
        g_capability.store(byte, std::memory_order_release);
    }
    return byte;
}
