// The reliable UDP transport plugged into the peer transport (PtlExtensions): the device
// operations of kind-2 sockets, method 5 and the P2P pipe's fall-back after a failed TCP connect,
// reliable-UDP datagrams from the transport's UDP socket, and SYNs that name no connection, which
// become accepted connections (method 4, or 6 when this device's address is private). The
// module's connections live from the transport's start to its stop.
//
// Engine thread only.
#pragma once

#include <cstdint>

// Installs the extension table into the peer transport (an engine start step before it).
[[nodiscard]] int32_t udt_ptl_install();
[[nodiscard]] int32_t udt_ptl_uninstall();
