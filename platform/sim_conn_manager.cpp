/*
 * Simulates the phone's connection service in memory, behind the same table of operations as the
 * host backend. One shared state holds the steered answers, the single live connection and the
 * record of requests. The steering functions change that state and the operations answer from it,
 * both under one mutex. Establishing yields a handle that the status query and the release accept
 * until it is released, reset or replaced by a later connection. Without steering, the service
 * offers its default access points and reports a connection as connected at once.
 */
#include "platform/sim_conn_manager.h"

#include "platform/host_conn_manager.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace {

// The position in the list is the index that enumeration and URL mapping answer with.
struct SimDestination {
    ConnGuid guid;
    std::string description;
};

// An entry without a value is still a known entry: its reply then carries no value attribute.
struct Apn {
    std::string entry;
    std::optional<std::string> apn;
};

// GUIDs of the default access points: "kv-ap-" and the name.
constexpr ConnGuid guid_of(const char (&name)[7])
{
    // Six prefix bytes, then the six name bytes at 6 to 11; the last four bytes stay zero.
    ConnGuid g{{'k', 'v', '-', 'a', 'p', '-'}};
    for (size_t i = 0; i < 6; ++i)
        g.bytes[6 + i] = static_cast<uint8_t>(name[i]);
    return g;
}

// The default access points: description, GUID and the access-point name of their entry.
struct DefaultPoint {
    const char* description;
    ConnGuid guid;
    const char* apn;
};
// A five-letter name carries an explicit zero, so that its literal has the seven characters
// guid_of takes.
const DefaultPoint kDefaultPoints[] = {
    {"CMNET", guid_of("CMNET\0"), "cmnet"},
    {"CMWAP", guid_of("CMWAP\0"), "cmwap"},
    {"UNIWAP", guid_of("UNIWAP"), "uniwap"},
    {"CUINET", guid_of("CUINET"), "cuinet"},
    {"Internet", CONN_DEST_INTERNET, "cmnet"},
};
// Must stay the position of "Internet" in the table above; it is the answer when the current list
// has no such destination.
constexpr int32_t kDefaultIndex = 4;  // "Internet"

// Where the entry's name stands in a query document, and what the reply wraps the name in.
constexpr const char* kEntryMark = "<characteristic type=\"CM_GPRSEntries\"><characteristic type=\"";

// Reached through locked(), except while sim() sets up the defaults. The script must never be
// empty, because a status query reads its front without a check.
struct Sim {
    std::mutex mu;
    // A negative value means the service never becomes ready.
    int32_t ready_after = 0;
    std::vector<SimDestination> destinations;
    int32_t failing_index = -1;
    std::optional<int32_t> map_result;  // a fixed answer, else the default destination
    // This and map_index are read only while map_result holds a value.
    ConnGuid map_guid{};
    int32_t map_index = -1;
    int32_t establish_result = CM_OK;
    std::deque<SimConnStatus> script;
    bool auto_details = true;
    int32_t detail_first = CM_E_INSUFFICIENT_BUFFER;
    std::vector<SimConnDetail> details;
    // The description pointers in details point into these strings, so the two must change
    // together.
    std::vector<std::string> detail_texts;  // owned copies of the details' descriptions
    std::vector<Apn> apns;
    std::optional<int32_t> config_result;   // a fixed answer, else from the names
    std::string config_reply;
    bool host_addresses = true;
    int32_t address_result = CM_OK;
    std::vector<uint32_t> addresses;
    // Starts at 1 because 0 means no connection. A reset leaves it alone, so a handle from before
    // the reset does not match a new connection.
    uintptr_t next_handle = 1;
    // Only one connection is live at a time; establishing another replaces it.
    uintptr_t live = 0;
    ConnGuid live_guid{};
    SimConnRecord record;
};

void reset_locked(Sim& s);

Sim& sim()
{
    static Sim s;
    // The comma expression runs the reset for its effect. Other threads wait here until the static
    // is initialised, so the reset needs no lock.
    static const bool kReady = (reset_locked(s), true);  // the defaults, once, before any use
    (void)kReady;
    return s;
}

