#include "base/loop/device_ops.h"

#include "base/loop/file_ops.h"
#include "base/memory/slab.h"
#include "base/net/socket.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<uint32_t> g_tcp_recv{0};
std::atomic<uint32_t> g_udp_recv{0};
std::atomic<uint32_t> g_tcp_send{0};
std::atomic<uint32_t> g_udp_send{0};

// Only the socket thread adds; readers on other threads see whole values.
void count_bytes(std::atomic<uint32_t>& counter, size_t n)
{
    counter.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
}

VzSocket socket_of(const DeviceRequest* r)
{
    return static_cast<VzSocket>(r->handle);
}

SockAddr long_form(const ShortAddr& a)
{
    return SockAddr{a.family, a.port, a.addr, {}};
}

ShortAddr short_form(const SockAddr& a)
{
    return ShortAddr{a.family, a.port, a.addr};
}

// A call that completes a connect: the first attempt starts it; the ready call reads how it went.
int32_t finish_connect(DeviceRequest* r, int32_t* flag, int32_t started)
{
    if (*flag == 0) {
        *flag = 1;
        return vz_get_socket_error(socket_of(r));
    }
    *flag = started == VZ_WOULD_BLOCK ? 0 : 1;
    return started;
}

int32_t op_gateway_connect(DeviceRequest* r, int32_t* flag)
{
    int32_t started = *flag != 0 ? vz_connect_gateway(socket_of(r)) : 0;
    return finish_connect(r, flag, started);
}

int32_t op_connect(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<AddressParams*>(r->params);
    SockAddr target = long_form(p->target);
    int32_t started = *flag != 0 ? vz_connect(socket_of(r), &target) : 0;
    return finish_connect(r, flag, started);
}

int32_t op_accept(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<AcceptParams*>(r->params);
    VzSocket accepted = VZ_INVALID_SOCKET;
    SockAddr peer{};
    int32_t rc = vz_accept(socket_of(r), &accepted, &peer);
    *flag = rc == VZ_WOULD_BLOCK ? 0 : 1;
    if (rc == 0) {
        p->socket = accepted;
        p->peer = short_form(peer);
    }
    return rc;
}

// Receive or send on a stream: moves bytes until the buffer is done (or, with the partial flag,
// until a call moved any), the socket would block or fails.
template <bool Receive>
int32_t stream_transfer(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<StreamParams*>(r->params);
    *flag = 1;
    if (p->done >= p->length || (p->partial != 0 && p->done > 0))
        return 0;
    for (;;) {
        size_t n = 0;
        int32_t rc = Receive ? vz_recv(socket_of(r), p->buffer + p->done, p->length - p->done, &n)
                             : vz_send(socket_of(r), p->buffer + p->done, p->length - p->done, &n);
        if (rc == 0 && n == 0) {
            if (Receive)
                return SOCKET_CLOSED;
            rc = VZ_WOULD_BLOCK;  // a send that moved nothing waits for room
        }
        if (rc == VZ_WOULD_BLOCK) {
            *flag = 0;
            return rc;
        }
        if (rc != 0)
            return rc;
        p->done += static_cast<uint32_t>(n);
        count_bytes(Receive ? g_tcp_recv : g_tcp_send, n);
        if (p->partial != 0 || p->done >= p->length)
            return 0;
    }
}

int32_t op_recv(DeviceRequest* r, int32_t* flag)
{
    return stream_transfer<true>(r, flag);
}

int32_t op_send(DeviceRequest* r, int32_t* flag)
{
    return stream_transfer<false>(r, flag);
}

int32_t op_recv_datagram(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<DatagramParams*>(r->params);
    *flag = 1;
    if (p->done != 0)
        return 0;
    SockAddr from{};
    size_t n = 0;
    int32_t rc = vz_recvfrom(socket_of(r), p->buffer, p->length, &from, &n);
    if (rc == VZ_WOULD_BLOCK) {
        *flag = 0;
        return rc;
    }
    if (rc == 0) {
        p->done = static_cast<uint32_t>(n);
        p->peer = short_form(from);
        count_bytes(g_udp_recv, n);
    }
    return rc;
}

int32_t op_send_datagram(DeviceRequest* r, int32_t* flag)
{
    auto* p = static_cast<DatagramParams*>(r->params);
    *flag = 1;
    if (p->done != 0)
        return 0;
    SockAddr to = long_form(p->peer);
    size_t n = 0;
    int32_t rc = vz_sendto(socket_of(r), p->buffer, p->length, &to, &n);
    if (rc == VZ_WOULD_BLOCK) {
        *flag = 0;
        return rc;
    }
    if (rc == 0) {
        p->done = static_cast<uint32_t>(n);
        count_bytes(g_udp_send, n);
    }
    return rc;
}

