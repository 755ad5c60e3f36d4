/*
 * Turns the socket calls of the engine into requests posted to the event loop and reports their
 * end through the caller's callback. The callback travels in a slab context whose address is the
 * request's user_data; the completion handler copies it out, gives the context back and then
 * reports. A host name first becomes a lookup request, whose handler goes on with the connect or
 * the datagram send. Ordinary stream traffic passes the socket's tunnel or the speed limiter, and
 * the limiter comes back through an operation table to post what it lets through, by way of the
 * TLS filter where the socket has one. Slabs and lookup maps are shared in g, so socket_proxy_init
 * has to succeed before operations are started.
 */
#include "engine/net/socket_proxy.h"

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/loop/device_ops.h"
#include "base/loop/event_loop.h"
#include "base/memory/slab.h"
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/text/number.h"
#include "base/trace/trace.h"
#include "engine/net/socket_callback.h"
#include "engine/net/socket_status.h"
#include "engine/net/speed_limit.h"
#include "engine/net/tls_filter.h"
#include "engine/net/tunnel/http_tunnel.h"
#include "platform/sim_device.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

namespace {

// Object counts handed to slab_create at init. When a slab gives nothing more, take turns that
// into SOCKET_PROXY_NO_CONTEXT and the call fails without starting anything.
constexpr uint32_t kOpContexts = 32;
constexpr uint32_t kConnectContexts = 8;
constexpr uint32_t kSendToContexts = 64;
constexpr uint32_t kLookupRecords = 16;
constexpr int32_t kBindAttempts = 3;
constexpr uint32_t kLoopbackNet = 0x7F000000u;  // 127.0.0.0/8, host order
// Goes through the same parser as the setting, so it has to keep the "a.b.c.d:port" form and be
// shorter than SETTINGS_TEXT_SIZE.
constexpr const char* kGatewayDefault = "127.0.0.1:8080";

// One posted device operation: whom to call back. tls is set for the TCP connect of a secured
// socket, whose callback the TLS filter takes over.
struct OpContext {
    SocketCallback callback;
    TlsSocket* tls;
};

// A connect by host name waiting for its lookup.
struct ConnectContext {
    VzSocket socket;
    uint16_t port;      // network order
    // The lookup request holds a pointer to this field, so the context has to stay allocated until
    // the lookup's handler runs. The value is in network order and goes into a SockAddr unchanged.
    uint32_t addr;      // where the lookup writes the address
    SocketCallback callback;
};

// A datagram send by host name waiting for its lookup.
struct SendToContext {
    VzSocket socket;
    // The caller's own memory, kept by pointer while the name is looked up. It has to stay valid
    // until the callback, which gets the same pointer back.
    uint8_t* buffer;
    uint32_t length;
    uint16_t port;      // network order
    uint32_t addr;
    SocketCallback callback;
};

// The name lookups in progress for one socket: their message ids, each with kLookupCancelled
// set once the socket's operations were cancelled. A lookup can have returned and wait for the
// loop when the cancel comes; the mark makes it end with -2 instead of going on.
constexpr uintptr_t kLookupCancelled = uintptr_t{1} << 32;

// Exists while its socket has at least one lookup in the map it belongs to. Connects and datagram
// sends keep separate records, even for the same socket.
struct LookupRecord {
    VzSocket socket;
    // Each node's data pointer is used as a number: the message id in the low 32 bits and the
    // cancel mark in bit 32. Id 7 is stored as 0x7 and reads 0x100000007 once cancelled, so
    // uintptr_t has to be wider than 32 bits.
    List ids;
};

struct Module {
    // Set as the last step of init and cleared as the first of uninit. Counting and cancelling
    // test it before they touch the lookup maps, which are usable only in between.
    bool up;
    Slab* op_contexts;
    Slab* connect_contexts;
    Slab* sendto_contexts;
    Slab* lookup_records;
    Map connect_lookups;  // socket -> LookupRecord*
    Map sendto_lookups;
};

Module g{};
// Kept apart from g because it can be set before init. Init can turn it on but does not turn it
// off, and uninit leaves it as it is.
std::atomic<bool> g_loopback_only{false};
ReporterHost g_reporter_hosts[REPORTER_HOST_ENTRIES]{};

// The step through uint32_t stops sign extension: socket -1 becomes 0xFFFFFFFF and not a word with
// all 64 bits set.
uintptr_t key_of(VzSocket socket)
{
    return static_cast<uintptr_t>(static_cast<uint32_t>(socket));
}

// The object is value-initialised, so an OpContext starts with a null tls and a callback kind of
// 0. A null slab, as before init or after release, counts as exhausted, and *out is then left
// unchanged.
template <typename T>
int32_t take(Slab* slab, T** out)
{
    void* object = nullptr;
    if (slab == nullptr || slab_alloc(slab, &object) != 0)
        return SOCKET_PROXY_NO_CONTEXT;
    *out = new (object) T{};
    return 0;
}

// The counterpart of take: it ends the object's life before its memory returns to the slab.
// Whatever is still needed from the object has to be copied out first.
template <typename T>
void give(Slab* slab, T* object)
{
    object->~T();
    slab_free(slab, object);
}

// Asked anew at each connect, so the route follows the network in use at that moment and not the
// one at init.
bool on_gateway_network()
{
    return (netconn_get_net_type() & NETCONN_WAP_BIT) != 0;
}

bool destination_allowed(uint32_t addr)
{
    return !g_loopback_only.load(std::memory_order_acquire) || (ntohl(addr) & 0xFF000000u) == kLoopbackNet;
}

uint32_t pending_of(VzSocket socket, uint16_t device_class)
{
    uint32_t count = 0;
    (void)socket_proxy_pending_count(socket, device_class, &count);  // 0 for an unknown class
    return count;
}

// A local address of 0 says nothing about the interface in use, so the address recorded earlier is
// kept in that case.
void record_local_address(VzSocket socket)
{
    SockAddr local{};
    if (vz_getsockname(socket, &local) == 0 && local.addr != 0)
        vz_set_local_ip(local.addr);
}

// ---- Device operations ---------------------------------------------------------------------

int32_t on_op_done(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    // The callback and tls are copied and the context given back before anything is reported, so a
    // callback that starts its next operation can already have this slot.
    auto* ctx = reinterpret_cast<OpContext*>(r->user_data);
    SocketCallback callback = ctx->callback;
    TlsSocket* tls = ctx->tls;
    give(g.op_contexts, ctx);

    auto socket = static_cast<VzSocket>(r->handle);
    uint16_t op = device_op_number(r);
    // Done before the TLS filter or the callback hears of the connect, so both find the new local
    // address in place.
    if ((op == DEVICE_OP_CONNECT || op == DEVICE_OP_GATEWAY_CONNECT) && status == 0)
        record_local_address(socket);
    // For a secured socket the TCP connect is only half the way, so nothing is reported to the
    // caller here. The filter takes over the callback together with the status, a failed one
    // included.
    if (tls != nullptr) {
        tls_filter_connected(tls, status, &callback);
        return 0;
    }
    SocketResult result{status, 0, nullptr, 0, VZ_INVALID_SOCKET, nullptr};
    SockAddr from{};
    switch (op) {
    case DEVICE_OP_ACCEPT: {
        auto* p = static_cast<AcceptParams*>(r->params);
        auto accepted = static_cast<VzSocket>(p->socket);
        // The request can end with an error although a socket was accepted. That socket is closed
        // to keep it from leaking, and the result keeps VZ_INVALID_SOCKET.
        if (status == 0)
            result.accepted = accepted;
        else if (accepted != VZ_INVALID_SOCKET)
            vz_close_socket(accepted);  // taken after all, but nobody will have it
        break;
    }
    case DEVICE_OP_RECV:
    case DEVICE_OP_SEND: {
        auto* p = static_cast<StreamParams*>(r->params);
        result.buffer = p->buffer;
        result.bytes = p->done;
        break;
    }
    case DEVICE_OP_RECV_DATAGRAM:
    case DEVICE_OP_SEND_DATAGRAM: {
        auto* p = static_cast<DatagramParams*>(r->params);
        result.buffer = p->buffer;
        result.bytes = p->done;
        // The peer is meaningful only after a successful receive; otherwise the callback gets a
        // null address. from lives in this stack frame, so a callback that wants to keep the
        // address has to copy it.
        if (op == DEVICE_OP_RECV_DATAGRAM && status == 0) {
            from = SockAddr{p->peer.family, p->peer.port, p->peer.addr, {}};
            result.from = &from;
        }
        break;
    }
    default:
        break;
    }
    // Counted just before the call and across all layers, so the caller also sees what still waits
    // in the limiter, the TLS filter or the tunnel.
    result.pending = pending_of(socket, r->device_class);
    socket_callback_call(&callback, result);
    return 0;
}

// Posts one device operation with a context of its own, which on_op_done gives back. params and
// the request lie on the stack of the posting functions, so this relies on asyn_post_msg taking
// over what it needs before it returns.
int32_t post_op(VzSocket socket, uint16_t device_class, uint16_t code, void* params,
                uint32_t timeout_ms, const SocketCallback& callback, TlsSocket* tls = nullptr)
{
    OpContext* ctx = nullptr;
    int32_t rc = take(g.op_contexts, &ctx);
    if (rc != 0)
        return rc;
    ctx->callback = callback;
    ctx->tls = tls;
    DeviceRequest request{};
    request.handle = socket;
    request.request_kind = 2;
    request.device_class = device_class;
    request.op_code = code;
    request.params = params;
    request.user_data = reinterpret_cast<uintptr_t>(ctx);
    rc = asyn_post_msg(&request, on_op_done, 1, timeout_ms, nullptr);
    // A refused post leaves the context with this function. The caller learns of the failure from
    // the return value and not from the callback.
    if (rc != 0)
        give(g.op_contexts, ctx);
    return rc;
}

// A stream send or receive as issued: through the socket's TLS filter, or posted as it is.
int32_t stream_send(VzSocket socket, uint8_t* buffer, uint32_t length, const SocketCallback& callback)
{
    // Once a socket has a filter its bytes have to go through it; a send posted directly would put
    // plain data into the encrypted stream.
    if (TlsSocket* tls = tls_filter_find(socket))
        return tls_filter_send(tls, buffer, length, &callback);
    StreamParams p{buffer, length, 0, 0};
    return post_op(socket, ASYN_CLASS_STREAM, DEVICE_CODE_SEND, &p, ASYN_NO_TIMEOUT, callback);
}

int32_t stream_recv(VzSocket socket, uint8_t* buffer, uint32_t length, uint8_t receive_once,
                    const SocketCallback& callback)
{
    // Receives run under a time limit, chosen by receive_once, while sends are posted with none.
    // The filter is handed the same limit, so secured and plain sockets are treated alike.
    uint32_t timeout = receive_once != 0 ? SOCKET_PROXY_RECV_SOME_TIMEOUT : SOCKET_PROXY_RECV_TIMEOUT;
    if (TlsSocket* tls = tls_filter_find(socket))
        return tls_filter_recv(tls, buffer, length, receive_once, timeout, &callback);
    StreamParams p{buffer, length, 0, receive_once};
    return post_op(socket, ASYN_CLASS_STREAM, DEVICE_CODE_RECV, &p, timeout, callback);
}

// The limiter's way of starting what it lets through.
int32_t issue_entry(const SpeedLimitEntry* e, bool send)
{
    // Streams need no address test here, since socket_proxy_connect and
    // socket_proxy_connect_gateway tested their destination. A datagram names its destination with
    // each send, so it is tested below.
    if (e->device_class == ASYN_CLASS_STREAM) {
        return send ? stream_send(e->socket, e->buffer, e->length, e->callback)
                    : stream_recv(e->socket, e->buffer, e->length, e->receive_once, e->callback);
    }
    // Tested when the entry is issued and not when it was queued, so a loopback limit turned on in
    // between still holds. It covers both literal addresses and looked-up ones.
    if (send && !destination_allowed(e->destination.addr))
        return SOCKET_PROXY_DESTINATION_REFUSED;
    // A receive starts with an empty address; on_op_done later reads the sender from the peer
    // field of the same parameters.
    DatagramParams p{e->buffer, e->length, 0, send ? e->destination : ShortAddr{}};
    return post_op(e->socket, ASYN_CLASS_DATAGRAM,
                   send ? DEVICE_CODE_SEND_DATAGRAM : DEVICE_CODE_RECV_DATAGRAM, &p,
                   ASYN_NO_TIMEOUT, e->callback);
}

const SpeedLimitOps SOCKET_PROXY_LIMIT_OPS = {
    issue_entry,  // issue: posts the device operation (or hands a stream to its TLS filter)
    pending_of,   // pending: the socket layer's pending count
};

// ---- Name lookups --------------------------------------------------------------------------

LookupRecord* find_record(Map* map, VzSocket socket)
{
    void* found = nullptr;
    map_find(map, key_of(socket), &found);
    return static_cast<LookupRecord*>(found);
}

// Clears the id nodes before the record that holds their list. The map is not touched, so a caller
// whose record is in a map has to remove that entry itself.
void free_record(LookupRecord* record)
{
    list_clear(&record->ids);
    give(g.lookup_records, record);
}

// Posts a lookup of host whose address goes to *addr, recorded for the socket in map.
int32_t start_lookup(Map* map, VzSocket socket, const char* host, uint32_t* addr, void* ctx,
                     AsynCallback callback)
{
    // In a loopback run a name that only the system could answer is refused before any query
    // leaves. The address in probe is not used: the one found later is tested when the connect or
    // send goes on.
    uint32_t probe = 0;
    if (g_loopback_only.load(std::memory_order_acquire) && sim_resolver_lookup(host, &probe) == SIM_RESOLVE_SYSTEM)
        return SOCKET_PROXY_DESTINATION_REFUSED;
    LookupRecord* record = find_record(map, socket);
    // Tells the failure paths what they own. A fresh record is not in the map yet and is freed
    // whole; an existing one holds the ids of other lookups, so only the new node is taken out.
    bool fresh = record == nullptr;
    if (fresh) {
        if (take(g.lookup_records, &record) != 0)
            return SOCKET_PROXY_NO_CONTEXT;
        record->socket = socket;
        list_init(&record->ids);
    }
    // The id's node is made first, so that a posted lookup is always recorded.
    if (list_push_back(&record->ids, nullptr) != 0) {
        if (fresh)
            free_record(record);
        return SOCKET_PROXY_NO_CONTEXT;
    }
    ListNode* node = list_last(&record->ids);
    HostParams params{const_cast<char*>(host), static_cast<uint32_t>(std::strlen(host)), addr, 1};
    DeviceRequest request{};
    request.handle = socket;
    request.request_kind = 2;
    request.op_code = DEVICE_CODE_NAME_LOOKUP;
    request.params = &params;
    request.user_data = reinterpret_cast<uintptr_t>(ctx);
    uint32_t id = 0;
    int32_t rc = asyn_post_msg(&request, callback, 1, SOCKET_PROXY_LOOKUP_TIMEOUT, &id);
    // The record enters the map only after the post succeeded, so a refused post leaves no map
    // entry behind.
    if (rc == 0 && fresh) {
        MapPair pair{key_of(socket), record};
        rc = map_insert(map, &pair) == 0 ? 0 : SOCKET_PROXY_NO_CONTEXT;
        if (rc != 0)
            asyn_cancel_msg(id);  // cannot happen without memory; the lookup then ends unseen
    }
    if (rc != 0) {
        if (fresh)
            free_record(record);
        else
            list_erase(&record->ids, node);
        return rc;
    }
    // The id is known only after the post, so it is filled into the node that was reserved for it,
    // with the cancel mark clear.
    node->data = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    return 0;
}

// The lookup with this id is over: it leaves the socket's record, and the record the map once
// empty. true when the lookup was cancelled meanwhile.
bool forget_lookup(Map* map, VzSocket socket, uint32_t id)
{
    // Without a record there is no mark to find, and the lookup counts as not cancelled.
    LookupRecord* record = find_record(map, socket);
    if (record == nullptr)
        return false;
    bool cancelled = false;
    for (ListNode* n = list_first(&record->ids); n != list_end(&record->ids); n = n->next) {
        auto word = reinterpret_cast<uintptr_t>(n->data);
        // The mark is masked off for the comparison, so 0x100000007 still matches id 7 and the
        // loop reports it as cancelled. The loop must end after list_erase, because n and its next
        // pointer are gone.
        if ((word & ~kLookupCancelled) == id) {
            cancelled = (word & kLookupCancelled) != 0;
            list_erase(&record->ids, n);
            break;
        }
    }
    // The key leaves the map before the record is freed, so the map does not point at a slot that
    // the slab may hand out again.
    if (list_size(&record->ids) == 0) {
        map_erase_key(map, key_of(socket));
        free_record(record);
    }
    return cancelled;
}

// Lookups already marked as cancelled still count, because their nodes stay until their handler
// has run.
uint32_t lookups_of(Map* map, VzSocket socket)
{
    LookupRecord* record = find_record(map, socket);
    return record != nullptr ? list_size(&record->ids) : 0;
}

// Marks and cancels the lookups of one socket but leaves the nodes in place, since forget_lookup
// needs them to recognise the cancel. Cancelling a second time leaves the stored word as it is.
void cancel_lookups(Map* map, VzSocket socket)
{
    LookupRecord* record = find_record(map, socket);
    if (record == nullptr)
        return;
    for (ListNode* n = list_first(&record->ids); n != list_end(&record->ids); n = n->next) {
        auto word = reinterpret_cast<uintptr_t>(n->data);
        // The mark is set before the message is cancelled, so a completion that follows from the
        // cancel already finds it.
        n->data = reinterpret_cast<void*>(word | kLookupCancelled);
        asyn_cancel_msg(static_cast<uint32_t>(word & ~kLookupCancelled));
    }
}

// A failed lookup reports its status; one that succeeded without an address reports -1.
int32_t lookup_status(int32_t status, const DeviceRequest* r)
{
    if (status != 0)
        return status;
    auto* p = static_cast<const HostParams*>(r->params);
    return p != nullptr && p->addr_count > 0 ? 0 : ASYN_STATUS_TIMEOUT;
}

// A lookup is over: its context goes back, its id leaves the socket's record, and *status
// becomes what the caller hears when it found nothing (-1 for no address).
template <typename Context>
Context end_lookup(DeviceRequest* r, Slab* slab, Map* map, uint32_t id, int32_t* status)
{
    // The looked-up address lies inside the context, so the whole context is copied before its
    // slot is given back. A cancel outweighs the lookup's own status: a caller who cancelled hears
    // that even when an address was found.
    auto* ctx = reinterpret_cast<Context*>(r->user_data);
    Context saved = *ctx;
    give(slab, ctx);
    bool cancelled = forget_lookup(map, saved.socket, id);
    *status = cancelled ? ASYN_STATUS_CANCELLED : lookup_status(*status, r);
    return saved;
}

int32_t on_connect_lookup(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t id)
{
    auto saved = end_lookup<ConnectContext>(r, g.connect_contexts, &g.connect_lookups, id, &status);
    SockAddr target{VZ_AF_INET, saved.port, saved.addr, {}};
    // Goes on through the public connect, so the network type, the allowed destinations and the
    // TLS state are judged as they are now and not as they were when the lookup began. Port and
    // address are already in network order.
    if (status == 0)
        status = socket_proxy_connect(saved.socket, &target, saved.callback.fn.connect, saved.callback.user_data);
    // The caller got 0 when the lookup started, so a failure from here on can reach it only
    // through the callback. If the connect did start, its own completion reports instead.
    if (status != 0) {
        uint32_t pending = pending_of(saved.socket, ASYN_CLASS_STREAM);
        socket_callback_call(&saved.callback, socket_result_failed(status, pending, nullptr));
    }
    return 0;
}

int32_t on_sendto_lookup(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t id)
{
    auto saved = end_lookup<SendToContext>(r, g.sendto_contexts, &g.sendto_lookups, id, &status);
    SockAddr target{VZ_AF_INET, saved.port, saved.addr, {}};
    // The datagram joins the limiter only now, so the time spent on the lookup takes no place
    // there. fn.transfer is the valid union member because socket_proxy_sendto built this
    // callback.
    if (status == 0)
        status = speed_limit_sendto(saved.socket, saved.buffer, saved.length, &target,
                                    saved.callback.fn.transfer, saved.callback.user_data);
    // As with connects, the callback is the only way left to report the failure. The result
    // carries the buffer, so the caller can tell which send it was.
    if (status != 0) {
        uint32_t pending = pending_of(saved.socket, ASYN_CLASS_DATAGRAM);
        socket_callback_call(&saved.callback, socket_result_failed(status, pending, saved.buffer));
    }
    return 0;
}

// ---- Settings ------------------------------------------------------------------------------

// "a.b.c.d:port" into the platform's gateway; anything else keeps the default.
int32_t read_gateway()
{
    // The zeroed array supplies the terminator that the memcpy below leaves out.
    char value[SETTINGS_TEXT_SIZE] = {};
    std::memcpy(value, kGatewayDefault, std::strlen(kGatewayDefault));
    int32_t rc = settings_get_string("system.wap_gateway", value);
    if (rc != 0)
        return rc;
    char* colon = std::strchr(value, ':');
    // Text without a colon leaves the platform's gateway untouched and does not fail init; only an
    // error in reading the setting does.
    if (colon == nullptr)
        return 0;
    *colon = '\0';
    uint32_t addr = 0;
    char* end = nullptr;
    long port = std::strtol(colon + 1, &end, 10);
    if (ip_parse(value, &addr) == 0 && end != colon + 1 && *end == '\0' && port > 0 && port <= 65535)
        vz_set_gateway(addr, static_cast<uint16_t>(port));
    return 0;
}

// The extra CA file: absolute, or relative to the program folder.
int32_t read_ca_file(std::string* path)
{
    // A value such as "certs/ca.pem" gets the program folder and a slash put before it, while
    // "/etc/ca.pem" is taken as it stands. With no text in the setting, *path is left unchanged.
    char value[SETTINGS_TEXT_SIZE] = "";
    int32_t rc = settings_get_string("socket_proxy.tls_ca_file", value);
    if (rc != 0 || value[0] == '\0')
        return rc;
    *path = value[0] == '/' ? std::string(value) : sim_program_folder() + "/" + value;
    return 0;
}

// Skips slabs that are null, so it also serves an init that stopped halfway. Setting the pointers
// to null makes later calls of take report no context.
void release()
{
    for (Slab** slab : {&g.op_contexts, &g.connect_contexts, &g.sendto_contexts, &g.lookup_records}) {
        if (*slab != nullptr)
            slab_destroy(*slab);
        *slab = nullptr;
    }
}

// Until map_clear the pairs still point at records already given back, so nothing in the loop may
// follow a pair's value again after free_record.
void clear_lookups(Map* map, bool close_sockets)
{
    for (SetNode* n = set_first(map); n != set_end(map); n = set_next(map, n)) {
        auto* record = static_cast<LookupRecord*>(map_pair_of(n)->value);
        if (close_sockets)
            vz_close_socket(record->socket);
        free_record(record);
    }
    map_clear(map);
}

// The resolver table of a test run from KV_RESOLVER_NAMES ("name=a.b.c.d", separated by white
// space): a run of the program then answers its names from the table and finds no host for any
// other name, as the tests' own table does, without asking the system. An entry that is not of
// that form is traced and left out.
void read_resolver_names()
{
    const char* names = std::getenv("KV_RESOLVER_NAMES");
    if (names == nullptr)
        return;
    std::istringstream words(names);
    std::string entry;
    while (words >> entry) {
        size_t equals = entry.find('=');
        uint32_t addr = 0;
        if (equals == 0 || equals == std::string::npos ||
            ip_parse(entry.c_str() + equals + 1, &addr) != 0) {
            KV_TRACE(TRACE_SOCKET, "KV_RESOLVER_NAMES: %s is not name=address, left out", entry.c_str());
            continue;
        }
        entry.resize(equals);
        sim_resolver_set(entry.c_str(), addr);
    }
}

}  // namespace

