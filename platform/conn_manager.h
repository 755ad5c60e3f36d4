// The phone's connection manager: the service through which the system opens its packet-data
// connection. The data-connection module (manager/net/data_connection.h) asks it for its
// destinations (the access points the user chooses from), which destination serves a URL, to
// establish and release a connection and for its status, for the detailed status of every
// connection, for the access-point name of a connection entry (a configuration query document),
// for the device's addresses and to start the socket library.
//
// Linux has no such service, so it is a table of operations with two implementations:
// - kHostConnManager (platform/host_conn_manager.h): the machine's own network as one destination
//   "本机网络" (the host network); a connection is established at once and is connected while a
//   non-loopback IPv4 interface is up; every connection is "other connection (local network)"
//   unless a setting forces a net type.
// - kSimConnManager (platform/sim_conn_manager.h): a simulated phone with the system's access
//   points; every answer can be steered step by step and every request is recorded.
//
// Results are the phone's numbers (CM_OK or a CM_E_* failure). Texts are UTF-8. Every operation
// may be called from any thread (the engine thread asks for the status while the manager thread
// establishes and releases).
#pragma once

#include <cstddef>
#include <cstdint>

// A destination's (or connection's) identity.
struct ConnGuid {
    uint8_t bytes[16];
};
bool conn_guid_equal(const ConnGuid& a, const ConnGuid& b);

// The destination that reaches the public Internet, and the operator's WAP destination.
inline constexpr ConnGuid CONN_DEST_INTERNET = {{0x6b, 0x76, 0x2d, 0x64, 0x65, 0x73, 0x74, 0x2d,
                                                 0x69, 0x6e, 0x74, 0x65, 0x72, 0x6e, 0x65, 0x74}};
inline constexpr ConnGuid CONN_DEST_WAP = {{0x6b, 0x76, 0x2d, 0x64, 0x65, 0x73, 0x74, 0x2d,
                                            0x77, 0x61, 0x70, 0x2d, 0x2d, 0x2d, 0x2d, 0x2d}};

// Results.
inline constexpr int32_t CM_OK = 0;
inline constexpr int32_t CM_E_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t CM_E_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t CM_E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
inline constexpr int32_t CM_E_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x8007007Au);

// Statuses of a connection.
enum : uint32_t {
    CM_STATUS_UNKNOWN = 0x00,
    CM_STATUS_CONNECTED = 0x10,
    CM_STATUS_DISCONNECTED = 0x20,
    CM_STATUS_CONNECTION_FAILED = 0x21,
    CM_STATUS_CANCELLED = 0x22,
    CM_STATUS_DISABLED = 0x23,
    CM_STATUS_NO_PATH = 0x24,          // no path to the destination
    CM_STATUS_NO_RESOURCES = 0x29,
    CM_STATUS_LINK_FAILED = 0x2A,
    CM_STATUS_AUTH_FAILED = 0x2B,
    CM_STATUS_WAITING = 0x40,          // waiting for the connection
    CM_STATUS_WAITING_ABORT = 0x81,    // waiting for the connection to abort
};

// A destination as the enumeration gives it.
inline constexpr size_t CM_DESCRIPTION_SIZE = 256;
struct CmDestination {
    ConnGuid guid;
    char description[CM_DESCRIPTION_SIZE];  // terminated; longer descriptions are cut
};

// A connection request.
enum : uint32_t {
    CM_REQUEST_DESTINATION = 0x1,  // params: the destination's GUID is given
    CM_PROXY_HTTP = 0x1,           // flags: proxies the connection may go through
    CM_PROXY_WAP = 0x2,
    CM_PROXY_SOCKS4 = 0x4,
    CM_PROXY_SOCKS5 = 0x8,
    CM_PRIORITY_USER_INTERACTIVE = 0x8000,
};
struct CmConnRequest {
    uint32_t size;          // sizeof(CmConnRequest)
    uint32_t params;        // CM_REQUEST_*
    uint32_t flags;         // CM_PROXY_*
    uint32_t priority;      // CM_PRIORITY_*
    int32_t exclusive;      // 1: no other application may share the connection
    int32_t disabled;       // 1: the request is only recorded, nothing is dialled
    ConnGuid destination;
    uint32_t reserved[6];   // notification window and message of the phone's record; 0
};
static_assert(sizeof(CmConnRequest) == 64, "the phone's request record is 64 bytes");

// The detailed status of every connection, in the caller's buffer: u32 count, u32 reserved,
// count CmStatusEntry records, then their descriptions (terminated texts).
enum : uint32_t {
    CM_DETAIL_TYPE = 0x001,         // params: type holds information
    CM_DETAIL_DESCRIPTION = 0x040,  // description_offset names a description
    CM_DETAIL_STATUS = 0x100,       // status holds information
    CM_TYPE_UNKNOWN = 0,
    CM_TYPE_CELLULAR = 1,
    CM_TYPE_NIC = 2,                // a local network card
};
struct CmStatusEntry {
    uint32_t params;              // CM_DETAIL_* bits
    uint32_t type;                // CM_TYPE_*
    uint32_t status;              // CM_STATUS_*
    uint32_t description_offset;  // from the buffer's start
};
inline constexpr size_t CM_STATUS_HEAD = 8;

// The operations, one slot per call of the phone's service.
struct ConnManagerOps {
    const char* name;  // "host" or "simulated"
    // Waits up to timeout_ms until the service takes requests; true when it does.
    bool (*wait_api_ready)(uint32_t timeout_ms);
    // The destination at index (0, 1, ...): CM_OK, or CM_E_FAIL past the end of the list.
    int32_t (*enum_destination)(int32_t index, CmDestination* out);
    // The destination that serves url: CM_OK with its GUID and its index in the enumeration (a
    // caller checks the index against the GUID), else a failure.
    int32_t (*map_url)(const char* url, ConnGuid* guid, int32_t* index);
    // Requests a connection: CM_OK with its handle (never 0), else a failure.
    int32_t (*establish)(const CmConnRequest* request, uintptr_t* handle);
    // The status of an established connection: CM_OK with a CM_STATUS_*, else a failure.
    int32_t (*connection_status)(uintptr_t handle, uint32_t* status);
    // Releases a connection; cache_ms: how long the link may stay up for a later request.
    int32_t (*release)(uintptr_t handle, uint32_t cache_ms);
    // The detailed status in two calls: without a buffer (or with one that is too small) it
    // answers CM_E_INSUFFICIENT_BUFFER and the needed *size; then it fills the buffer (CM_OK).
    // Another answer to the first call means there is nothing to report.
    int32_t (*query_detailed_status)(void* buffer, uint32_t* size);
    // Processes a configuration query document (XML): CM_OK with the reply document in reply
    // (terminated, cut to reply_size - 1 bytes), else a failure.
    int32_t (*process_config)(const char* query, char* reply, size_t reply_size);
    // The device's IPv4 addresses (network order) as a look-up of its own name gives them: up to
    // capacity into addresses, the number found in *count. CM_OK, else a failure.
    int32_t (*host_addresses)(uint32_t* addresses, uint32_t capacity, uint32_t* count);
    // Starts the socket library for a new connection (nothing to do on Linux).
    void (*socket_startup)();
    // The net type this service gives every connection, given the net type a setting forces (0
    // none); 0 when connections are classified by their access points.
    uint32_t (*own_net_type)(uint32_t forced);
};

extern const ConnManagerOps kHostConnManager;
extern const ConnManagerOps kSimConnManager;
