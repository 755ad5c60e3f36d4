/*
 * Opens one data connection at a time through a table of connection-manager calls and follows it
 * by polling. The steps share one global record: dconn_connect picks a destination, requests it,
 * keeps the handle and marks the attempt as connecting. dconn_poll then reads the status through
 * that handle and ends the attempt in connected() or attempt_failed(), which both tell the
 * callback. On success the net type is worked out from the access-point name, the destination and
 * the device's address, and is published for the engine. The engine reads the outcome from its own
 * thread through the installed service table, so dconn_start has to come before a connect and
 * dconn_stop takes the table away again.
 */
#include "manager/net/data_connection.h"

#include "base/memory/pool.h"
#include "base/net/netconn.h"
#include "base/text/string.h"
#include "base/trace/trace.h"
#include "manager/net/dconn_status.h"
#include "manager/services/usage_stats.h"
#include "platform/host_conn_manager.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

namespace {

// Proxies a connection may go through: HTTP, WAP, SOCKS4 and SOCKS5.
constexpr uint32_t kProxiesAllowed = CM_PROXY_HTTP | CM_PROXY_WAP | CM_PROXY_SOCKS4 | CM_PROXY_SOCKS5;
// The detailed status's fields an entry must hold to be looked at.
constexpr uint32_t kDetailWanted = CM_DETAIL_TYPE | CM_DETAIL_DESCRIPTION | CM_DETAIL_STATUS;
// Room for the addresses of the device's name.
constexpr uint32_t kAddressCapacity = 16;
constexpr size_t kApnSize = 64;
// What a reply may hold beyond the query it answers.
constexpr size_t kReplySlack = 512;

// The configuration query: the entry's name (escaped) goes between the two halves.
constexpr const char* kQueryHead =
    "<wap-provisioningdoc><characteristic type=\"CM_GPRSEntries\"><characteristic type=\"";
constexpr const char* kQueryTail =
    "\"><characteristic type=\"DevSpecificCellular\"><parm-query name=\"GPRSInfoAccessPointName\"/>"
    "</characteristic></characteristic></characteristic></wap-provisioningdoc>";
constexpr const char* kValueMark = "value=\"";

// The atomic members are the ones the engine-facing services and dconn_service read from other
// threads. The plain ones belong to the manager thread and have no protection, so a service
// function must not start reading them.
struct Netconn {
    std::atomic<const ConnManagerOps*> service{&kHostConnManager};
    uint32_t forced_net_type = 0;
    char probe_url[DCONN_URL_SIZE] = {};
    std::atomic<int32_t> state{DCONN_IDLE};
    // 0 means no connection is held, which is why dconn_establish treats a zero handle as a
    // failure even when the call succeeded.
    std::atomic<uintptr_t> handle{0};
    std::atomic<uint32_t> net_type{0};
    int32_t index = -1;
    DconnCallback callback = nullptr;
    // Counts statuses in a row that are neither final nor waiting; a waiting status, a new attempt
    // or an outcome sets it back to 0.
    uint32_t odd_polls = 0;
};

Netconn g_net;

const ConnManagerOps* service()
{
    return g_net.service.load(std::memory_order_acquire);
}

// The status of the live connection: the call's result, the status through *status.
int32_t read_status(uint32_t* status)
{
    *status = CM_STATUS_UNKNOWN;
    uintptr_t handle = g_net.handle.load(std::memory_order_acquire);
    // Without a handle there is nothing to ask about, and the failure code makes dconn_poll end
    // the attempt just as a failed status call would.
    if (handle == 0)
        return CM_E_FAIL;
    return service()->connection_status(handle, status);
}

// These statuses end an attempt at once. CM_STATUS_CANCELLED is left out because dconn_poll
// reports it under its own code, and a status unknown to both is tolerated for a limited number of
// polls.
bool is_failure_status(uint32_t status)
{
    static const uint32_t kFailures[] = {
        CM_STATUS_DISCONNECTED, CM_STATUS_CONNECTION_FAILED, CM_STATUS_DISABLED, CM_STATUS_NO_PATH,
        CM_STATUS_NO_RESOURCES, CM_STATUS_LINK_FAILED,       CM_STATUS_AUTH_FAILED, CM_STATUS_WAITING_ABORT,
    };
    for (uint32_t f : kFailures) {
        if (status == f)
            return true;
    }
    return false;
}

// The attempt has ended without a connection.
void attempt_failed(int32_t status)
{
    g_net.odd_polls = 0;
    // Idle is stored before the callback runs, so a callback that reads the state sees the attempt
    // as over. The handle stays in the record until the next dconn_establish or dconn_disconnect
    // releases it.
    g_net.state.store(DCONN_IDLE, std::memory_order_release);
    KV_TRACE(TRACE_NETCONN, "destination %d: attempt failed with status %d", g_net.index, status);
    if (g_net.callback != nullptr)
        g_net.callback(g_net.index, status, 0);
}

void connected()
{
    g_net.odd_polls = 0;
    service()->socket_startup();
    uint32_t type = dconn_detect_net_type(g_net.index);
    // The type first: a reader that sees the state connected sees its type.
    g_net.net_type.store(type, std::memory_order_release);
    g_net.state.store(DCONN_CONNECTED, std::memory_order_release);
    KV_TRACE(TRACE_NETCONN, "destination %d connected, net type %x", g_net.index, type);
    if (g_net.callback != nullptr)
        g_net.callback(g_net.index, 0, type);
}

// Writes text to out escaped for an XML attribute value (nothing when out is null); the escaped
// length.
size_t escape_into(char* out, const char* text)
{
    // One walk serves both measuring and writing, so the length the caller allocates for matches
    // what is written later. For example, A&B gives 1 + 5 + 1 = 7. No terminator is written; the
    // caller puts the query's tail there.
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: break;
        }
        size_t len = entity != nullptr ? std::strlen(entity) : 1;
        if (out != nullptr)
            std::memcpy(out + n, entity != nullptr ? entity : p, len);
        n += len;
    }
    return n;
}