// kind decides which union member may be read; the socket_callback_* builders set the two
// together. Any other kind, such as the 0 of a fresh context, calls nothing.
void socket_callback_call(const SocketCallback* c, const SocketResult& r)
{
    switch (c->kind) {
    case SOCKET_CALLBACK_CONNECT:
        c->fn.connect(r.status, r.pending, c->user_data);
        break;
    case SOCKET_CALLBACK_ACCEPT:
        c->fn.accept(r.status, r.pending, r.accepted, c->user_data);
        break;
    case SOCKET_CALLBACK_TRANSFER:
        c->fn.transfer(r.status, r.pending, r.buffer, r.bytes, c->user_data);
        break;
    case SOCKET_CALLBACK_RECV_FROM:
        c->fn.recv_from(r.status, r.pending, r.buffer, r.bytes, r.from, c->user_data);
        break;
    default:
        break;
    }
}

// ---- Module --------------------------------------------------------------------------------

int32_t socket_proxy_init()
{
    // A repeated init succeeds and changes nothing, so settings and environment are not read again
    // until after an uninit.
    if (g.up)
        return 0;
    const char* loopback = std::getenv("KV_LOOPBACK_ONLY");
    if (loopback != nullptr && std::strcmp(loopback, "1") == 0)
        socket_proxy_set_loopback_only(true);
    // Tests the flag and not the variable, so the name table is also read when
    // socket_proxy_set_loopback_only was called before init.
    if (socket_proxy_loopback_only())
        read_resolver_names();
    // The settings are read before anything is allocated, so an error here can return without
    // undoing a step.
    std::string ca_file;
    int32_t rc = read_gateway();
    if (rc == 0)
        rc = read_ca_file(&ca_file);
    if (rc != 0)
        return rc;
    struct Figures {
        Slab** slab;
        size_t size;
        uint32_t count;
    } const figures[] = {
        {&g.op_contexts, sizeof(OpContext), kOpContexts},
        {&g.connect_contexts, sizeof(ConnectContext), kConnectContexts},
        {&g.sendto_contexts, sizeof(SendToContext), kSendToContexts},
        {&g.lookup_records, sizeof(LookupRecord), kLookupRecords},
    };
    for (const Figures& f : figures) {
        // A failure at a later slab destroys the ones already created, so init can be tried again
        // from the start.
        if ((rc = slab_create(f.size, f.count, f.slab)) != 0) {
            release();
            return rc;
        }
    }
    map_init(&g.connect_lookups, map_compare_words);
    map_init(&g.sendto_lookups, map_compare_words);
    http_tunnel_init();
    rc = tls_filter_init(ca_file.c_str());
    if (rc == 0) {
        // The limiter starts last, because what it lets through goes to issue_entry, which needs
        // the slabs and the TLS filter. If it fails, the filter is undone here and the rest below,
        // in reverse order.
        rc = speed_limit_start(&SOCKET_PROXY_LIMIT_OPS);
        if (rc != 0)
            tls_filter_uninit();
    }
    if (rc != 0) {
        http_tunnel_uninit();
        release();
        return rc;
    }
    g.up = true;
    return 0;
}

