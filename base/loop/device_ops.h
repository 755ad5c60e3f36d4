// Device operations: what the socket thread, the file threads and the name-lookup thread do for
// an AsynMsg, its parameter records, the table that copies and frees them, and the traffic
// counters.
//
// A DeviceRequest's operation code is its device class bits or-ed with the operation number
// (1..12), which indexes DeviceOps and DeviceParamOps. Operation 1 with class 0 is a name lookup.
#pragma once

#include "base/hash/sha1.h"
#include "base/loop/asyn_msg.h"
#include "base/loop/device_status.h"

#include <cstddef>
#include <cstdint>

// Operation numbers.
enum : uint16_t {
    DEVICE_OP_NONE = 0,
    DEVICE_OP_GATEWAY_CONNECT = 1,  // class 1024; with class 0 the name lookup
    DEVICE_OP_ACCEPT = 2,
    DEVICE_OP_RECV = 3,
    DEVICE_OP_SEND = 4,
    DEVICE_OP_RECV_DATAGRAM = 5,
    DEVICE_OP_SEND_DATAGRAM = 6,
    DEVICE_OP_CONNECT = 7,
    DEVICE_OP_FILE_OPEN = 8,
    DEVICE_OP_FILE_READ = 9,
    DEVICE_OP_FILE_WRITE = 10,
    DEVICE_OP_FILE_CLOSE = 11,
    DEVICE_OP_FILE_REPLACE = 12,  // a state file rewritten whole, crash-safely
    DEVICE_OP_COUNT = 13,
};

// Operation codes as posted.
enum : uint16_t {
    DEVICE_CODE_NAME_LOOKUP = 1,
    DEVICE_CODE_GATEWAY_CONNECT = 1025,
    DEVICE_CODE_ACCEPT = 1026,
    DEVICE_CODE_RECV = 1027,
    DEVICE_CODE_SEND = 1028,
    DEVICE_CODE_RECV_DATAGRAM = 2053,
    DEVICE_CODE_SEND_DATAGRAM = 2054,
    DEVICE_CODE_CONNECT = 3079,  // classes 1024 and 2048
    DEVICE_CODE_FILE_OPEN = 520,
    DEVICE_CODE_FILE_READ = 521,
    DEVICE_CODE_FILE_WRITE = 522,
    DEVICE_CODE_FILE_CLOSE = 523,
    DEVICE_CODE_FILE_REPLACE = 524,
};

inline uint16_t device_op_number(const DeviceRequest* request)
{
    return static_cast<uint16_t>(request->op_code & 0xFF);
}

// An IPv4 address in the parameter records' short form.
struct ShortAddr {
    uint16_t family;  // 2
    uint16_t port;    // network order
    uint32_t addr;    // network order
};
static_assert(sizeof(ShortAddr) == 8, "short address form");

// Gateway connect and name lookup. The copy duplicates the name.
struct HostParams {
    char* name;            // host name text
    uint32_t name_length;  // its length
    uint32_t* addrs;       // name lookup: where the IPv4 addresses go (network order)
    uint32_t addr_count;   // requested on entry, found on return
};

// Accept (output only; the copy starts cleared).
struct AcceptParams {
    intptr_t socket;  // the accepted socket
    ShortAddr peer;
};

// Receive and send on a stream socket.
struct StreamParams {
    uint8_t* buffer;
    uint32_t length;
    uint32_t done;     // bytes moved so far
    uint32_t partial;  // non-zero: finished as soon as any bytes moved
};

// Receive and send a datagram.
struct DatagramParams {
    uint8_t* buffer;
    uint32_t length;
    uint32_t done;
    ShortAddr peer;  // sender of a received datagram, target of a sent one
};

// Connect.
struct AddressParams {
    ShortAddr target;
};

