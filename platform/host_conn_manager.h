// The host backend of the connection manager (platform/conn_manager.h): the machine's own network,
// for running on a desktop. One destination, the host network (its description, which the access
// point lists show, is "本机网络"); every URL maps to it; a connection
// is established at once and reads connected while a non-loopback IPv4 interface is up and
// running; there is no cellular connection and no configuration query; the device's addresses
// are those of its interfaces (never a look-up of the host's name, which on Debian gives
// 127.0.1.1 from /etc/hosts). Every connection is "other connection (local network)" unless a
// setting forces a net type.
#pragma once

#include "platform/conn_manager.h"

#include <cstdint>

// The destination's identity.
inline constexpr ConnGuid CONN_DEST_HOST = {{0x6b, 0x76, 0x2d, 0x64, 0x65, 0x73, 0x74, 0x2d,
                                             0x68, 0x6f, 0x73, 0x74, 0x2d, 0x2d, 0x2d, 0x2d}};
// The destination's description, UTF-8 as every description: the user reads it in the access
// point list and the status line.
inline constexpr const char* HOST_DESTINATION_NAME = "本机网络";

// The IPv4 addresses (network order) of the interfaces that are up and not loopback, in the
// order the system lists them: up to capacity into out; the number found (which may be larger).
// With running_only, only interfaces that are also running (their link is up) count.
uint32_t host_interface_addresses(uint32_t* out, uint32_t capacity, bool running_only);