int32_t socket_proxy_uninit()
{
    if (!g.up)
        return 0;
    // Cleared first, so a count or cancel asked during the teardown keeps away from the lookup
    // maps.
    g.up = false;
    // The limiter stops before the filter and the slabs go, since its entries are issued into
    // both.
    speed_limit_stop();
    // Sockets waiting for the name of a connect are closed here; those of datagram sends are left
    // open. Both calls return records to their slab, so they have to come before release.
    clear_lookups(&g.connect_lookups, true);
    clear_lookups(&g.sendto_lookups, false);
    tls_filter_uninit();
    http_tunnel_uninit();
    release();
    return 0;
}

// ---- Sockets -------------------------------------------------------------------------------

int32_t socket_proxy_create(VzSocket* out, int32_t type)
{
    *out = VZ_INVALID_SOCKET;
    int32_t rc = vz_create_socket(VZ_AF_INET, type, 0, out);
    if (rc != 0)
        *out = VZ_INVALID_SOCKET;
    return rc;
}

int32_t socket_proxy_bind(VzSocket socket, SockAddr* addr)
{
    int32_t rc = 0;
    // The attempts follow each other without a pause, and the error of the last one is returned.
    for (int32_t attempt = 0; attempt < kBindAttempts; ++attempt) {
        if ((rc = vz_bind(socket, addr)) == 0)
            return 0;
    }
    return rc;
}