// The net type an access-point name stands for.
uint32_t apn_net_type(const char* apn)
{
    static const struct {
        const char* name;
        uint32_t type;
    } kNames[] = {
        {"CMNET", NETCONN_TYPE_CMNET},
        {"CMWAP", NETCONN_TYPE_CMWAP},
        {"CUINET", NETCONN_TYPE_CUINET},
        {"UNIWAP", NETCONN_TYPE_UNIWAP},
    };
    for (const auto& n : kNames) {
        if (string_icmp(apn, n.name) == 0)
            return n.type;
    }
    return NETCONN_TYPE_CMNET;  // any other operator name is a direct Internet access point
}

// The description of a detailed-status entry inside the buffer, or null when it has none or it
// does not lie (terminated) inside the buffer.
const char* entry_description(const uint8_t* buffer, uint32_t size, const CmStatusEntry& e)
{
    // Testing the offset against the size here also keeps the subtraction below from wrapping.
    if ((e.params & CM_DETAIL_DESCRIPTION) == 0 || e.description_offset == 0 || e.description_offset >= size)
        return nullptr;
    const char* text = reinterpret_cast<const char*>(buffer + e.description_offset);
    // With a size of 100 and an offset of 90 there are 10 bytes left; if strnlen also gives 10, no
    // terminator was found inside the buffer and the text is refused.
    size_t room = size - e.description_offset;
    if (strnlen(text, room) == room || text[0] == '\0')
        return nullptr;
    return text;
}

// ---- The services the engine calls (engine thread) ---------------------------------------------

uint32_t live_net_type()
{
    // The state is tested first because the stored type can outlive its connection: attempt_failed
    // lowers the state but leaves the type as it was.
    if (g_net.state.load(std::memory_order_acquire) != DCONN_CONNECTED)
        return NETCONN_TYPE_NONE;
    return g_net.net_type.load(std::memory_order_acquire);
}

int32_t live_is_connected()
{
    // The connection manager is asked only when the state is already connected, so an idle or
    // connecting record answers 0 without a status call.
    return g_net.state.load(std::memory_order_acquire) == DCONN_CONNECTED && dconn_query_status() ? 1 : 0;
}

// Until the usage records exist, the reports stay the stand-in's counted calls.
int32_t stand_in_peer_id(uint8_t* buffer, size_t size)
{
    return netconn_stand_in()->get_peer_id(buffer, size);
}

// The entries are matched to the fields of NetconnServices by position, so their order has to
// follow that structure.
const NetconnServices kServices = {
    live_net_type,           // get_net_type: the live connection's type, 0 while not connected
    live_is_connected,       // is_connected: connected, and the connection manager agrees
    dconn_device_ip,       // lookup_local_ip: the device's address
    stand_in_peer_id,           // get_peer_id: the stand-in's (the device's peer id)
    stats_queue_online_report,  // send_online_report: the usage records' online report
    stats_queue_next_record,    // send_next_record: the record at the usage file's read offset
    stats_advance_record,       // on_record_sent: past the acknowledged record, then the next
};

}  // namespace