// ---- Parameter copies ----------------------------------------------------------------------

enum ParamSlab { kHostSlab, kAcceptSlab, kStreamSlab, kDatagramSlab, kAddressSlab, kOpenSlab, kFileDataSlab, kReplaceSlab, kSlabCount };

struct SlabFigures {
    size_t object_size;
    uint32_t count;
};

constexpr SlabFigures kSlabFigures[kSlabCount] = {
    {sizeof(HostParams), 256},     // gateway connect and name lookup
    {sizeof(AcceptParams), 2},     // accept
    {sizeof(StreamParams), 64},    // receive and send
    {sizeof(DatagramParams), 64},  // datagram receive and send
    {sizeof(AddressParams), 64},   // connect
    {sizeof(OpenParams), 16},      // file open
    {sizeof(FileDataParams), 16},  // file read and write
    {sizeof(ReplaceParams), 8},    // file replace
};

Slab* g_slabs[kSlabCount] = {};

template <typename Record, ParamSlab Kind>
int32_t take_record(DeviceRequest* r, Record** out)
{
    void* object = nullptr;
    int32_t rc = g_slabs[Kind] != nullptr ? slab_alloc(g_slabs[Kind], &object) : pool_alloc(sizeof(Record), &object);
    if (rc != 0)
        return rc;
    *out = static_cast<Record*>(object);
    **out = r->params != nullptr ? *static_cast<const Record*>(r->params) : Record{};
    return 0;
}

template <ParamSlab Kind>
void give_record(void* record)
{
    if (record == nullptr)
        return;
    if (g_slabs[Kind] != nullptr)
        slab_free(g_slabs[Kind], record);
    else
        pool_free(record);
}

// A zero-terminated copy of length bytes of text from the engine-side pool (null stays null).
int32_t copy_text(const char* text, uint32_t length, char** out)
{
    *out = nullptr;
    if (text == nullptr)
        return 0;
    void* block = nullptr;
    int32_t rc = pool_alloc(static_cast<size_t>(length) + 1, &block);
    if (rc != 0)
        return rc;
    std::memcpy(block, text, length);
    static_cast<char*>(block)[length] = '\0';
    *out = static_cast<char*>(block);
    return 0;
}

// A record copied as it is.
template <typename Record, ParamSlab Kind>
int32_t copy_plain(DeviceRequest* r)
{
    if (r->params == nullptr)
        return INVALID_ARGUMENT;
    Record* copy = nullptr;
    int32_t rc = take_record<Record, Kind>(r, &copy);
    if (rc == 0)
        r->params = copy;
    return rc;
}

template <ParamSlab Kind>
void free_plain(DeviceRequest* r)
{
    give_record<Kind>(r->params);
    r->params = nullptr;
}

// The accept record is output only: a new one starts cleared.
int32_t copy_accept(DeviceRequest* r)
{
    r->params = nullptr;
    AcceptParams* copy = nullptr;
    int32_t rc = take_record<AcceptParams, kAcceptSlab>(r, &copy);
    if (rc == 0) {
        copy->socket = VZ_INVALID_SOCKET;
        r->params = copy;
    }
    return rc;
}

// A record owning a text (host name, path): the copy gets its own zero-terminated text. A null
// text is refused where the operation needs one.
template <typename Record, ParamSlab Kind, char* Record::*Text, uint32_t Record::*Length, bool Required>
int32_t copy_with_text(DeviceRequest* r)
{
    auto* given = static_cast<const Record*>(r->params);
    if (given == nullptr || (Required && given->*Text == nullptr))
        return INVALID_ARGUMENT;
    Record* copy = nullptr;
    int32_t rc = take_record<Record, Kind>(r, &copy);
    if (rc != 0)
        return rc;
    rc = copy_text(copy->*Text, copy->*Length, &(copy->*Text));
    if (rc != 0) {
        give_record<Kind>(copy);
        return rc;
    }
    r->params = copy;
    return 0;
}

template <typename Record, ParamSlab Kind, char* Record::*Text>
void free_with_text(DeviceRequest* r)
{
    if (auto* p = static_cast<Record*>(r->params))
        pool_free(p->*Text);
    free_plain<Kind>(r);
}

