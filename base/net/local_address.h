// The device's local IPv4 address as the peer protocol sees it, the private-address test and
// this peer's capability byte. Addresses are in network order.
#pragma once

#include <cstdint>

// The cached local address; while it is 0, asks the connection layer (netconn_lookup_local_ip)
// and caches the answer.
uint32_t vz_get_local_ip();
// Replaces the cache; the socket layer calls it with the local address of each socket that has
// just connected.
void vz_set_local_ip(uint32_t addr);
// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool vz_is_private_ip(uint32_t addr);

// A capability byte: bit k set when flag fk is non-zero (k = 0..6); bit 7 stays 0. 0.
void capability_make(uint8_t* out, int32_t f0, int32_t f1, int32_t f2, int32_t f3, int32_t f4,
                     int32_t f5, int32_t f6);
// The named bit of a capability word.
bool capability_test_bit0(uint32_t word);
bool capability_test_bit2(uint32_t word);
bool capability_test_bit4(uint32_t word);
[[nodiscard]] int32_t capability_test_bit6(uint32_t word);
// This peer's byte for a local address: 0x6A (bits 1, 3, 5 and 6), or 0x6B when the address is
// private.
uint8_t capability_for_address(uint32_t local_ip);
// This peer's byte, computed from vz_get_local_ip on first use and then kept for the run (a byte
// computed while the address is still 0 keeps bit 0 clear).
uint8_t capability_get_local();