void dconn_start(const DconnConfig* config)
{
    // A null service selects the machine's own connection manager, so the pointer that service()
    // returns is not null afterwards.
    g_net.service.store(config->service != nullptr ? config->service : &kHostConnManager, std::memory_order_release);
    g_net.forced_net_type = config->forced_net_type;
    std::memcpy(g_net.probe_url, config->probe_url, sizeof g_net.probe_url);
    // The whole array is copied, whatever its length in use, and the last byte is forced to 0, so
    // at most 63 characters of the URL are kept.
    g_net.probe_url[sizeof g_net.probe_url - 1] = '\0';
    g_net.index = -1;
    g_net.callback = nullptr;
    g_net.odd_polls = 0;
    g_net.net_type.store(NETCONN_TYPE_NONE, std::memory_order_release);
    g_net.state.store(DCONN_IDLE, std::memory_order_release);
    // Installed after the record has been reset, so the engine's first call through the table
    // finds an idle connection with no type.
    netconn_set_services(&kServices);
    KV_TRACE(TRACE_NETCONN, "connection manager: %s", service()->name);
}

void dconn_stop()
{
    // The connection goes first, while the services are still installed; they answer not connected
    // as soon as the state is idle. The callback is not told of this release.
    dconn_disconnect();
    netconn_set_services(nullptr);
    g_net.callback = nullptr;
}

int32_t dconn_connect(int32_t index, DconnCallback callback)
{
    // A call during an attempt or a connection is refused before the callback and index are
    // overwritten, so the running attempt keeps its own.
    if (g_net.state.load(std::memory_order_acquire) != DCONN_IDLE)
        return -1;
    g_net.callback = callback;
    g_net.index = index;
    if (!dconn_wait_api_ready()) {
        KV_TRACE(TRACE_NETCONN, "connection manager not ready within %u ms", DCONN_API_WAIT_MS);
        g_net.index = -1;
        return -1;
    }
    // The probe URL is resolved on each such connect, not at start. Only the index is used
    // further; the GUID is needed by the mapping itself.
    if (index == -1) {
        ConnGuid guid{};
        index = dconn_map_url(g_net.probe_url, &guid);
    }
    if (index < 0 || !dconn_establish(index)) {
        KV_TRACE(TRACE_NETCONN, "destination %d cannot be established", index);
        g_net.index = -1;
        return -1;
    }
    // Stores the resolved index, so a caller that passed -1 gets the real destination in its
    // callback. The state changes only after dconn_establish has kept the handle, because a poll
    // without a handle would end the attempt.
    g_net.index = index;
    g_net.odd_polls = 0;
    g_net.state.store(DCONN_CONNECTING, std::memory_order_release);
    return 0;
}

void dconn_disconnect()
{
    // May be called in any state: with no handle held the release does nothing and the record is
    // simply set to idle again.
    dconn_release();
    g_net.index = -1;
    g_net.net_type.store(NETCONN_TYPE_NONE, std::memory_order_release);
    g_net.state.store(DCONN_IDLE, std::memory_order_release);
}

void dconn_poll()
{
    if (g_net.state.load(std::memory_order_acquire) == DCONN_IDLE)
        return;
    uint32_t status = CM_STATUS_UNKNOWN;
    int32_t rc = read_status(&status);
    if (rc != CM_OK) {
        // A status that cannot be read ends the attempt as a failure would.
        attempt_failed(rc);
        return;
    }
    if (status == CM_STATUS_CONNECTED) {
        connected();
    } else if (is_failure_status(status)) {
        attempt_failed(static_cast<int32_t>(status));
    } else if (status == CM_STATUS_CANCELLED) {
        attempt_failed(DCONN_CANCELLED);
    } else if (status == CM_STATUS_WAITING) {
        g_net.odd_polls = 0;
    } else if (g_net.odd_polls >= DCONN_MAX_ODD_POLLS) {
        // The test comes before the increment: odd polls 1 to 20 raise the counter from 0 to 20,
        // and the next one in a row finds 20 here and gives up with the status it saw.
        attempt_failed(static_cast<int32_t>(status));
    } else {
        ++g_net.odd_polls;
    }
}

