// The reliable UDP transport and the NAT traversal plugged into the peer transport
// (PtlExtensions): the device operations of kind-2 sockets, method 5 and the P2P pipe's fall-back
// after a failed TCP connect, hole punching (7) and the brokers (9, 11), the datagrams of both
// from the transport's UDP socket, command 132 on the listener, and SYNs that name no connection,
// which become a UDP broker's connect-back or accepted connections (method 4, or 6 when this
// device's address is private). Both modules live from the transport's start to its stop.
//
// Engine thread only.
#pragma once

#include <cstdint>

// Installs the extension table into the peer transport (an engine start step before it).
[[nodiscard]] int32_t udt_ptl_install();
[[nodiscard]] int32_t udt_ptl_uninstall();