constexpr auto copy_host = copy_with_text<HostParams, kHostSlab, &HostParams::name, &HostParams::name_length, false>;
constexpr auto free_host = free_with_text<HostParams, kHostSlab, &HostParams::name>;
constexpr auto copy_open = copy_with_text<OpenParams, kOpenSlab, &OpenParams::path, &OpenParams::path_length, true>;
constexpr auto free_open = free_with_text<OpenParams, kOpenSlab, &OpenParams::path>;
constexpr auto copy_replace = copy_with_text<ReplaceParams, kReplaceSlab, &ReplaceParams::path, &ReplaceParams::path_length, true>;
constexpr auto free_replace = free_with_text<ReplaceParams, kReplaceSlab, &ReplaceParams::path>;

// Operations without a record.
int32_t copy_none(DeviceRequest* r)
{
    r->params = nullptr;
    return 0;
}

void free_none(DeviceRequest* r)
{
    r->params = nullptr;
}

}  // namespace

const DeviceOp DEVICE_OPS[DEVICE_OP_COUNT] = {
    nullptr,              // 0: no operation
    op_gateway_connect,   // 1: connect through the WAP gateway (the name lookup has its own thread)
    op_accept,            // 2: accept
    op_recv,              // 3: receive on a stream
    op_send,              // 4: send on a stream
    op_recv_datagram,     // 5: receive a datagram
    op_send_datagram,     // 6: send a datagram
    op_connect,           // 7: connect
    device_file_open,     // 8: file open (with growth to a requested size)
    device_file_read,     // 9: read at an offset
    device_file_write,    // 10: write at an offset
    device_file_close,    // 11: close
    device_file_replace,  // 12: replace a file's whole content
};

const DeviceParamOp DEVICE_PARAM_OPS[DEVICE_OP_COUNT] = {
    {copy_none, free_none},                                                          // 0: none
    {copy_host, free_host},                                                          // 1: host record
    {copy_accept, free_plain<kAcceptSlab>},                                          // 2: accept record
    {copy_plain<StreamParams, kStreamSlab>, free_plain<kStreamSlab>},                // 3: stream record
    {copy_plain<StreamParams, kStreamSlab>, free_plain<kStreamSlab>},                // 4: stream record
    {copy_plain<DatagramParams, kDatagramSlab>, free_plain<kDatagramSlab>},          // 5: datagram record
    {copy_plain<DatagramParams, kDatagramSlab>, free_plain<kDatagramSlab>},          // 6: datagram record
    {copy_plain<AddressParams, kAddressSlab>, free_plain<kAddressSlab>},             // 7: address record
    {copy_open, free_open},                                                          // 8: open record
    {copy_plain<FileDataParams, kFileDataSlab>, free_plain<kFileDataSlab>},          // 9: file data record
    {copy_plain<FileDataParams, kFileDataSlab>, free_plain<kFileDataSlab>},          // 10: file data record
    {copy_none, free_none},                                                          // 11: close, no record
    {copy_replace, free_replace},                                                    // 12: replace record
};

int32_t asyn_run_device_op(AsynMsg* msg, int32_t* flag)
{
    uint16_t number = device_op_number(&msg->request);
    if (number >= DEVICE_OP_COUNT) {
        *flag = 1;
        return INVALID_OPERATION_TYPE;
    }
    if (number == DEVICE_OP_NONE) {
        *flag = 1;
        return 0;
    }
    return DEVICE_OPS[number](&msg->request, flag);
}

int32_t device_params_init()
{
    for (int k = 0; k < kSlabCount; ++k) {
        if (g_slabs[k] != nullptr)
            continue;
        int32_t rc = slab_create(kSlabFigures[k].object_size, kSlabFigures[k].count, &g_slabs[k]);
        if (rc != 0) {
            device_params_uninit();
            return rc;
        }
    }
    return 0;
}

void device_params_uninit()
{
    for (Slab*& slab : g_slabs) {
        if (slab != nullptr)
            slab_destroy(slab);
        slab = nullptr;
    }
}

int32_t device_params_copy(DeviceRequest* request)
{
    uint16_t number = device_op_number(request);
    if (number >= DEVICE_OP_COUNT)
        return INVALID_OPERATION_TYPE;
    return DEVICE_PARAM_OPS[number].copy(request);
}

void device_params_free(DeviceRequest* request)
{
    uint16_t number = device_op_number(request);
    if (number < DEVICE_OP_COUNT)
        DEVICE_PARAM_OPS[number].free(request);
}

uint32_t asyn_get_tcp_recv_bytes()
{
    return g_tcp_recv.load(std::memory_order_relaxed);
}

uint32_t asyn_get_udp_recv_bytes()
{
    return g_udp_recv.load(std::memory_order_relaxed);
}

uint32_t asyn_get_tcp_send_bytes()
{
    return g_tcp_send.load(std::memory_order_relaxed);
}

uint32_t asyn_get_udp_send_bytes()
{
    return g_udp_send.load(std::memory_order_relaxed);
}