int32_t socket_proxy_listen(VzSocket socket, int32_t backlog)
{
    return vz_listen(socket, backlog);
}

int32_t socket_proxy_create_tunnelled(VzSocket* out, int32_t type)
{
    if (type != VZ_SOCK_STREAM)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    int32_t rc = socket_proxy_create(out, type);
    // A socket that cannot be registered is closed again, so on failure the caller gets
    // VZ_INVALID_SOCKET and nothing to clean up.
    if (rc == 0 && (rc = http_tunnel_register(*out)) != 0) {
        vz_close_socket(*out);
        *out = VZ_INVALID_SOCKET;
    }
    return rc;
}

// Has to come before the connect, because socket_proxy_connect looks for the filter when it starts
// and passes it along with the posted operation.
int32_t socket_proxy_set_tls(VzSocket socket, const char* server_name)
{
    if (server_name == nullptr || server_name[0] == '\0')
        return SOCKET_PROXY_MISSING_ARGUMENT;
    return tls_filter_attach(socket, server_name);
}

// Tunnel and filter are found by socket number, so their entries go before the socket is closed.
// If they stayed, a new socket with the same number would pick them up.
int32_t socket_proxy_close(VzSocket socket)
{
    http_tunnel_close(socket);
    tls_filter_detach(socket);
    vz_close_socket(socket);
    return 0;
}