// The caller holds the lock, except at first use. The fixed mapping's GUID and index may keep old
// values, since they are not read once map_result is empty.
void reset_locked(Sim& s)
{
    s.ready_after = 0;
    s.destinations.clear();
    s.apns.clear();
    for (const DefaultPoint& p : kDefaultPoints) {
        s.destinations.push_back({p.guid, p.description});
        s.apns.push_back({p.description, std::string(p.apn)});
    }
    s.failing_index = -1;
    s.map_result.reset();
    s.establish_result = CM_OK;
    // One step is enough, because the last step of a script repeats.
    s.script.assign({{CM_OK, CM_STATUS_CONNECTED}});
    s.auto_details = true;
    s.detail_first = CM_E_INSUFFICIENT_BUFFER;
    s.details.clear();
    s.detail_texts.clear();
    s.config_result.reset();
    s.config_reply.clear();
    s.host_addresses = true;
    s.address_result = CM_OK;
    s.addresses.clear();
    s.live = 0;
    s.live_guid = ConnGuid{};
    s.record = SimConnRecord{};
}

// Runs fn under the simulator's lock.
template <typename Fn>
auto locked(Fn&& fn)
{
    // The result is returned by value, so nothing handed out refers to guarded state by reference.
    // fn must not call locked() again: the mutex is not recursive.
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    return fn(s);
}

