// The packet-data connection over the simulated connection manager: attempts refused at each
// step, the request it makes, every status a poll can meet, the net-type classification and the
// access-point query, and what the engine sees through the installed services.
#include "base/net/netconn.h"
#include "manager/net/data_connection.h"
#include "manager/net/dconn_status.h"
#include "platform/sim_conn_manager.h"
#include "tests/base/support/pools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Drives the connection code through its public calls while a simulator plays the system's
// connection manager. A test steers the simulator's answers, calls dconn_connect, then calls
// dconn_poll by hand, so nothing here waits on a timer or a thread. Outcomes come back two ways:
// through record_event into g_events, and through sim_conn_record, which shows what was asked of
// the connection manager. The simulator, the connection and g_events are global state, so the
// fixture sets them up around each test, and table-driven tests must also undo or overwrite one
// row's steering before the next.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr const char* kProbeUrl = "http://probe.example/";
constexpr ConnGuid kLanGuid = {{'l', 'a', 'n'}};
// Not in the simulator's list, so a URL mapped to it has no index to be found at.
constexpr ConnGuid kUnknownGuid = {{'n', 'o', 'n', 'e'}};
// Indices of the simulator's default list, with the two destinations the tests add.
constexpr int32_t kCmnet = 0;
constexpr int32_t kCmwap = 1;
// Index 2, between the operators' entries and this one, is made to fail in the look-up test, so a
// search for this destination from the front has to cross it.
constexpr int32_t kInternet = 4;
// This and kWap hold only while steer_defaults adds LAN before WAP, right behind the five
// defaults.
constexpr int32_t kLan = 5;
constexpr int32_t kWap = 6;

// Gives the address in network byte order, the form inet_addr returns. Malformed text gives
// INADDR_NONE and not an error, so a mistyped literal would show up only as an odd classification.
uint32_t ip(const char* text)
{
    return inet_addr(text);
}

// One call of the connect callback. Success carries status 0 and the net type; failure carries the
// reason as status and net type 0.
struct Event {
    int32_t index;
    int32_t status;
    uint32_t net_type;
    // Memberwise equality lets a whole vector of events be compared at once, which checks their
    // number and order too.
    bool operator==(const Event&) const = default;
};

// The callback receives no context argument, so its calls are collected in a global. Clear it
// before an action whose events are to be compared.
std::vector<Event> g_events;

void record_event(int32_t index, int32_t status, uint32_t net_type)
{
    g_events.push_back({index, status, net_type});
}

// Lets gtest print events readably when a comparison fails. The stream belongs to gtest and
// std::hex is sticky, so decimal is put back at the end.
std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << "{" << e.index << ", " << e.status << ", 0x" << std::hex << e.net_type << std::dec << "}";
}

// The simulator's defaults, two more destinations and an address that is not an operator's.
void steer_defaults()
{
    // The reset has to come first: it brings back the default list, and the additions below then
    // land at indices 5 and 6. The 192.168 address makes a connection classify as
    // NETCONN_TYPE_UNKNOWN unless a test sets another.
    sim_conn_reset();
    sim_conn_add_destination(kLanGuid, "LAN");
    sim_conn_add_destination(CONN_DEST_WAP, "WAP");
    sim_conn_set_addresses(CM_OK, {ip("192.168.1.20")});
}

class DataConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        steer_defaults();
        g_events.clear();
        DconnConfig config{&kSimConnManager, 0, {}};
        std::strcpy(config.probe_url, kProbeUrl);
        dconn_start(&config);
    }
    void TearDown() override
    {
        // Stop before the reset, so that a handle still held is released to the simulator that
        // gave it out.
        dconn_stop();
        sim_conn_reset();
    }
    // Connects to index and polls once with the status connected; the net type reported.
    uint32_t connect_and_classify(int32_t index)
    {
        // A single scripted status is enough, because the last one in a script stays in force.
        sim_conn_script_status({{CM_OK, CM_STATUS_CONNECTED}});
        g_events.clear();
        EXPECT_EQ(dconn_connect(index, record_event), 0);
        dconn_poll();
        EXPECT_EQ(g_events.size(), 1u);
        // EXPECT_EQ does not end the function, so an empty list must not reach back(). The
        // all-ones value matches no type the tables expect, so the caller's comparison fails as
        // well.
        uint32_t type = g_events.empty() ? 0xFFFFFFFF : g_events.back().net_type;
        // Returns to idle; without this the next call's dconn_connect would be refused, as only
        // one attempt may be under way.
        dconn_disconnect();
        return type;
    }
};

}  // namespace

