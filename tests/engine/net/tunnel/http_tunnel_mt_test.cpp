// The HTTP tunnel on a running engine loop, with the test as the WAP gateway on loopback: the
// requests byte for byte (the peer on the request line and in the routing header, no request to
// close), a receive-once receive ending with a body's first bytes, a body read on in fill mode, two
// responses in one read, a response with Content-Length 0, a send that comes while a GET goes out,
// bad response headers, and a cancel with a GET unanswered. The whole peer protocol through a
// relay is in p2p_pipe_mt_test.
#include "engine/net/tunnel/http_tunnel.h"

#include "base/loop/asyn_msg.h"
#include "base/loop/device_ops.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "engine/net/socket_proxy.h"
#include "engine/net/socket_status.h"
#include "tests/engine/net/support/engine_net.h"
#include "tests/engine/net/support/servers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>

namespace {

const std::string kPost = "POST http://127.0.0.1:80/p2p/index.html HTTP/1.1\r\nX-Online-Host: 127.0.0.1:80\r\n";
const std::string kGet = "GET http://127.0.0.1:80/p2p/index.html HTTP/1.1\r\nX-Online-Host: 127.0.0.1:80\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n";

std::string post(const std::string& body)
{
    return kPost + "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
}

std::string response(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The gateway's end of one tunnelled connection: requests read one at a time.
class GatewaySide {
public:
    explicit GatewaySide(int fd) : fd_(fd) {}
    ~GatewaySide()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // The next request, whole (header and the body its Content-Length announces); "" after 5 s.
    std::string request()
    {
        size_t end = 0;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return "";
        }
        size_t length = 0;
        size_t field = pending_.find("Content-Length: ");
        if (field != std::string::npos && field < end)
            length = std::stoul(pending_.substr(field + 16));
        while (pending_.size() < end + 4 + length) {
            if (!fill())
                return "";
        }
        std::string out = pending_.substr(0, end + 4 + length);
        pending_.erase(0, out.size());
        return out;
    }
    bool write(const std::string& bytes) { return ScriptedServer::write_all(fd_, bytes); }

private:
    bool fill()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return false;
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        pending_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string pending_;
};

class HttpTunnel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gateway.start());
        ASSERT_EQ(settings_preset_string("system.wap_gateway", ("127.0.0.1:" + std::to_string(gateway.port())).c_str()),
                  0);
        netconn_stand_in_set_net_type(NETCONN_TYPE_CMWAP);
        ASSERT_EQ(engine.start(), 0);
    }

    void TearDown() override
    {
        engine.stop();
        netconn_stand_in_reset();
    }

    // A tunnelled socket connected (through the gateway) to the peer 127.0.0.1:80; the gateway's
    // end of it.
    VzSocket open(std::unique_ptr<GatewaySide>* side)
    {
        VzSocket s = VZ_INVALID_SOCKET;
        EXPECT_EQ(engine.call([&] { return socket_proxy_create_tunnelled(&s, VZ_SOCK_STREAM); }), 0);
        SockAddr peer = loopback_addr(80);
        int id = ++next_id;
        EXPECT_EQ(engine.call([&] { return socket_proxy_connect(s, &peer, SocketEvents::on_connect, events.tag(id)); }),
                  0);
        SocketEvent e;
        EXPECT_TRUE(events.wait(id, &e));
        EXPECT_EQ(e.status, 0);
        *side = std::make_unique<GatewaySide>(gateway.take_connection());
        return s;
    }

    // Starts a send or receive on the socket; its event id.
    int send(VzSocket s, const std::string& bytes)
    {
        int id = ++next_id;
        buffers.push_back(bytes);
        std::string& b = buffers.back();
        EXPECT_EQ(engine.call([&] {
                      return socket_proxy_send(s, reinterpret_cast<uint8_t*>(b.data()), static_cast<uint32_t>(b.size()),
                                               SocketEvents::on_transfer, events.tag(id));
                  }),
                  0);
        return id;
    }
    int recv(VzSocket s, uint32_t length, bool once)
    {
        int id = ++next_id;
        buffers.emplace_back(length, '\0');
        std::string& b = buffers.back();
        auto fn = once ? socket_proxy_recv_some : socket_proxy_recv;
        EXPECT_EQ(engine.call([&] {
                      return fn(s, reinterpret_cast<uint8_t*>(b.data()), length, SocketEvents::on_transfer, events.tag(id));
                  }),
                  0);
        return id;
    }
    // The event of id: its status, and the bytes it moved as text.
    std::string result(int id, int32_t* status = nullptr)
    {
        SocketEvent e;
        EXPECT_TRUE(events.wait(id, &e)) << id;
        if (status != nullptr)
            *status = e.status;
        else
            EXPECT_EQ(e.status, 0) << id;
        return e.buffer != nullptr ? std::string(reinterpret_cast<char*>(e.buffer), e.bytes) : std::string();
    }
    void close_socket(VzSocket s)
    {
        engine.run([&] { socket_proxy_close(s); });
    }

    ScriptedServer gateway;
    EngineNet engine;
    SocketEvents events;
    std::deque<std::string> buffers;  // what sends and receives point into
    int next_id = 0;
};

}  // namespace