// size must be at least 1, since size - 1 would otherwise wrap round. Two three-byte characters
// copied into 5 bytes start with n = 4, which falls inside the second character, so n steps back
// to 3 and only the first is kept.
void copy_text(char* out, size_t size, const std::string& text)
{
    size_t n = std::min(text.size(), size - 1);
    // A UTF-8 text is cut before a character's continuation bytes.
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The entries the detailed status reports now.
std::vector<SimConnDetail> current_details(const Sim& s, std::string* auto_text)
{
    // Steered entries are reported whether or not a connection is live.
    if (!s.auto_details)
        return s.details;
    if (s.live == 0)
        return {};
    // The name comes from the current list, so a destination that is no longer listed leaves
    // auto_text untouched.
    for (const SimDestination& d : s.destinations) {
        if (conn_guid_equal(d.guid, s.live_guid))
            *auto_text = d.description;
    }
    // The null description tells the caller to take the text from auto_text.
    return {{CM_DETAIL_TYPE | CM_DETAIL_DESCRIPTION | CM_DETAIL_STATUS, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED,
             nullptr}};
}

// Reads the entry's name from a query document: false when the document is not well formed
// there (a raw '<', '>' or '&' that starts no entity in the name).
bool query_entry(const char* query, std::string* entry)
{
    const char* at = std::strstr(query, kEntryMark);
    if (at == nullptr)
        return false;
    at += std::strlen(kEntryMark);
    // The first quote ends the name, so a quote within it has to be written as an entity.
    const char* end = std::strchr(at, '"');
    if (end == nullptr)
        return false;
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    entry->clear();
    // Each round consumes one plain character or one whole entity: "A&amp;B" becomes "A&B".
    for (const char* p = at; p < end;) {
        if (*p == '<' || *p == '>')
            return false;
        if (*p != '&') {
            entry->push_back(*p++);
            continue;
        }
        bool known = false;
        for (const auto& [text, c] : kEntities) {
            size_t n = std::strlen(text);
            // The length check keeps an entity from matching past the closing quote.
            if (static_cast<size_t>(end - p) >= n && std::strncmp(p, text, n) == 0) {
                entry->push_back(c);
                p += n;
                known = true;
                break;
            }
        }
        // Other entities, numeric ones included, make the whole query fail.
        if (!known)
            return false;
    }
    return true;
}

// ---- The operations ------------------------------------------------------------------------------

bool sim_wait_api_ready(uint32_t timeout_ms)
{
    return locked([&](Sim& s) {
        ++s.record.api_waits;
        s.record.last_wait_ms = timeout_ms;
        // Answers at once without sleeping: with a delay of 500, a timeout of 300 gives false and
        // 500 gives true. The sign is tested first because -1 would turn into the largest unsigned
        // value and pass an equally large timeout.
        return s.ready_after >= 0 && static_cast<uint32_t>(s.ready_after) <= timeout_ms;
    });
}

int32_t sim_enum_destination(int32_t index, CmDestination* out)
{
    return locked([&](Sim& s) {
        if (out == nullptr)
            return CM_E_INVALIDARG;
        // A steered failure looks exactly like the end of the list to the caller.
        if (index < 0 || static_cast<size_t>(index) >= s.destinations.size() || index == s.failing_index)
            return CM_E_FAIL;
        std::memset(out, 0, sizeof *out);
        out->guid = s.destinations[static_cast<size_t>(index)].guid;
        copy_text(out->description, sizeof out->description, s.destinations[static_cast<size_t>(index)].description);
        return CM_OK;
    });
}

int32_t sim_map_url(const char* url, ConnGuid* guid, int32_t* index)
{
    return locked([&](Sim& s) {
        if (url == nullptr || guid == nullptr || index == nullptr)
            return CM_E_INVALIDARG;
        s.record.mapped_urls.emplace_back(url);
        // The steered GUID and index are written even when the steered result is a failure.
        if (s.map_result) {
            *guid = s.map_guid;
            *index = s.map_index;
            return *s.map_result;
        }
        *guid = CONN_DEST_INTERNET;
        *index = kDefaultIndex;
        // The list can be rebuilt by steering, so the index is looked up anew for each call; the
        // last match wins.
        for (size_t i = 0; i < s.destinations.size(); ++i) {
            if (conn_guid_equal(s.destinations[i].guid, CONN_DEST_INTERNET))
                *index = static_cast<int32_t>(i);
        }
        return CM_OK;
    });
}

int32_t sim_establish(const CmConnRequest* request, uintptr_t* handle)
{
    return locked([&](Sim& s) {
        if (request == nullptr || handle == nullptr)
            return CM_E_INVALIDARG;
        // Recorded before the size check and the steered failure, so refused requests can be
        // inspected too.
        s.record.establishes.push_back(*request);
        if (request->size != sizeof *request)
            return CM_E_INVALIDARG;
        if (s.establish_result != CM_OK)
            return s.establish_result;
        *handle = s.next_handle++;
        // An earlier handle is refused from here on, even if it was never released.
        s.live = *handle;
        s.live_guid = request->destination;
        return CM_OK;
    });
}

int32_t sim_connection_status(uintptr_t handle, uint32_t* status)
{
    return locked([&](Sim& s) {
        ++s.record.status_queries;
        // Zero needs its own test: live is 0 when nothing is connected, so a zero handle would
        // match it.
        if (status == nullptr || handle == 0 || handle != s.live)
            return CM_E_INVALIDARG;
        SimConnStatus step = s.script.front();
        // The last step stays in place: a script of A, B answers A, B, B and so on. Refused
        // queries return earlier and use up no step.
        if (s.script.size() > 1)
            s.script.pop_front();
        *status = step.status;
        return step.result;
    });
}

int32_t sim_release(uintptr_t handle, uint32_t cache_ms)
{
    return locked([&](Sim& s) {
        // Releases of unknown handles are recorded as well.
        s.record.releases.emplace_back(handle, cache_ms);
        if (handle == 0 || handle != s.live)
            return CM_E_INVALIDARG;
        // live_guid may keep its old value, as it is read only while live is not 0.
        s.live = 0;
        return CM_OK;
    });
}

int32_t sim_query_detailed_status(void* buffer, uint32_t* size)
{
    return locked([&](Sim& s) {
        ++s.record.detail_queries;
        if (size == nullptr)
            return CM_E_INVALIDARG;
        std::string auto_text;
        std::vector<SimConnDetail> entries = current_details(s, &auto_text);
        // For one live connection named "CMNET" this is 8 bytes of head, 16 of entry and 6 of text
        // with its terminator, 30 in all.
        size_t needed = CM_STATUS_HEAD + entries.size() * sizeof(CmStatusEntry);
        for (const SimConnDetail& e : entries) {
            const char* text = e.description != nullptr ? e.description : auto_text.c_str();
            // A steered entry without a description adds no text, and its offset stays 0.
            if (e.description != nullptr || !auto_text.empty())
                needed += std::strlen(text) + 1;
        }
        if (buffer == nullptr || *size < needed) {
            // The steered first answer applies only to a call without a buffer and leaves the size
            // as it was. A buffer that is too small still gets the needed size.
            if (buffer == nullptr && s.detail_first != CM_E_INSUFFICIENT_BUFFER)
                return s.detail_first;
            *size = static_cast<uint32_t>(needed);
            return CM_E_INSUFFICIENT_BUFFER;
        }
        auto* bytes = static_cast<uint8_t*>(buffer);
        // Also sets the reserved word after the count to 0.
        std::memset(bytes, 0, needed);
        uint32_t count = static_cast<uint32_t>(entries.size());
        std::memcpy(bytes, &count, sizeof count);
        // Texts begin right after the last entry, at offset 24 when there is one entry.
        size_t text_at = CM_STATUS_HEAD + entries.size() * sizeof(CmStatusEntry);
        for (size_t i = 0; i < entries.size(); ++i) {
            const SimConnDetail& e = entries[i];
            CmStatusEntry out{e.params, e.type, e.status, 0};
            const char* text = e.description != nullptr ? e.description : auto_text.c_str();
            if (e.description != nullptr || !auto_text.empty()) {
                out.description_offset = static_cast<uint32_t>(text_at);
                std::memcpy(bytes + text_at, text, std::strlen(text) + 1);
                text_at += std::strlen(text) + 1;
            }
            // Copied as bytes, so the caller's buffer needs no particular alignment.
            std::memcpy(bytes + CM_STATUS_HEAD + i * sizeof out, &out, sizeof out);
        }
        *size = static_cast<uint32_t>(needed);
        return CM_OK;
    });
}

int32_t sim_process_config(const char* query, char* reply, size_t reply_size)
{
    return locked([&](Sim& s) {
        if (query == nullptr || reply == nullptr || reply_size == 0)
            return CM_E_INVALIDARG;
        s.record.config_queries.emplace_back(query);
        // Gives the caller a terminated text even when the query is refused below.
        reply[0] = '\0';
        // A steered reply comes before any parsing, so even a malformed query receives it.
        if (s.config_result) {
            copy_text(reply, reply_size, s.config_reply);
            return *s.config_result;
        }
        std::string entry;
        if (!query_entry(query, &entry))
            return CM_E_INVALIDARG;
        // The reply repeats the query's characteristics around the value, as the phone's does.
        const char* at = std::strstr(query, kEntryMark) + std::strlen(kEntryMark);
        // Both searches succeed here because query_entry has already found the mark and the quote.
        // The name is copied as the query wrote it, with its entities intact.
        std::string text = "<wap-provisioningdoc>" + std::string(kEntryMark) +
                           std::string(at, static_cast<size_t>(std::strchr(at, '"') - at)) +
                           "\"><characteristic type=\"DevSpecificCellular\"><parm name=\"GPRSInfoAccessPointName\"";
        // Names are compared after decoding. An unknown entry still gets a well-formed reply, only
        // without a value.
        for (const Apn& a : s.apns) {
            if (a.entry == entry && a.apn)
                text += " value=\"" + *a.apn + "\"";
        }
        text += "/></characteristic></characteristic></characteristic></wap-provisioningdoc>";
        // A reply that is too long is cut, and the answer is still CM_OK.
        copy_text(reply, reply_size, text);
        return CM_OK;
    });
}

int32_t sim_host_addresses(uint32_t* addresses, uint32_t capacity, uint32_t* count)
{
    return locked([&](Sim& s) {
        ++s.record.address_lookups;
        if (count == nullptr)
            return CM_E_INVALIDARG;
        if (s.host_addresses) {
            // found may exceed the capacity, so the count is limited to what fits in the array.
            uint32_t found = host_interface_addresses(addresses, capacity, false);
            *count = std::min(found, capacity);
            return found > 0 ? CM_OK : CM_E_FAIL;
        }
        uint32_t n = 0;
        // Addresses beyond the capacity are dropped, and without an array the count stays 0. The
        // steered result is returned whatever the count.
        for (uint32_t a : s.addresses) {
            if (addresses != nullptr && n < capacity)
                addresses[n++] = a;
        }
        *count = n;
        return s.address_result;
    });
}

void sim_socket_startup()
{
    locked([](Sim& s) { return ++s.record.socket_startups; });
}

uint32_t sim_own_net_type(uint32_t)
{
    return 0;  // classified by the access points, as on the phone
}

}  // namespace