// Walks the steps of an attempt in order: service readiness, choice of destination, enumeration,
// establishing. A refusal at any of them must leave the state idle, the index at -1 and no live
// handle.
TEST_F(DataConnection, AttemptsRefusedAtEachStepKeepNothing)
{
    struct Case {
        const char* name;
        std::function<void()> steer;
        // -1 lets the probe URL choose the destination, and 0 to 6 name one directly. The rows
        // with -2 and 7 sit just outside that range.
        int32_t index;
        int32_t expected;
    };
    const Case cases[] = {
        {"service never ready", [] { sim_conn_set_api_ready_after(-1); }, -1, -1},
        {"service ready after the wait", [] { sim_conn_set_api_ready_after(2001); }, -1, -1},
        {"service ready at the wait's end", [] { sim_conn_set_api_ready_after(2000); }, -1, 0},
        {"probe URL not mapped", [] { sim_conn_set_map_answer(CM_E_FAIL, CONN_DEST_INTERNET, kInternet); }, -1, -1},
        {"mapped to an unknown destination", [] { sim_conn_set_map_answer(CM_OK, kUnknownGuid, 2); }, -1, -1},
        {"negative index", [] {}, -2, -1},
        {"index past the list", [] {}, 7, -1},
        {"index that cannot be enumerated", [] { sim_conn_fail_enumeration(kCmwap); }, kCmwap, -1},
        {"establish refused", [] { sim_conn_set_establish_result(CM_E_FAIL); }, kCmwap, -1},
        {"a named destination", [] {}, kCmwap, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.steer();
        EXPECT_EQ(dconn_connect(c.index, record_event), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(dconn_get_state(), DCONN_CONNECTING);
            EXPECT_NE(sim_conn_live_handle(), 0u);
            EXPECT_EQ(dconn_connect(c.index, record_event), -1);  // one attempt at a time
        } else {
            EXPECT_EQ(dconn_get_state(), DCONN_IDLE);
            EXPECT_EQ(dconn_get_index(), -1);
            EXPECT_EQ(sim_conn_live_handle(), 0u);
        }
        // Checked on refused rows too, including those with a bad index, so the wait for the
        // service has to come before the index is judged.
        EXPECT_EQ(sim_conn_record().last_wait_ms, DCONN_API_WAIT_MS);
        // Disconnect while the simulator still knows the handle; the reset after it then removes
        // this row's steering, such as a failing enumeration, which would otherwise spill into the
        // next row.
        dconn_disconnect();
        steer_defaults();
    }
    // Refusals are told by the return value alone. The callback is not used by dconn_connect or
    // dconn_disconnect, even for the rows that did start an attempt.
    EXPECT_TRUE(g_events.empty());
}

// The index in the mapping answer is only a hint: it is used if the entry there has the answered
// GUID, otherwise the list is searched. In the row with kCmnet and failing index 2, entry 0 does
// not match, the search stops at 2 before reaching 4, and the result is -1.
TEST_F(DataConnection, TheProbeUrlsDestinationIsCheckedByItsGuid)
{
    struct Case {
        int32_t result;
        ConnGuid guid;
        int32_t index;
        int32_t failing;  // an enumeration that fails, -1 none
        int32_t expected;
    };
    const Case cases[] = {
        {CM_OK, CONN_DEST_INTERNET, kInternet, -1, kInternet},  // as answered
        {CM_OK, CONN_DEST_INTERNET, kCmwap, -1, kInternet},     // the index names another destination
        {CM_OK, CONN_DEST_INTERNET, 99, -1, kInternet},         // the index cannot be enumerated
        {CM_OK, CONN_DEST_INTERNET, -1, -1, kInternet},
        {CM_OK, kUnknownGuid, kInternet, -1, -1},               // the look-up runs off the list
        {CM_OK, CONN_DEST_INTERNET, kCmnet, 2, -1},             // the look-up ends at a failing index
        {CM_E_FAIL, CONN_DEST_INTERNET, kInternet, -1, -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        sim_conn_set_map_answer(c.result, c.guid, c.index);
        sim_conn_fail_enumeration(c.failing);
        ConnGuid guid{};
        EXPECT_EQ(dconn_map_url(kProbeUrl, &guid), c.expected) << "row " << i;
    }
    // One mapping request per row, with the URL passed on unchanged, and the failed mapping is not
    // retried.
    EXPECT_EQ(sim_conn_record().mapped_urls, std::vector<std::string>(std::size(cases), kProbeUrl));
}

TEST_F(DataConnection, TheRequestAndItsRelease)
{
    ASSERT_EQ(dconn_connect(kCmwap, record_event), 0);
    // A copy taken at this moment, so it has to be fetched again after the disconnect to show the
    // release.
    SimConnRecord r = sim_conn_record();
    ASSERT_EQ(r.establishes.size(), 1u);
    // Refers into r, so the checks on q must stay above the line that assigns r anew.
    const CmConnRequest& q = r.establishes[0];
    EXPECT_EQ(q.size, 64u);
    EXPECT_EQ(q.params, CM_REQUEST_DESTINATION);
    EXPECT_EQ(q.flags, 15u);
    EXPECT_EQ(q.priority, 0x8000u);
    EXPECT_EQ(q.exclusive, 0);
    EXPECT_EQ(q.disabled, 0);
    EXPECT_TRUE(conn_guid_equal(q.destination, sim_conn_default_guid("CMWAP")));
    // Read before disconnecting, since the simulator reports 0 once nothing is live.
    uintptr_t handle = sim_conn_live_handle();
    dconn_disconnect();
    EXPECT_EQ(dconn_get_state(), DCONN_IDLE);
    EXPECT_EQ(dconn_get_index(), -1);
    r = sim_conn_record();
    ASSERT_EQ(r.releases.size(), 1u);
    EXPECT_EQ(r.releases[0], std::make_pair(handle, 0u));
    // Establishing again first releases what is there; no connection, no release.
    ASSERT_TRUE(dconn_establish(kCmnet));
    ASSERT_TRUE(dconn_establish(kCmnet));
    dconn_disconnect();
    dconn_disconnect();
    // One release from the first part, one when the second establish replaces the first, and one
    // from the first of the two disconnects; the last disconnect finds nothing to release.
    EXPECT_EQ(sim_conn_record().releases.size(), 3u);
}

// A poll can end in three ways: connected, failed with one event and a return to idle, or still
// connecting with no event. Unexpected statuses are tolerated 20 times in a row before the attempt
// is given up.
TEST_F(DataConnection, EveryStatusAPollMeets)
{
    struct Case {
        const char* name;
        std::vector<SimConnStatus> script;  // the last one stays
        // The count matters at the limit. In "waiting in between", 23 polls are 2 unexpected, 1
        // waiting and 20 unexpected; without the fresh start that would be 22 unexpected ones and
        // the attempt would have ended.
        int polls;
        int32_t state;
        std::vector<Event> events;
    };
    // In the row whose status cannot be read, the script also says connected, yet the call's own
    // error is what gets reported: the result is judged before the status.
    auto failed = [](int32_t status) { return std::vector<Event>{{kCmwap, status, 0}}; };
    const std::vector<Case> cases = {
        {"connected", {{CM_OK, CM_STATUS_CONNECTED}}, 1, DCONN_CONNECTED, {{kCmwap, 0, NETCONN_TYPE_UNKNOWN}}},
        {"disconnected", {{CM_OK, CM_STATUS_DISCONNECTED}}, 1, DCONN_IDLE, failed(0x20)},
        {"connection failed", {{CM_OK, CM_STATUS_CONNECTION_FAILED}}, 1, DCONN_IDLE, failed(0x21)},
        {"disabled", {{CM_OK, CM_STATUS_DISABLED}}, 1, DCONN_IDLE, failed(0x23)},
        {"no path", {{CM_OK, CM_STATUS_NO_PATH}}, 1, DCONN_IDLE, failed(0x24)},
        {"no resources", {{CM_OK, CM_STATUS_NO_RESOURCES}}, 1, DCONN_IDLE, failed(0x29)},
        {"link failed", {{CM_OK, CM_STATUS_LINK_FAILED}}, 1, DCONN_IDLE, failed(0x2A)},
        {"authentication failed", {{CM_OK, CM_STATUS_AUTH_FAILED}}, 1, DCONN_IDLE, failed(0x2B)},
        {"waiting to abort", {{CM_OK, CM_STATUS_WAITING_ABORT}}, 1, DCONN_IDLE, failed(0x81)},
        {"cancelled", {{CM_OK, CM_STATUS_CANCELLED}}, 1, DCONN_IDLE, failed(DCONN_CANCELLED)},
        {"status not readable", {{CM_E_FAIL, CM_STATUS_CONNECTED}}, 1, DCONN_IDLE, failed(CM_E_FAIL)},
        {"waiting for ever", {{CM_OK, CM_STATUS_WAITING}}, 200, DCONN_CONNECTING, {}},
        {"20 unexpected statuses", {{CM_OK, 0x11}}, 20, DCONN_CONNECTING, {}},
        {"the 21st gives up", {{CM_OK, 0x11}}, 21, DCONN_IDLE, failed(0x11)},
        // Waiting starts the count afresh: 20 more unexpected statuses are tolerated after it.
        {"waiting in between", {{CM_OK, 0x01}, {CM_OK, 0x01}, {CM_OK, CM_STATUS_WAITING}, {CM_OK, 0x01}}, 23,
         DCONN_CONNECTING, {}},
        {"unexpected, then connected", {{CM_OK, 0x01}, {CM_OK, 0x01}, {CM_OK, CM_STATUS_CONNECTED}}, 3,
         DCONN_CONNECTED, {{kCmwap, 0, NETCONN_TYPE_UNKNOWN}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        ASSERT_EQ(dconn_connect(kCmwap, record_event), 0);
        sim_conn_script_status(c.script);
        for (int i = 0; i < c.polls; ++i)
            dconn_poll();
        EXPECT_EQ(dconn_get_state(), c.state);
        EXPECT_EQ(g_events, c.events);
        // Rows that end connecting or connected still hold an attempt, and the next row's
        // dconn_connect would be refused.
        dconn_disconnect();
    }
    // Polls while idle do nothing.
    g_events.clear();
    dconn_poll();
    // Two rows reach connected. The unreadable row also names that status but does not count, as
    // its query failed.
    EXPECT_TRUE(g_events.empty());
    // The socket library was started for each connection made.
    EXPECT_EQ(sim_conn_record().socket_startups, 2u);
}

// The access-point name decides first if a connected cellular entry has one, otherwise the
// destination does. Either way the operator types need a 10.x address; without it the answer is
// NETCONN_TYPE_UNKNOWN.
TEST_F(DataConnection, NetTypesByAccessPointAddressAndDestination)
{
    const uint32_t cellular = CM_DETAIL_TYPE | CM_DETAIL_DESCRIPTION | CM_DETAIL_STATUS;
    const SimConnDetail entry = {cellular, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "GPRS1"};
    struct Case {
        const char* name;
        const char* apn;                   // the access-point name of "GPRS1", null: no cellular entry
        std::vector<uint32_t> addresses;  // the device's, in look-up order
        int32_t index;                     // the destination connected to
        uint32_t expected;
    };
    const std::vector<uint32_t> operator_address = {ip("10.12.3.4")};
    const std::vector<uint32_t> lan_address = {ip("192.168.1.20")};
    const std::vector<Case> cases = {
        {"cmwap with a 10.x address", "cmwap", operator_address, kCmwap, NETCONN_TYPE_CMWAP},
        {"cmwap without one", "cmwap", lan_address, kCmwap, NETCONN_TYPE_UNKNOWN},
        {"CmWaP in any case", "CmWaP", operator_address, kCmwap, NETCONN_TYPE_CMWAP},
        {"cmnet", "cmnet", operator_address, kCmnet, NETCONN_TYPE_CMNET},
        {"uniwap", "UNIWAP", operator_address, kCmnet, NETCONN_TYPE_UNIWAP},
        {"cuinet", "cuinet", operator_address, kCmnet, NETCONN_TYPE_CUINET},
        {"another operator name", "internet.example", operator_address, kCmnet, NETCONN_TYPE_CMNET},
        {"another operator name without 10.x", "internet.example", lan_address, kCmnet, NETCONN_TYPE_UNKNOWN},
        {"local network link", nullptr, lan_address, kLan, NETCONN_TYPE_UNKNOWN},
        {"local network link with 10.x", nullptr, operator_address, kLan, NETCONN_TYPE_CMNET},
        {"Internet destination", nullptr, operator_address, kInternet, NETCONN_TYPE_CMNET},
        {"Internet destination without 10.x", nullptr, lan_address, kInternet, NETCONN_TYPE_UNKNOWN},
        {"WAP destination", nullptr, operator_address, kWap, NETCONN_TYPE_CMWAP},
        {"WAP destination without 10.x", nullptr, lan_address, kWap, NETCONN_TYPE_UNKNOWN},
        {"the last non-zero address counts", "cmwap", {ip("192.168.1.20"), ip("10.0.0.1"), 0}, kCmwap,
         NETCONN_TYPE_CMWAP},
        {"no address", "cmwap", {}, kCmwap, NETCONN_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.apn != nullptr) {
            // CM_E_INSUFFICIENT_BUFFER is the good answer to the first, size-asking call: it means
            // there are entries to fetch with a large enough buffer.
            sim_conn_set_details(CM_E_INSUFFICIENT_BUFFER, {entry});
            // The name is looked up by the entry's description, so this text must match the one in
            // entry.
            sim_conn_set_apn("GPRS1", c.apn);
        } else {
            sim_conn_set_details(CM_E_INSUFFICIENT_BUFFER, {});
        }
        // An empty list stands for a look-up that itself fails, not for one that succeeds with
        // nothing.
        sim_conn_set_addresses(c.addresses.empty() ? CM_E_FAIL : CM_OK, c.addresses);
        EXPECT_EQ(connect_and_classify(c.index), c.expected);
    }
}

TEST_F(DataConnection, WhichDetailedStatusEntriesCount)
{
    // Without a 10.x address every row would come out as NETCONN_TYPE_UNKNOWN and the entries
    // would make no visible difference.
    sim_conn_set_addresses(CM_OK, {ip("10.1.1.1")});
    sim_conn_set_apn("wap", "cmwap");
    sim_conn_set_apn("net", "cmnet");
    sim_conn_set_apn("none", nullptr);
    const uint32_t all = CM_DETAIL_TYPE | CM_DETAIL_DESCRIPTION | CM_DETAIL_STATUS;
    struct Case {
        const char* name;
        int32_t first;
        std::vector<SimConnDetail> entries;
        uint32_t expected;  // connected to LAN: the destination gives 0x80000, then 0x20001 with 10.x
    };
    const std::vector<Case> cases = {
        {"the last one wins", CM_E_INSUFFICIENT_BUFFER,
         {{all, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "net"}, {all, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "wap"}},
         NETCONN_TYPE_CMWAP},
        {"not cellular", CM_E_INSUFFICIENT_BUFFER, {{all, CM_TYPE_NIC, CM_STATUS_CONNECTED, "wap"}}, NETCONN_TYPE_CMNET},
        {"not connected", CM_E_INSUFFICIENT_BUFFER, {{all, CM_TYPE_CELLULAR, CM_STATUS_WAITING, "wap"}},
         NETCONN_TYPE_CMNET},
        {"no description", CM_E_INSUFFICIENT_BUFFER, {{all, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, nullptr}},
         NETCONN_TYPE_CMNET},
        {"type not given", CM_E_INSUFFICIENT_BUFFER,
         {{CM_DETAIL_DESCRIPTION | CM_DETAIL_STATUS, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "wap"}}, NETCONN_TYPE_CMNET},
        {"status not given", CM_E_INSUFFICIENT_BUFFER,
         {{CM_DETAIL_DESCRIPTION | CM_DETAIL_TYPE, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "wap"}}, NETCONN_TYPE_CMNET},
        {"an entry without an access-point name", CM_E_INSUFFICIENT_BUFFER,
         {{all, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "wap"}, {all, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "none"}},
         NETCONN_TYPE_CMNET},
        {"the size query answers otherwise", CM_OK, {{all, CM_TYPE_CELLULAR, CM_STATUS_CONNECTED, "wap"}},
         NETCONN_TYPE_CMNET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_conn_set_details(c.first, c.entries);
        // LAN is chosen because its own answer with a 10.x address is CMNET. A "wap" entry that
        // counts gives CMWAP instead, so the two outcomes tell whether the entry was used; on the
        // WAP destination both would look the same.
        EXPECT_EQ(connect_and_classify(kLan), c.expected);
    }
}

// Checks the text sent for an entry name first, then how replies are read. A value longer than the
// buffer is cut and terminated, so "uniwap" in 4 bytes gives "uni", and a failed query leaves an
// empty string.
TEST_F(DataConnection, TheAccessPointQuery)
{
    char apn[16];
    // The entry's name is escaped in the query: the simulator reads it back as it was.
    const char* odd = "A&B <\"x'>";
    sim_conn_set_apn(odd, "cmwap");
    ASSERT_EQ(dconn_query_gprs_apn(odd, apn, sizeof apn), CM_OK);
    EXPECT_STREQ(apn, "cmwap");
    std::string query = sim_conn_record().config_queries.back();
    EXPECT_NE(query.find("type=\"A&amp;B &lt;&quot;x&apos;&gt;\""), std::string::npos) << query;
    EXPECT_NE(query.find("<parm-query name=\"GPRSInfoAccessPointName\"/>"), std::string::npos) << query;

    struct Case {
        const char* name;
        int32_t result;
        const char* reply;
        size_t size;
        int32_t expected;
        const char* text;
    };
    const Case cases[] = {
        {"value", CM_OK, "<parm name=\"x\" value=\"cmnet\"/>", sizeof apn, CM_OK, "cmnet"},
        {"empty value", CM_OK, "<parm value=\"\"/>", sizeof apn, CM_OK, ""},
        {"value cut to the buffer", CM_OK, "<parm value=\"uniwap\"/>", 4, CM_OK, "uni"},
        {"no closing quote", CM_OK, "<parm value=\"cmwap", sizeof apn, CM_E_FAIL, ""},
        {"no value", CM_OK, "<parm name=\"GPRSInfoAccessPointName\"/>", sizeof apn, CM_E_FAIL, ""},
        {"the query fails", static_cast<int32_t>(0x80070005u), "", sizeof apn, static_cast<int32_t>(0x80070005u), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_conn_set_config_reply(c.result, c.reply);
        // Filled without a terminator, so the empty text expected on failing rows shows that the
        // call wrote it and is not left over from the row before.
        std::memset(apn, 'z', sizeof apn);
        EXPECT_EQ(dconn_query_gprs_apn("GPRS1", apn, c.size), c.expected);
        EXPECT_STREQ(apn, c.text);
    }
    EXPECT_EQ(dconn_query_gprs_apn(nullptr, apn, sizeof apn), CM_E_INVALIDARG);
}

TEST_F(DataConnection, TheEngineSeesTheLiveConnection)
{
    // The later of the two addresses is the one reported, and it lies outside 10.x, which explains
    // the unknown type further down.
    sim_conn_set_addresses(CM_OK, {ip("10.9.8.7"), ip("172.16.0.5")});
    EXPECT_EQ(netconn_lookup_local_ip(), ip("172.16.0.5"));
    sim_conn_script_status({{CM_OK, CM_STATUS_WAITING}});
    ASSERT_EQ(dconn_connect(kCmwap, record_event), 0);
    dconn_poll();
    EXPECT_EQ(netconn_get_net_type(), NETCONN_TYPE_NONE);
    EXPECT_EQ(netconn_is_connected(), 0);
    // Consumed one at a time: the poll takes the first, and the two netconn_is_connected calls
    // take the second and third. netconn_get_net_type must not read the status, or the first of
    // those calls would already see the disconnect.
    sim_conn_script_status({{CM_OK, CM_STATUS_CONNECTED}, {CM_OK, CM_STATUS_CONNECTED}, {CM_OK, CM_STATUS_DISCONNECTED}});
    dconn_poll();
    EXPECT_EQ(netconn_get_net_type(), NETCONN_TYPE_UNKNOWN);  // a 172.16 address is not an operator's
    EXPECT_EQ(netconn_is_connected(), 1);
    // The link went down: the engine is told, the state stays until a poll or a drop.
    EXPECT_EQ(netconn_is_connected(), 0);
    // netconn_is_connected asks the connection manager afresh, but only answers; it does not move
    // the state.
    EXPECT_EQ(dconn_get_state(), DCONN_CONNECTED);
    // The reports reach the usage records (whose report the stopped reporter refuses), no
    // longer the stand-in's counted calls.
    NetconnReportCounts before = netconn_stand_in_report_counts();
    EXPECT_EQ(stats_send_online_report(), 0);
    EXPECT_EQ(netconn_stand_in_report_counts().online_reports, before.online_reports);
    // Stopped: the stand-in answers again.
    dconn_stop();
    // Stopping while connected also gives the handle back. The fixture's TearDown stops once more,
    // so a second stop has to be harmless.
    EXPECT_EQ(sim_conn_live_handle(), 0u);
    netconn_stand_in_set_net_type(NETCONN_TYPE_CMNET);
    EXPECT_EQ(netconn_get_net_type(), NETCONN_TYPE_CMNET);
    netconn_stand_in_reset();
}