// One connection through its edge cases, in the order a peer stream meets them.
TEST_F(HttpTunnel, StreamThroughTheGateway)
{
    std::unique_ptr<GatewaySide> side;
    VzSocket s = open(&side);

    // A send is one POST naming the peer (port 80 written as 80), with no request to close.
    int sent = send(s, "hello");
    EXPECT_EQ(side->request(), post("hello"));
    EXPECT_EQ(result(sent), "hello");

    // The POST's response (Content-Length 0) delivers nothing; the tunnel reads on with a GET. A
    // receive-once receive ends with the first bytes of the body.
    int first = recv(s, 100, true);
    ASSERT_TRUE(side->write(response("")));
    EXPECT_EQ(side->request(), kGet);
    ASSERT_TRUE(side->write("HTTP/1.1 200 OK\r\nContent-Length:\t 10\r\nX-Other: 1\r\n\r\n0123"));
    EXPECT_EQ(result(first), "0123");
    // The rest of that body, read in fill mode, needs no further request.
    int rest = recv(s, 6, false);
    ASSERT_TRUE(side->write("4567"));
    ASSERT_TRUE(side->write("89"));
    EXPECT_EQ(result(rest), "456789");

    // Two responses in one read: the second waits in the tunnel and is delivered by the next
    // receive, without a GET (the next request the gateway sees is the POST below).
    int two = recv(s, 3, false);
    EXPECT_EQ(side->request(), kGet);
    ASSERT_TRUE(side->write(response("abc") + response("def")));
    EXPECT_EQ(result(two), "abc");
    EXPECT_EQ(result(recv(s, 3, false)), "def");
    int x = send(s, "x");
    EXPECT_EQ(side->request(), post("x"));
    EXPECT_EQ(result(x), "x");

    // The POST's response carries stream bytes: they come without a GET.
    ASSERT_TRUE(side->write(response("y")));
    EXPECT_EQ(result(recv(s, 10, true)), "y");

    // A send that comes while a GET goes out follows right after it.
    buffers.emplace_back(10, '\0');
    buffers.emplace_back("later");
    std::string& in = buffers[buffers.size() - 2];
    std::string& out = buffers.back();
    int got = ++next_id;
    int later = ++next_id;
    ASSERT_EQ(engine.call([&] {
                  int32_t rc = socket_proxy_recv_some(s, reinterpret_cast<uint8_t*>(in.data()), 10,
                                                      SocketEvents::on_transfer, events.tag(got));
                  return rc != 0 ? rc
                                 : socket_proxy_send(s, reinterpret_cast<uint8_t*>(out.data()), 5, SocketEvents::on_transfer,
                                                     events.tag(later));
              }),
              0);
    EXPECT_EQ(side->request(), kGet);
    EXPECT_EQ(side->request(), post("later"));
    EXPECT_EQ(result(later), "later");
    ASSERT_TRUE(side->write(response("zz")));
    EXPECT_EQ(result(got), "zz");
    close_socket(s);
}

// Response headers the tunnel cannot read fail the receive with their own code; a receive whose
// GET is never answered completes with -2 when the socket's operations are cancelled, and the
// last callback sees nothing pending.
TEST_F(HttpTunnel, BadResponsesAndCancel)
{
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"no Content-Length", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n"},
        {"eight digits", "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n"},
        {"no digits", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"},
        {"header over 128 bytes", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(120, 'a') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<GatewaySide> side;
        VzSocket s = open(&side);
        int id = recv(s, 100, true);
        EXPECT_EQ(side->request(), kGet);
        ASSERT_TRUE(side->write(c.reply));
        int32_t status = 0;
        result(id, &status);
        EXPECT_EQ(status, SOCKET_PROXY_TUNNEL_BAD_RESPONSE);
        close_socket(s);
    }
    std::unique_ptr<GatewaySide> side;
    VzSocket s = open(&side);
    int id = recv(s, 100, false);
    EXPECT_EQ(side->request(), kGet);
    EXPECT_EQ(engine.call([&] {
                  int32_t rc = socket_proxy_recv(s, reinterpret_cast<uint8_t*>(buffers.back().data()), 1,
                                                 SocketEvents::on_transfer, nullptr);
                  return rc == SOCKET_PROXY_TUNNEL_BUSY ? socket_proxy_cancel(s, ASYN_CLASS_STREAM) : -100;
              }),
              0);
    SocketEvent e;
    ASSERT_TRUE(events.wait(id, &e));
    EXPECT_EQ(e.status, ASYN_STATUS_CANCELLED);
    EXPECT_EQ(e.pending, 0u);
    close_socket(s);
}
