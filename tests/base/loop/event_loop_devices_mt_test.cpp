// One exchange through the running engine loop and its real device threads: a loopback TCP
// request and reply, a file grown, written and read back on the file threads, and name lookups
// through the simulated device's resolver table. Everything after the first notice runs in
// callbacks on the engine thread, each step posting the next.
#include "base/loop/device_ops.h"
#include "base/loop/event_loop.h"
#include "base/net/socket.h"
#include "platform/sim_device.h"
#include "tests/base/loop/support/device_harness.h"
#include "tests/base/support/pools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

constexpr uint32_t kTimeout = 10000;
// 2101248 bytes: two steps of 1048576 and a last one of 4096.
constexpr uint64_t kFileSize = 2 * 1048576 + 4096;  // three growth steps on file thread 1
// Past the first growth step and on no round boundary. The data ends at 1048676 + 8192 = 1056868,
// well inside the file, so the write does not extend it.
constexpr uint64_t kDataOffset = 1048576 + 100;
constexpr uint32_t kDataSize = 8192;

// What the callbacks share. The buffers live here and not in the functions that post, because the
// device threads fill or read them after those functions have returned. Once the loop runs, the
// engine thread alone changes these fields; the test thread looks at them again after asyn_stop.
struct Exchange {
    // TCP
    VzSocket listening = VZ_INVALID_SOCKET;
    VzSocket client = VZ_INVALID_SOCKET;
    VzSocket server = VZ_INVALID_SOCKET;
    SockAddr listen_addr{};
    char request_out[5] = "PING";
    // Four bytes travel and the fifth stays zero, which ends the text for the string comparison.
    char request_in[5] = {};
    char reply_out[5] = "PONG";
    char reply_in[5] = {};
    bool tcp_done = false;
    // File
    std::string path = "e2e.dat";
    intptr_t file = -1;
    uint8_t written[kDataSize];
    uint8_t read_back[kDataSize];
    bool file_done = false;
    // Name lookup
    uint32_t found[2] = {};
    uint32_t missing[1] = {};
    int lookups_done = 0;

    // May be set once only, as a second set_value throws. That holds because each of the three
    // strands checks for the end just after recording its own progress, all on one thread, so
    // all_done turns true at the last of these checks and at no earlier one.
    std::promise<void> finished;
    bool all_done() const { return tcp_done && file_done && lookups_done == 2; }
};

// Callbacks get the request and its status but no pointer of the test's own, so they find the
// exchange here. It must be set before the loop starts and stay valid until the loop has stopped.
Exchange* g_x = nullptr;

void check_finished()
{
    if (g_x->all_done())
        g_x->finished.set_value();
}

void post(const DeviceRequest& r, AsynCallback callback)
{
    // A failed ASSERT leaves only this function, not the callback that called it. The chain then
    // ends without its next step, and the test sees it as a time-out of its wait.
    ASSERT_EQ(asyn_post_msg(&r, callback, 1, kTimeout, nullptr), 0);
}

void post_stream(intptr_t socket, uint16_t code, char* buffer, AsynCallback callback)
{
    StreamParams p{reinterpret_cast<uint8_t*>(buffer), 4, 0, 0};
    post(socket_request(socket, code, &p), callback);
}

// ---- TCP: the client sends PING, the server answers PONG ------------------------------------

int32_t client_got_reply(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    EXPECT_EQ(static_cast<StreamParams*>(r->params)->done, 4u);
    EXPECT_STREQ(g_x->reply_in, "PONG");
    // The reply's arrival proves all the earlier TCP steps, so this is the one place that marks
    // the strand as done.
    g_x->tcp_done = true;
    check_finished();
    return 0;
}

int32_t client_sent(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    post_stream(g_x->client, DEVICE_CODE_RECV, g_x->reply_in, client_got_reply);
    return 0;
}

int32_t client_connected(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    post_stream(g_x->client, DEVICE_CODE_SEND, g_x->request_out, client_sent);
    return 0;
}

// Ends the server's side and posts nothing. It does not count towards the finish, since the client
// may have its reply before or after this runs.
int32_t server_sent(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    EXPECT_EQ(static_cast<StreamParams*>(r->params)->done, 4u);
    return 0;
}

int32_t server_got_request(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(g_x->request_in, "PING");
    post_stream(g_x->server, DEVICE_CODE_SEND, g_x->reply_out, server_sent);
    return 0;
}

int32_t server_accepted(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    auto* p = static_cast<AcceptParams*>(r->params);
    EXPECT_EQ(p->peer.addr, htonl(INADDR_LOOPBACK));
    // The accepted socket is known only from the record that comes back; it is kept for the reply
    // and for closing at the end.
    g_x->server = static_cast<VzSocket>(p->socket);
    // The client's PING may already be there or still be on its way; TCP holds early bytes until
    // they are read, so the order does not matter.
    post_stream(g_x->server, DEVICE_CODE_RECV, g_x->request_in, server_got_request);
    return 0;
}

void start_tcp()
{
    AcceptParams accept{};
    // The socket is listening before the loop starts, so the connect succeeds even if it is
    // carried out before this accept.
    post(socket_request(g_x->listening, DEVICE_CODE_ACCEPT, &accept), server_accepted);
    AddressParams target{{g_x->listen_addr.family, g_x->listen_addr.port, g_x->listen_addr.addr}};
    post(socket_request(g_x->client, DEVICE_CODE_CONNECT, &target), client_connected);
}

// ---- File: open with growth, write, read back, close -----------------------------------------

int32_t file_closed(DeviceRequest*, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    g_x->file_done = true;
    check_finished();
    return 0;
}