// ---- Connects ------------------------------------------------------------------------------

int32_t socket_proxy_accept(VzSocket socket, SocketAcceptCallback callback, void* user_data)
{
    if (callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    AcceptParams p{};
    return post_op(socket, ASYN_CLASS_STREAM, DEVICE_CODE_ACCEPT, &p, ASYN_NO_TIMEOUT,
                   socket_callback_accept(callback, user_data));
}

int32_t socket_proxy_connect(VzSocket socket, const SockAddr* addr, SocketConnectCallback callback,
                             void* user_data)
{
    if (addr == nullptr || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    TlsSocket* tls = tls_filter_find(socket);
    // A tunnelled socket's requests name the peer it was meant for, wherever it connects.
    http_tunnel_set_peer(socket, addr->addr, vz_ntohs(addr->port));
    if (on_gateway_network()) {
        if (tls != nullptr)
            return SOCKET_PROXY_TLS_VIA_GATEWAY;
        char text[16];
        ip_to_text(addr->addr, text, sizeof text);
        return socket_proxy_connect_gateway(socket, text, vz_ntohs(addr->port), callback, user_data);
    }
    if (!destination_allowed(addr->addr))
        return SOCKET_PROXY_DESTINATION_REFUSED;
    // The attempt is marked before the post, and a refused post takes the mark back, so a connect
    // that did not start does not use up the one a secured socket has.
    if (tls != nullptr && !tls_filter_connect_started(tls))
        return SOCKET_PROXY_TLS_HANDSHAKE_FAILED;  // a secured socket connects once
    AddressParams p{{addr->family, addr->port, addr->addr}};
    int32_t rc = post_op(socket, ASYN_CLASS_STREAM, DEVICE_CODE_CONNECT, &p, SOCKET_PROXY_CONNECT_TIMEOUT,
                         socket_callback_connect(callback, user_data), tls);
    if (rc != 0 && tls != nullptr)
        tls_filter_connect_undone(tls);
    return rc;
}

int32_t socket_proxy_connect_host(VzSocket socket, const char* host, uint16_t port,
                                  SocketConnectCallback callback, void* user_data)
{
    // Names of one or two characters are refused along with missing arguments; "a.b" with three is
    // accepted.
    if (host == nullptr || std::strlen(host) <= 2 || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    // On a gateway network the name is passed on as text, so no lookup is made and no context
    // taken.
    if (on_gateway_network()) {
        if (tls_filter_find(socket) != nullptr)
            return SOCKET_PROXY_TLS_VIA_GATEWAY;
        return socket_proxy_connect_gateway(socket, host, port, callback, user_data);
    }
    uint32_t addr = 0;
    // A literal address needs no lookup and goes straight to the connect, where the destination is
    // tested.
    if (ip_parse(host, &addr) == 0) {
        SockAddr target{VZ_AF_INET, vz_htons(port), addr, {}};
        return socket_proxy_connect(socket, &target, callback, user_data);
    }
    ConnectContext* ctx = nullptr;
    if (take(g.connect_contexts, &ctx) != 0)
        return SOCKET_PROXY_NO_CONTEXT;
    ctx->socket = socket;
    ctx->port = vz_htons(port);
    ctx->callback = socket_callback_connect(callback, user_data);
    // A return of 0 means only that the lookup is running; its outcome and that of the connect
    // come through the callback. Otherwise the context was not taken over and goes back here.
    int32_t rc = start_lookup(&g.connect_lookups, socket, host, &ctx->addr, ctx, on_connect_lookup);
    if (rc != 0)
        give(g.connect_contexts, ctx);
    return rc;
}

int32_t socket_proxy_connect_gateway(VzSocket socket, const char* host, uint16_t port,
                                     SocketConnectCallback callback, void* user_data)
{
    if (callback == nullptr || host == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    if (tls_filter_find(socket) != nullptr)
        return SOCKET_PROXY_TLS_VIA_GATEWAY;
    uint32_t gateway = 0;
    uint16_t gateway_port = 0;
    vz_get_gateway(&gateway, &gateway_port);
    // The gateway is the peer the socket really reaches, so the loopback limit is applied to its
    // address and not to the requested host.
    if (!destination_allowed(gateway))
        return SOCKET_PROXY_DESTINATION_REFUSED;
    // The gateway decides where the request goes; the port only travels in the request.
    (void)port;
    HostParams p{const_cast<char*>(host), static_cast<uint32_t>(std::strlen(host)), nullptr, 0};
    return post_op(socket, ASYN_CLASS_STREAM, DEVICE_CODE_GATEWAY_CONNECT, &p,
                   SOCKET_PROXY_GATEWAY_TIMEOUT, socket_callback_connect(callback, user_data));
}

// ---- Streams -------------------------------------------------------------------------------

int32_t socket_proxy_send(VzSocket socket, uint8_t* buffer, uint32_t length,
                          SocketTransferCallback callback, void* user_data)
{
    // A tunnelled socket does not pass the speed limiter here. The callback is tested first
    // because it is wrapped for the tunnel, while the limiter gets the arguments as they came.
    if (http_tunnel_find(socket)) {
        if (callback == nullptr)
            return SOCKET_PROXY_MISSING_ARGUMENT;
        SocketCallback c = socket_callback_transfer(callback, user_data);
        return http_tunnel_send(socket, buffer, length, &c);
    }
    return speed_limit_send(socket, buffer, length, callback, user_data);
}

// A stream receive as the caller asked it: through the socket's tunnel, or on the limiter.
static int32_t limited_recv(VzSocket socket, uint8_t* buffer, uint32_t length, SocketTransferCallback callback,
                            void* user_data, uint8_t receive_once)
{
    if (http_tunnel_find(socket)) {
        if (callback == nullptr)
            return SOCKET_PROXY_MISSING_ARGUMENT;
        SocketCallback c = socket_callback_transfer(callback, user_data);
        return http_tunnel_recv(socket, buffer, length, receive_once, &c);
    }
    return speed_limit_recv(socket, buffer, length, callback, user_data, receive_once);
}

int32_t socket_proxy_recv(VzSocket socket, uint8_t* buffer, uint32_t length,
                          SocketTransferCallback callback, void* user_data)
{
    return limited_recv(socket, buffer, length, callback, user_data, 0);
}

// Differs from socket_proxy_recv in receive_once, which also makes stream_recv choose
// SOCKET_PROXY_RECV_SOME_TIMEOUT.
int32_t socket_proxy_recv_some(VzSocket socket, uint8_t* buffer, uint32_t length,
                               SocketTransferCallback callback, void* user_data)
{
    return limited_recv(socket, buffer, length, callback, user_data, 1);
}

// Goes around the tunnel and the speed limiter but still through the TLS filter if the socket has
// one. The arguments are therefore tested here.
int32_t socket_proxy_send_direct(VzSocket socket, uint8_t* buffer, uint32_t length,
                                 SocketTransferCallback callback, void* user_data)
{
    if (buffer == nullptr || length == 0 || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    return stream_send(socket, buffer, length, socket_callback_transfer(callback, user_data));
}

// Unlike the direct send, this accepts a length of 0 and passes it on.
int32_t socket_proxy_recv_direct(VzSocket socket, uint8_t* buffer, uint32_t length,
                                 SocketTransferCallback callback, void* user_data)
{
    if (buffer == nullptr || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    return stream_recv(socket, buffer, length, 0, socket_callback_transfer(callback, user_data));
}

int32_t socket_proxy_recv_some_direct(VzSocket socket, uint8_t* buffer, uint32_t length,
                                      SocketTransferCallback callback, void* user_data)
{
    if (buffer == nullptr || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    return stream_recv(socket, buffer, length, 1, socket_callback_transfer(callback, user_data));
}

// ---- Datagrams -----------------------------------------------------------------------------

int32_t socket_proxy_sendto(VzSocket socket, uint8_t* buffer, uint32_t length, const char* host,
                            uint16_t port, SocketTransferCallback callback, void* user_data)
{
    if (buffer == nullptr || length == 0 || host == nullptr || callback == nullptr)
        return SOCKET_PROXY_MISSING_ARGUMENT;
    uint32_t addr = 0;
    if (ip_parse(host, &addr) == 0) {
        SockAddr target{VZ_AF_INET, vz_htons(port), addr, {}};
        return speed_limit_sendto(socket, buffer, length, &target, callback, user_data);
    }
    SendToContext* ctx = nullptr;
    if (take(g.sendto_contexts, &ctx) != 0)
        return SOCKET_PROXY_NO_CONTEXT;
    ctx->socket = socket;
    ctx->buffer = buffer;
    ctx->length = length;
    ctx->port = vz_htons(port);
    ctx->callback = socket_callback_transfer(callback, user_data);
    // Recorded in a map apart from the connects, so counting or cancelling the datagram class
    // leaves a connect lookup of the same socket alone.
    int32_t rc = start_lookup(&g.sendto_lookups, socket, host, &ctx->addr, ctx, on_sendto_lookup);
    if (rc != 0)
        give(g.sendto_contexts, ctx);
    return rc;
}

int32_t socket_proxy_recvfrom(VzSocket socket, uint8_t* buffer, uint32_t length,
                              SocketRecvFromCallback callback, void* user_data)
{
    return speed_limit_recvfrom(socket, buffer, length, callback, user_data);
}

// ---- Counting and cancelling ---------------------------------------------------------------

int32_t socket_proxy_pending_count(VzSocket socket, uint16_t device_class, uint32_t* count)
{
    *count = 0;
    uint32_t in_loop = 0;
    int32_t rc = asyn_count_device_ops(socket, device_class, &in_loop);
    if (rc != 0)
        return rc;
    bool stream = device_class == ASYN_CLASS_STREAM;
    // The sum covers every place an operation can wait: with 2 in the loop, 1 in the limiter and 1
    // lookup the count is 4. Streams add what the TLS filter and the tunnel hold. A class other
    // than stream that the loop accepts is counted with the datagram lookups.
    uint32_t n = in_loop + speed_limit_count(socket, device_class);
    if (g.up)
        n += lookups_of(stream ? &g.connect_lookups : &g.sendto_lookups, socket);
    if (stream) {
        if (TlsSocket* tls = tls_filter_find(socket))
            n += tls_filter_held(tls);
        n += http_tunnel_held(socket);
    }
    *count = n;
    return 0;
}

int32_t socket_proxy_cancel(VzSocket socket, uint16_t device_class)
{
    // The limiter's entries go first; if they went later, one could still be let through and
    // posted after the loop's operations had been cancelled.
    speed_limit_cancel(socket, device_class);
    // An error here does not stop the rest of the cancel. It is kept and returned at the end, as
    // the steps after it report none.
    int32_t rc = asyn_cancel_device_ops(socket, device_class);
    if (!g.up)
        return rc;
    bool stream = device_class == ASYN_CLASS_STREAM;
    cancel_lookups(stream ? &g.connect_lookups : &g.sendto_lookups, socket);
    if (stream) {
        if (TlsSocket* tls = tls_filter_find(socket))
            tls_filter_cancel(tls);
        http_tunnel_cancel(socket);
    }
    return rc;
}

// ---- The reporter's host table ------------------------------------------------------------

ReporterHost* reporter_get_host_table()
{
    // Hands out the table itself and not a copy, so what the caller writes is seen by everyone
    // else who asks for it.
    return g_reporter_hosts;
}

// ---- Test runs -----------------------------------------------------------------------------

void socket_proxy_set_loopback_only(bool on)
{
    // Applies to destinations tested from now on; connections already made are not touched.
    g_loopback_only.store(on, std::memory_order_release);
}

bool socket_proxy_loopback_only()
{
    return g_loopback_only.load(std::memory_order_acquire);
}