// The initialisers are positional, so their order must follow the fields of ConnManagerOps.
const ConnManagerOps kSimConnManager = {
    "simulated",                 // name
    sim_wait_api_ready,          // wait_api_ready: after the steered delay
    sim_enum_destination,        // enum_destination: the destination list
    sim_map_url,                 // map_url: the default destination, or the steered answer
    sim_establish,               // establish: a new handle, or the steered failure
    sim_connection_status,       // connection_status: the status script
    sim_release,                 // release
    sim_query_detailed_status,   // query_detailed_status: the automatic entry or the steered ones
    sim_process_config,          // process_config: the entries' access-point names
    sim_host_addresses,          // host_addresses: the host's interfaces or the steered list
    sim_socket_startup,          // socket_startup: counted
    sim_own_net_type,            // own_net_type: none
};

void sim_conn_reset()
{
    locked([](Sim& s) {
        reset_locked(s);
        return 0;
    });
}

void sim_conn_set_api_ready_after(int32_t ms)
{
    locked([&](Sim& s) { return s.ready_after = ms; });
}

// The access-point names of the entries stay; only the destination list is emptied.
void sim_conn_clear_destinations()
{
    locked([](Sim& s) {
        s.destinations.clear();
        return 0;
    });
}

// The new destination takes the next free index, and a null description becomes an empty one.
void sim_conn_add_destination(const ConnGuid& guid, const char* description)
{
    locked([&](Sim& s) {
        s.destinations.push_back({guid, description != nullptr ? description : ""});
        return 0;
    });
}