// File open. The copy duplicates the path. An open that fails after it created the file (no
// room for the growth, a growth that fails) removes the file again: a failed open leaves nothing
// behind that was not there.
struct OpenParams {
    char* path;
    uint32_t path_length;
    uint32_t mode;       // bit 0: create
    uint32_t created;    // output: 1 when this open created the file
    uint64_t requested;  // size to grow the file to; 0 none
    uint64_t current;    // output: the file's size
};

// A piece of a written buffer that the write adds to a running SHA-1 once every byte of it is
// written (on the file thread, while the buffer is at hand). The context belongs to the write
// until its completion; the poster touches it only after that.
struct WriteHash {
    Sha1Context* ctx;
    uint32_t from;    // byte offset in the buffer
    uint32_t length;  // bytes
};
constexpr uint32_t WRITE_HASHES_MAX = 2;

// Read and write at an offset. A write goes out unflushed; with `sync` set the file's data are
// flushed to the disk after it (a write of 0 bytes with `sync` only flushes). A write whose every
// byte went out adds its `hashes` (hash_count of them, in order) to their contexts; a failed one
// adds none. A read ignores them.
struct FileDataParams {
    uint8_t* buffer;
    uint32_t length;
    uint64_t offset;
    uint32_t done;
    uint32_t sync;
    WriteHash hashes[WRITE_HASHES_MAX];
    uint32_t hash_count;
};

// Replace a file's whole content, readable by the user only (vz_replace_private_file): the
// engine's state files, which keep the origin's URL with any user:password@ in it. The copy
// duplicates the path; the data stay the poster's until the completion.
struct ReplaceParams {
    char* path;
    uint32_t path_length;
    const uint8_t* data;
    uint32_t length;
};

// One device operation. *flag on entry: 1 for the first attempt, 0 for a call made because the
// socket became ready. On return: 1 when the operation has finished (the result is its status),
// 0 when it would block (result VZ_WOULD_BLOCK; it runs again when the socket is ready).
using DeviceOp = int32_t (*)(DeviceRequest* request, int32_t* flag);
constexpr int32_t DEVICE_OP_WAIT = -2;  // the result of an operation that has not finished

// DeviceOps: indexed by operation number; slot 0 is null (no operation).
extern const DeviceOp DEVICE_OPS[DEVICE_OP_COUNT];

// Runs DEVICE_OPS[op_code & 0xFF] on the message's request: 0 for operation 0,
// INVALID_OPERATION_TYPE for a number above 12.
[[nodiscard]] int32_t asyn_run_device_op(AsynMsg* msg, int32_t* flag);

// ---- Parameter copies --------------------------------------------------------------------------
// One (copy, free) pair per operation number. Copy takes a record from the operation's slab and
// copies the caller's record into it (in place of request->params); free returns the record and
// any text it owns. Engine thread only.
struct DeviceParamOp {
    int32_t (*copy)(DeviceRequest* request);  // deep copy of request->params into a new record
    void (*free)(DeviceRequest* request);     // frees the copy (and its text)
};
extern const DeviceParamOp DEVICE_PARAM_OPS[DEVICE_OP_COUNT];

// Makes the parameter slabs (host 256, accept 2, stream 64, datagram 64, address 64, open 16,
// file data 16, replace 8) / destroys them. A slab that runs dry falls back to the pool.
[[nodiscard]] int32_t device_params_init();
void device_params_uninit();
// Copies request->params through its operation's pair (operations without a record: params
// becomes null). INVALID_OPERATION_TYPE for an operation number above 12; INVALID_ARGUMENT for a
// missing record.
[[nodiscard]] int32_t device_params_copy(DeviceRequest* request);
// Frees a copy made by device_params_copy; params becomes null.
void device_params_free(DeviceRequest* request);

// ---- Traffic counters --------------------------------------------------------------------------
// Bytes moved by the socket operations since the process started; wrapping 32-bit counts, written
// only by the socket thread, readable from any thread.
uint32_t asyn_get_tcp_recv_bytes();
uint32_t asyn_get_udp_recv_bytes();
uint32_t asyn_get_tcp_send_bytes();
uint32_t asyn_get_udp_send_bytes();