int32_t file_read(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    EXPECT_EQ(static_cast<FileDataParams*>(r->params)->done, kDataSize);
    // Compares the whole block, since the count above only shows that enough bytes were read, not
    // which ones.
    EXPECT_EQ(std::memcmp(g_x->written, g_x->read_back, kDataSize), 0);
    post(file_request(g_x->file, DEVICE_CODE_FILE_CLOSE, nullptr), file_closed);
    return 0;
}

int32_t file_written(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    EXPECT_EQ(static_cast<FileDataParams*>(r->params)->done, kDataSize);
    // The same offset and size as the write. It is posted from the write's callback because the
    // two must not overtake each other.
    FileDataParams p{g_x->read_back, kDataSize, kDataOffset, 0};
    post(file_request(g_x->file, DEVICE_CODE_FILE_READ, &p), file_read);
    return 0;
}

int32_t file_opened(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    EXPECT_EQ(status, 0);
    // The open reports back only after the file has reached the full size asked for, so the write
    // can go beyond the first step at once.
    EXPECT_EQ(static_cast<OpenParams*>(r->params)->current, kFileSize);
    // The request was posted with handle -1, and the open puts the real one into the request.
    g_x->file = r->handle;
    EXPECT_GE(g_x->file, 0);
    FileDataParams p{g_x->written, kDataSize, kDataOffset, 0};
    post(file_request(g_x->file, DEVICE_CODE_FILE_WRITE, &p), file_written);
    return 0;
}

void start_file()
{
    // Gives 3, 10, 17 and so on, wrapping at 256: i = 37 gives 262, stored as 6. Neighbouring
    // bytes differ, so a shifted or zeroed read is noticed.
    for (uint32_t i = 0; i < kDataSize; ++i)
        g_x->written[i] = static_cast<uint8_t>(i * 7 + 3);
    OpenParams p{g_x->path.data(), static_cast<uint32_t>(g_x->path.size()), 1, 0, kFileSize, 0};
    post(file_request(-1, DEVICE_CODE_FILE_OPEN, &p), file_opened);
}

// ---- Name lookups ------------------------------------------------------------------------------

int32_t looked_up(DeviceRequest* r, int32_t status, int16_t, uint32_t, uint32_t)
{
    auto* p = static_cast<HostParams*>(r->params);
    // The two lookups may finish in either order, so the name decides which result to expect. The
    // arrays the names came from went out of scope with start_lookups; this relies on the record
    // having its own copy of the text.
    if (std::strcmp(p->name, "hub.example.com") == 0) {
        EXPECT_EQ(status, 0);
        // There was room for two addresses, but a name in the table has one.
        EXPECT_EQ(p->addr_count, 1u);
        EXPECT_EQ(g_x->found[0], htonl(0x7F000002));
    } else {
        EXPECT_EQ(status, 2148);  // not in the table
    }
    ++g_x->lookups_done;
    check_finished();
    return 0;
}

void start_lookups()
{
    char found_name[] = "hub.example.com";
    HostParams found{found_name, static_cast<uint32_t>(std::strlen(found_name)), g_x->found, 2};
    post(lookup_request(&found), looked_up);
    char missing_name[] = "nowhere.example.com";
    HostParams missing{missing_name, static_cast<uint32_t>(std::strlen(missing_name)), g_x->missing, 1};
    post(lookup_request(&missing), looked_up);
}

}  // namespace

TEST(EventLoopDevices, LoopbackExchangeFileAndNameLookup)
{
    std::string dir = (std::filesystem::temp_directory_path() / "kv_loop_e2e_XXXXXX").string();
    // Replaces the X's inside dir itself, so the pointer taken below names the folder that was
    // really made.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const char* dir_template = dir.c_str();
    // The file is opened by its bare name, so this has to be in place before the loop starts; the
    // size check at the end looks for it in the same folder.
    sim_program_folder_set(dir_template);
    sim_resolver_set("hub.example.com", htonl(0x7F000002));

    Exchange x;
    g_x = &x;
    // Port 0 lets the system choose a free one. The client connects to the port in listen_addr, so
    // it counts on the bind to store the chosen port there.
    x.listen_addr = SockAddr{VZ_AF_INET, 0, htonl(INADDR_LOOPBACK), {}};
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &x.listening), 0);
    ASSERT_EQ(vz_bind(x.listening, &x.listen_addr), 0);
    ASSERT_EQ(vz_listen(x.listening, 4), 0);
    ASSERT_EQ(vz_create_socket(VZ_AF_INET, VZ_SOCK_STREAM, 0, &x.client), 0);

    ASSERT_EQ(asyn_start(nullptr, nullptr, nullptr, nullptr), 0);
    std::future<void> finished = x.finished.get_future();
    // The first posts go through a notice so that they too run on the engine thread, and no field
    // of the exchange needs a lock.
    ASSERT_EQ(asyn_post_notice(
                  [](void*) {
                      start_tcp();
                      start_file();
                      start_lookups();
                  },
                  nullptr),
              0);
    // EXPECT and not ASSERT: after a time-out the loop must still be stopped before x goes out of
    // scope, because late callbacks would write into it.
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Comes before the sockets are closed and g_x is cleared, as callbacks use both.
    asyn_stop();
    EXPECT_EQ(asyn_get_critical_error(), 0);

    EXPECT_EQ(std::filesystem::file_size(std::string(dir_template) + "/e2e.dat"), kFileSize);
    vz_close_socket(x.server);
    vz_close_socket(x.client);
    vz_close_socket(x.listening);
    g_x = nullptr;
    sim_resolver_reset();
    sim_folders_reset();
    std::filesystem::remove_all(dir_template);
}