int32_t dconn_get_state()
{
    int32_t state = g_net.state.load(std::memory_order_acquire);
    if (state == DCONN_CONNECTED) {
        uint32_t status = 0;
        (void)read_status(&status);  // the phone's service refreshed its view; the state stays
    }
    return state;
}

int32_t dconn_get_index()
{
    return g_net.index;
}

const ConnManagerOps* dconn_service()
{
    return g_net.service.load(std::memory_order_acquire);
}

bool dconn_wait_api_ready()
{
    return service()->wait_api_ready(DCONN_API_WAIT_MS);
}

int32_t dconn_find_destination(const ConnGuid& guid)
{
    CmDestination d{};
    // The enumeration has no count, so the first index that does not answer CM_OK ends the search.
    for (int32_t i = 0; service()->enum_destination(i, &d) == CM_OK; ++i) {
        if (conn_guid_equal(d.guid, guid))
            return i;
    }
    return -1;
}

int32_t dconn_map_url(const char* url, ConnGuid* guid)
{
    int32_t index = -1;
    if (service()->map_url(url, guid, &index) != CM_OK)
        return -1;
    CmDestination d{};
    // The index from the mapping is trusted only if enumerating it gives the same GUID; otherwise
    // the GUID decides.
    if (index < 0 || service()->enum_destination(index, &d) != CM_OK || !conn_guid_equal(d.guid, *guid))
        index = dconn_find_destination(*guid);
    return index;
}

bool dconn_establish(int32_t index)
{
    // The old connection is released before the new destination is even looked up, so a failure
    // below leaves no connection at all.
    dconn_release();
    CmDestination d{};
    if (service()->enum_destination(index, &d) != CM_OK)
        return false;
    CmConnRequest request{};
    request.size = sizeof request;
    request.params = CM_REQUEST_DESTINATION;
    request.flags = kProxiesAllowed;
    request.priority = CM_PRIORITY_USER_INTERACTIVE;
    request.exclusive = 0;
    request.disabled = 0;
    request.destination = d.guid;
    uintptr_t handle = 0;
    int32_t rc = service()->establish(&request, &handle);
    if (rc != CM_OK || handle == 0) {
        KV_TRACE(TRACE_NETCONN, "establishing \"%s\" failed: %x", d.description, static_cast<uint32_t>(rc));
        g_net.handle.store(0, std::memory_order_release);
        return false;
    }
    g_net.handle.store(handle, std::memory_order_release);
    return true;
}

void dconn_release()
{
    // The exchange takes the handle out in one step, so a repeated call finds 0 and the same
    // handle is not released twice.
    uintptr_t handle = g_net.handle.exchange(0, std::memory_order_acq_rel);
    if (handle != 0)
        (void)service()->release(handle, 0);
}

bool dconn_query_status()
{
    uint32_t status = 0;
    return read_status(&status) == CM_OK && status == CM_STATUS_CONNECTED;
}

uint32_t dconn_detect_net_type(int32_t index)
{
    // A type other than 0 from the service ends the classification here; the address and
    // access-point checks are for services that have no type of their own.
    uint32_t own = service()->own_net_type(g_net.forced_net_type);
    if (own != 0)
        return own;
    uint32_t ip = dconn_device_ip();
    bool operator_address = (ntohl(ip) >> 24) == 10;
    uint32_t type = dconn_detect_apn_type();
    CmDestination d{};
    // The destination is consulted only when no connected cellular entry gave a type.
    if (type == NETCONN_TYPE_NONE && service()->enum_destination(index, &d) == CM_OK) {
        if (conn_guid_equal(d.guid, CONN_DEST_INTERNET))
            type = NETCONN_TYPE_CMNET;
        else if (conn_guid_equal(d.guid, CONN_DEST_WAP))
            type = NETCONN_TYPE_CMWAP;
        else
            type = NETCONN_TYPE_UNKNOWN;
    }
    // Only an operator's private address makes a connection an operator's access point.
    if (operator_address)
        return type == NETCONN_TYPE_NONE || type == NETCONN_TYPE_UNKNOWN ? NETCONN_TYPE_CMNET : type;
    return type == NETCONN_TYPE_NONE ? NETCONN_TYPE_NONE : NETCONN_TYPE_UNKNOWN;
}