// Reads only the constant table, so it takes no lock and ignores steering. A null or unknown
// description gives a GUID of zeros.
ConnGuid sim_conn_default_guid(const char* description)
{
    for (const DefaultPoint& p : kDefaultPoints) {
        if (description != nullptr && std::strcmp(p.description, description) == 0)
            return p.guid;
    }
    return ConnGuid{};
}

// A negative index turns the failure off, as enumeration refuses negative indexes anyway.
void sim_conn_fail_enumeration(int32_t index)
{
    locked([&](Sim& s) { return s.failing_index = index; });
}

// Holds until the next reset, which is the only thing that clears it.
void sim_conn_set_map_answer(int32_t result, const ConnGuid& guid, int32_t index)
{
    locked([&](Sim& s) {
        s.map_result = result;
        s.map_guid = guid;
        s.map_index = index;
        return 0;
    });
}

void sim_conn_set_establish_result(int32_t result)
{
    locked([&](Sim& s) { return s.establish_result = result; });
}

void sim_conn_script_status(const std::vector<SimConnStatus>& steps)
{
    locked([&](Sim& s) {
        s.script.assign(steps.begin(), steps.end());
        // Keeps the script from being empty, which the status query relies on.
        if (s.script.empty())
            s.script.push_back({CM_OK, CM_STATUS_CONNECTED});
        return 0;
    });
}

void sim_conn_set_details(int32_t first_result, const std::vector<SimConnDetail>& entries)
{
    locked([&](Sim& s) {
        s.auto_details = false;
        s.detail_first = first_result;
        s.detail_texts.clear();
        // Must come before the loop: if the vector grew, its strings would move, and the pointers
        // already taken from short ones would dangle.
        s.detail_texts.reserve(entries.size());
        s.details.clear();
        // Taken by value, so that the description can be pointed at the owned copy. The caller's
        // texts need not outlive this call.
        for (SimConnDetail e : entries) {
            if (e.description != nullptr) {
                s.detail_texts.emplace_back(e.description);
                e.description = s.detail_texts.back().c_str();
            }
            s.details.push_back(e);
        }
        return 0;
    });
}

void sim_conn_auto_details()
{
    locked([](Sim& s) {
        s.auto_details = true;
        s.detail_first = CM_E_INSUFFICIENT_BUFFER;
        s.details.clear();
        return 0;
    });
}

void sim_conn_set_apn(const char* entry, const char* apn)
{
    locked([&](Sim& s) {
        std::string name = entry != nullptr ? entry : "";
        // An older entry of the same name goes first; otherwise the reply would carry two value
        // attributes.
        std::erase_if(s.apns, [&](const Apn& a) { return a.entry == name; });
        s.apns.push_back({name, apn != nullptr ? std::optional<std::string>(apn) : std::nullopt});
        return 0;
    });
}

void sim_conn_set_config_reply(int32_t result, const char* reply)
{
    locked([&](Sim& s) {
        // A null reply goes back to answering from the access-point names, and result is ignored.
        if (reply == nullptr) {
            s.config_result.reset();
        } else {
            s.config_result = result;
            s.config_reply = reply;
        }
        return 0;
    });
}

void sim_conn_set_addresses(int32_t result, const std::vector<uint32_t>& addresses)
{
    locked([&](Sim& s) {
        s.host_addresses = false;
        s.address_result = result;
        s.addresses.assign(addresses.begin(), addresses.end());
        return 0;
    });
}

// The steered list and result are kept but not consulted until addresses are set again.
void sim_conn_use_host_addresses()
{
    locked([](Sim& s) { return s.host_addresses = true; });
}

SimConnRecord sim_conn_record()
{
    // The caller gets a copy, so later requests do not change it.
    return locked([](Sim& s) { return s.record; });
}

// 0 when nothing is connected.
uintptr_t sim_conn_live_handle()
{
    return locked([](Sim& s) { return s.live; });
}