uint32_t dconn_detect_apn_type()
{
    uint32_t size = 0;
    // The first call passes no buffer and is expected to fail with the needed size. Any other
    // result, or a size below the fixed head, means there is no list to read.
    if (service()->query_detailed_status(nullptr, &size) != CM_E_INSUFFICIENT_BUFFER || size < CM_STATUS_HEAD)
        return NETCONN_TYPE_NONE;
    void* block = nullptr;
    if (pool_alloc(size, &block) != 0)
        return NETCONN_TYPE_NONE;
    auto* buffer = static_cast<uint8_t*>(block);
    uint32_t filled = size;
    uint32_t type = NETCONN_TYPE_NONE;
    if (service()->query_detailed_status(buffer, &filled) == CM_OK && filled <= size) {
        uint32_t count = 0;
        std::memcpy(&count, buffer, sizeof count);
        // The entry count comes from the buffer itself, so the loop is also bounded by how many
        // whole entries the filled bytes can hold.
        size_t fits = (filled - CM_STATUS_HEAD) / sizeof(CmStatusEntry);
        for (size_t i = 0; i < count && i < fits; ++i) {
            CmStatusEntry e{};
            // Copied out rather than read in place, so the entry needs no particular alignment in
            // the buffer.
            std::memcpy(&e, buffer + CM_STATUS_HEAD + i * sizeof e, sizeof e);
            const char* description = entry_description(buffer, filled, e);
            // Entries that lack a wanted field, are not cellular or are not connected are passed
            // over. The loop does not stop at a match, so a later matching entry replaces the type
            // of an earlier one.
            if ((e.params & kDetailWanted) != kDetailWanted || e.type != CM_TYPE_CELLULAR ||
                e.status != CM_STATUS_CONNECTED || description == nullptr)
                continue;
            // An entry whose name cannot be read counts as another operator name.
            char apn[kApnSize] = {};
            int32_t rc = dconn_query_gprs_apn(description, apn, sizeof apn);
            type = apn_net_type(rc == CM_OK ? apn : "");
            KV_TRACE(TRACE_NETCONN, "connection \"%s\": access point \"%s\" (%x)", description, apn,
                     static_cast<uint32_t>(rc));
        }
    }
    pool_free(block);
    return type;
}

int32_t dconn_query_gprs_apn(const char* entry, char* buffer, size_t size)
{
    if (entry == nullptr || buffer == nullptr || size == 0)
        return CM_E_INVALIDARG;
    // Emptied first, so the caller holds a terminated text on the failures below too.
    buffer[0] = '\0';
    size_t head = std::strlen(kQueryHead);
    size_t name = escape_into(nullptr, entry);
    size_t length = head + name + std::strlen(kQueryTail);
    void* block = nullptr;
    // One block holds both texts: the query with its terminator takes length + 1 bytes, and the
    // reply starts right after it.
    if (pool_alloc(length + 1 + length + kReplySlack, &block) != 0)
        return CM_E_OUTOFMEMORY;
    char* query = static_cast<char*>(block);
    char* reply = query + length + 1;
    std::memcpy(query, kQueryHead, head);
    escape_into(query + head, entry);
    // The tail is copied with its terminator, which ends the query.
    std::memcpy(query + head + name, kQueryTail, std::strlen(kQueryTail) + 1);
    int32_t rc = service()->process_config(query, reply, length + kReplySlack);
    if (rc == CM_OK) {
        const char* value = std::strstr(reply, kValueMark);
        // The value is whatever stands between the first value mark in the reply and the next
        // quote; a missing mark or closing quote counts as no value.
        const char* end = value != nullptr ? std::strchr(value + std::strlen(kValueMark), '"') : nullptr;
        if (end == nullptr) {
            rc = CM_E_FAIL;
        } else {
            value += std::strlen(kValueMark);
            size_t n = static_cast<size_t>(end - value);
            // A name that does not fit is cut, not refused: a 64-byte buffer receives at most 63
            // characters and the terminator.
            n = n < size - 1 ? n : size - 1;
            std::memcpy(buffer, value, n);
            buffer[n] = '\0';
        }
    }
    pool_free(block);
    return rc;
}

uint32_t dconn_device_ip()
{
    uint32_t addresses[kAddressCapacity] = {};
    uint32_t count = 0;
    if (service()->host_addresses(addresses, kAddressCapacity, &count) != CM_OK)
        return 0;
    // Walks down from the last address, with the reported count capped at the array's size. With
    // three addresses of which the last is 0, index 2 is skipped and index 1 is returned if it is
    // not 0.
    for (uint32_t i = count < kAddressCapacity ? count : kAddressCapacity; i-- > 0;) {
        if (addresses[i] != 0)
            return addresses[i];
    }
    return 0;
}
