/*
 * Answers HTTP and FTP requests on the loopback with a chosen good or faulty behaviour, so that
 * tests can watch how a client copes. In HTTP the first path segment picks a row of a table, after
 * one alias lookup, and that row's function answers from an Ask. In FTP the user name picks it for
 * the session. Both sides work on copies of the stored files, and one mutex guards files, aliases,
 * log, counters and open sockets. It is not recursive, so no helper that locks may be called while
 * it is held. An answer function returns false to end its connection.
 */
#include "tests/engine/net/support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kRequestWaitMs = 120000;    // a connection left without a request this long ends
constexpr int kHoldMs = 600000;           // a silent connection stays open this long at most
constexpr int kDataAcceptMs = 10000;      // FTP: the client's data connection
constexpr uint64_t kShortBy = 1000;       // short_1000, claims_more, shifted_range
// Used in two ways: silent_64k shares it among all its connections, silent_64k_each spends it anew
// on every answer.
constexpr uint64_t kSilentBudget = 64 << 10;
constexpr size_t kLongLine = 1 << 20;     // long_header
constexpr size_t kLongReply = 10 << 20;   // long_reply

// One request as the behaviours see it.
struct Ask {
    std::string head;
    std::string path;
    // The name after the alias lookup, which is also the key under which sent bytes are counted.
    std::string behaviour;
    std::string name;
    bool have = false;  // the file exists
    HostileServer::File file;
    bool ranged = false;
    uint64_t first = 0;
    uint64_t end = 0;          // exclusive
    uint64_t* budget = nullptr;  // body bytes the connection may still send (silent_eighth)
};

// Version 3 of a 1000-byte file gives "v3-1000", quotes included. Storing the same bytes again
// still changes the tag, because the version moves on.
std::string etag_of(const HostileServer::File& f)
{
    return "\"v" + std::to_string(f.version) + "-" + std::to_string(f.bytes.size()) + "\"";
}

std::string last_modified_of(const HostileServer::File& f)
{
    // A minute per version, so that two versions differ in a header that only resolves seconds.
    time_t t = 1700000000 + static_cast<time_t>(f.version) * 60;
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

std::string validator_lines(const HostileServer::File& f)
{
    return "ETag: " + etag_of(f) + "\r\nLast-Modified: " + last_modified_of(f) + "\r\n";
}

// The head of an answer for [first, end) of a file announced as size bytes: 206 when ranged,
// else 200 with the whole size.
std::string answer_head(bool ranged, uint64_t first, uint64_t end, uint64_t size, const std::string& extra)
{
    // A 200 ignores first and end, so callers that turn a range down need not reset them for the
    // head's sake.
    if (ranged)
        return http_partial_head(first, end, size, "Accept-Ranges: bytes\r\n" + extra);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n" + extra +
           "\r\n";
}

// The bytes [first, end) of the file (none where that is past its end).
std::string body_of(const Ask& a)
{
    // Without this check end - first could wrap around, being unsigned, and substr would throw for
    // a start past the end.
    if (a.first >= a.end || a.first >= a.file.bytes.size())
        return "";
    return a.file.bytes.substr(a.first, a.end - a.first);
}

// The result doubles as an answer function's own: a failed write ends the connection, a good one
// leaves it open for the next request.
bool send_text(int fd, const std::string& text)
{
    return ScriptedServer::write_all(fd, text);
}

bool not_found(int fd)
{
    // The connection stays open after this, so the length must match the nine bytes of the text or
    // the client loses its place in the stream.
    return send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
}

bool not_satisfiable(int fd, uint64_t size)
{
    return send_text(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                             "\r\nContent-Length: 0\r\n\r\n");
}

// For answers after which the connection ends whether or not the write worked.
void quietly_send(int fd, const std::string& text)
{
    (void)ScriptedServer::write_all(fd, text);  // the client may have gone: nothing to do then
}

}  // namespace

// The HTTP behaviours: one answer function per name; false when the connection ends.
struct HostileHttp {
    using Answer = bool (*)(HostileServer* s, int fd, Ask& a);
    struct Row {
        const char* name;
        // Must be true for a function that reads a.file, since without a stored file that member
        // is empty.
        bool needs_file;  // a name nobody put gets 404
        Answer answer;
    };

    // Takes the mutex itself, so callers must have released it. Several behaviours count before
    // they write, so the figure can include bytes the client never took.
    static void count_sent(HostileServer* s, const Ask& a, uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->http_sent_[a.behaviour] += bytes;
    }

    // A file served as asked; with validators, If-Range honoured.
    static bool serve(HostileServer* s, int fd, Ask& a, bool validators)
    {
        uint64_t size = a.file.bytes.size();
        if (a.ranged && validators) {
            std::string if_range = http_header_value(a.head, "If-Range");
            // Either validator will do, compared as exact text. After a new put() neither matches,
            // and the client gets a 200 with the new file instead of a piece that would not fit
            // its old bytes.
            if (!if_range.empty() && if_range != etag_of(a.file) && if_range != last_modified_of(a.file)) {
                a.ranged = false;  // changed since: the whole file
                a.first = 0;
                a.end = size;
            }
        }
        if (a.ranged && a.first >= size)
            return not_satisfiable(fd, size);
        std::string extra = validators ? validator_lines(a.file) : "";
        count_sent(s, a, a.end - a.first);
        return send_text(fd, answer_head(a.ranged, a.first, a.end, size, extra) + body_of(a));
    }

    static bool good(HostileServer* s, int fd, Ask& a) { return serve(s, fd, a, true); }

    // Drops the If-Range line before serve() sees it, so a range is answered with 206 even when
    // the file has changed since.
    static bool noifrange(HostileServer* s, int fd, Ask& a)
    {
        std::string head = a.head;
        // The match begins at the line break before the header and the erase stops at the one
        // after it, so exactly one break is left between the neighbouring lines.
        size_t at = head.find("\r\nIf-Range:");
        if (at != std::string::npos)
            head.erase(at, head.find("\r\n", at + 2) - at);
        a.head = head;
        return serve(s, fd, a, true);
    }

    // The limit is the middle of the file, not of the range. With 1000 bytes, a request for 400 to
    // 799 is promised 400 bytes, gets the 100 up to 499 and then silence.
    static bool stall_half(HostileServer* s, int fd, Ask& a)
    {
        uint64_t size = a.file.bytes.size();
        uint64_t half = size / 2;
        if (a.ranged && a.first >= size)
            return not_satisfiable(fd, size);
        std::string head = answer_head(a.ranged, a.first, a.end, size, validator_lines(a.file));
        // A range that lies wholly in the first half is served normally and the connection goes
        // on.
        if (a.end <= half) {
            count_sent(s, a, a.end - a.first);
            return send_text(fd, head + body_of(a));
        }
        // A range starting in the second half gets its head and no body at all.
        std::string body = a.first < half ? a.file.bytes.substr(a.first, half - a.first) : "";
        count_sent(s, a, body.size());
        quietly_send(fd, head + body);
        s->http_.hold_open(fd, kHoldMs);
        return false;
    }
    static bool novalidator(HostileServer* s, int fd, Ask& a) { return serve(s, fd, a, false); }

    // Any Range is ignored, and the whole file is sent and counted each time.
    static bool norange(HostileServer* s, int fd, Ask& a)
    {
        count_sent(s, a, a.file.bytes.size());
        return send_text(fd, http_whole_answer(a.file.bytes));
    }

    static bool busy(HostileServer*, int fd, Ask&)
    {
        return send_text(fd, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 4\r\n\r\nbusy");
    }

    static bool notfound(HostileServer*, int fd, Ask&) { return not_found(fd); }

    static bool error(HostileServer*, int fd, Ask&)
    {
        return send_text(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }

    // The target is the path just asked for, so following it leads back to this same answer.
    static bool loop(HostileServer*, int fd, Ask& a)
    {
        return send_text(fd, "HTTP/1.1 302 Found\r\nLocation: " + a.path + "\r\nContent-Length: 0\r\n\r\n");
    }

    // The port was picked by start() and none of this server's listeners is told to use it. The
    // path names a good file, so only the connection can go wrong.
    static bool redirect_closed(HostileServer* s, int fd, Ask& a)
    {
        return send_text(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(s->closed_port_) +
                                 "/good/" + a.name + "\r\nContent-Length: 0\r\n\r\n");
    }

    static bool bad_chunk(HostileServer*, int fd, Ask& a)
    {
        // The chunk size on the wire is hexadecimal 4000, so exactly 0x4000 bytes must follow. A
        // shorter file is padded, which puts the fault in the next size line, "zz", which is no
        // hex number.
        std::string first = a.file.bytes.substr(0, 0x4000);
        first.resize(0x4000, 'x');
        quietly_send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" + first + "\r\nzz\r\n" +
                             std::string(100, 'y'));
        return false;
    }

    static bool huge_chunk(HostileServer*, int fd, Ask& a)
    {
        // The size has more than 16 hex digits, so it cannot fit in 64 bits. A reader that does
        // not check for overflow would take a wrong length from it.
        quietly_send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff0\r\n" +
                             a.file.bytes.substr(0, 4096));
        return false;
    }

    static bool long_header(HostileServer*, int fd, Ask&)
    {
        quietly_send(fd, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(kLongLine, 'a') + "\r\n\r\n");
        return false;
    }

    // Promises the full length and closes early: of 5000 bytes 4000 are sent, and of 1000 or fewer
    // none. Returning false matters, since the end of the connection is what shows the client that
    // bytes are missing.
    static bool short_1000(HostileServer* s, int fd, Ask& a)
    {
        uint64_t size = a.file.bytes.size();
        if (a.ranged && a.first >= size)
            return not_satisfiable(fd, size);
        std::string body = body_of(a);
        body.resize(body.size() > kShortBy ? body.size() - kShortBy : 0);
        count_sent(s, a, body.size());
        quietly_send(fd, answer_head(a.ranged, a.first, a.end, size, validator_lines(a.file)) + body);
        return false;
    }

    // With a 5000-byte file the announced size is 6000. A request for "bytes=4000-" is promised
    // 4000 to 5999 and receives the 1000 bytes that exist before the connection ends.
    static bool claims_more(HostileServer* s, int fd, Ask& a)
    {
        uint64_t size = a.file.bytes.size();
        uint64_t announced = size + kShortBy;
        uint64_t end = a.end;
        if (a.ranged) {
            uint64_t first = 0;
            // The range is read again because a.end was cut to the real size. Only the new end is
            // used; the start stays a.first.
            http_request_range(a.head, announced, &first, &end);
            if (a.first >= announced)
                return not_satisfiable(fd, announced);
        } else {
            end = announced;
        }
        // The start may lie past the real end yet below the announced one; the body is then empty
        // under a 206.
        std::string body = a.first < size ? a.file.bytes.substr(a.first, (end < size ? end : size) - a.first) : "";
        count_sent(s, a, body.size());
        quietly_send(fd, answer_head(a.ranged, a.first, end, announced, "") + body);
        return false;
    }

    // Honours ranges until half the file's size has been counted, then answers every request with
    // the whole file. The count is kept per behaviour, so other connections and other files asked
    // for under the same name add to it.
    static bool ignore_ranges(HostileServer* s, int fd, Ask& a)
    {
        uint64_t sent = 0;
        {
            // The lock ends with this block, because count_sent() and serve() take it again.
            std::lock_guard<std::mutex> lock(s->mutex_);
            sent = s->http_sent_[a.behaviour];
        }
        if (sent >= a.file.bytes.size() / 2) {
            count_sent(s, a, a.file.bytes.size());
            return send_text(fd, http_whole_answer(a.file.bytes));
        }
        return serve(s, fd, a, false);
    }

    // One budget for all connections together. If two requests ask for 40000 bytes each, the first
    // is served in full and the second gets 25536 and then silence.
    static bool silent_64k(HostileServer* s, int fd, Ask& a)
    {
        uint64_t size = a.file.bytes.size();
        std::string body = body_of(a);
        uint64_t allowed = 0;
        {
            std::lock_guard<std::mutex> lock(s->mutex_);
            // The share is read and reserved under one lock, so parallel connections cannot spend
            // the same bytes twice.
            uint64_t& sent = s->http_sent_[a.behaviour];
            allowed = sent < kSilentBudget ? kSilentBudget - sent : 0;
            if (allowed > body.size())
                allowed = body.size();
            sent += allowed;
        }
        std::string head = answer_head(a.ranged, a.first, a.end, size, "");
        if (allowed == body.size())
            return send_text(fd, head + body);
        quietly_send(fd, head + body.substr(0, allowed));
        s->http_.hold_open(fd, kHoldMs);
        return false;
    }

    // Starts at byte 0 with a 200 whatever range was asked. Even a file that fits in the budget is
    // followed by silence, not by another answer.
    static bool silent_64k_each(HostileServer* s, int fd, Ask& a)
    {
        std::string body = a.file.bytes.substr(0, kSilentBudget);
        count_sent(s, a, body.size());
        quietly_send(fd, answer_head(false, 0, a.file.bytes.size(), a.file.bytes.size(), "") + body);
        s->http_.hold_open(fd, kHoldMs);
        return false;
    }

    // An eighth of the file per connection (over the answers it reaches), then silence.
    static bool silent_eighth(HostileServer* s, int fd, Ask& a)
    {
        // Points at a counter in http_connection(), so it lasts from one request to the next on
        // the same connection. With 8000 bytes it starts at 1000: two requests for 600 get 600 and
        // then 400.
        uint64_t* budget = a.budget;
        uint64_t size = a.file.bytes.size();
        std::string body = body_of(a);
        std::string head = answer_head(a.ranged, a.first, a.end, size, "");
        if (body.size() <= *budget) {
            *budget -= body.size();
            count_sent(s, a, body.size());
            return send_text(fd, head + body);
        }
        // The budget need not be reduced here, since this connection answers nothing more.
        quietly_send(fd, head + body.substr(0, *budget));
        count_sent(s, a, *budget);
        s->http_.hold_open(fd, kHoldMs);
        return false;
    }

    static bool short_100(HostileServer* s, int fd, Ask& a)
    {
        uint64_t size = a.file.bytes.size();
        if (a.ranged && a.first >= size)
            return not_satisfiable(fd, size);
        std::string body = body_of(a);
        size_t half = (body.size() + 1) / 2;
        // Leaves out the last 100 bytes but sends at least half, rounded up: 1000 gives 900, 150
        // gives 75, 1 gives 1. A client that keeps asking for the rest therefore always advances.
        // Testing the size first keeps the subtraction from wrapping.
        body.resize(body.size() > 100 && body.size() - 100 > half ? body.size() - 100 : half);
        count_sent(s, a, body.size());
        quietly_send(fd, answer_head(a.ranged, a.first, a.end, size, "") + body);
        return false;
    }

    // A complete answer without a body, for any name, stored or not.
    static bool empty(HostileServer*, int fd, Ask&) { return send_text(fd, http_whole_answer("")); }

    static bool silent_head(HostileServer* s, int fd, Ask& a)
    {
        quietly_send(fd, answer_head(a.ranged, a.first, a.end, a.file.bytes.size(), ""));
        s->http_.hold_open(fd, kHoldMs);
        return false;
    }

    static bool cut_half(HostileServer* s, int fd, Ask& a)
    {
        uint64_t size = a.file.bytes.size();
        if (a.ranged && a.first >= size)
            return not_satisfiable(fd, size);
        std::string body = body_of(a);
        // Rounded up so that a single remaining byte is sent whole; a client asking again for what
        // is missing gets to the end.
        body.resize((body.size() + 1) / 2);
        count_sent(s, a, body.size());
        quietly_send(fd, answer_head(a.ranged, a.first, a.end, size, "") + body);
        return false;
    }

    static bool shifted_range(HostileServer* s, int fd, Ask& a)
    {
        uint64_t size = a.file.bytes.size();
        // The head states the moved range truthfully: a request for 0 to 4999 is answered as 1000
        // to 4999. A range of 1000 bytes or fewer would have nothing left, so it is served as
        // asked.
        if (a.ranged && a.first + kShortBy < a.end) {
            a.first += kShortBy;
            count_sent(s, a, a.end - a.first);
            return send_text(fd, http_partial_head(a.first, a.end, size) + body_of(a));
        }
        return serve(s, fd, a, false);
    }

    static const std::vector<Row>& rows()
    {
        // The only list of HTTP names: requests are matched against it and http_behaviours() is
        // built from it, so a new behaviour needs just its function and a row here.
        static const std::vector<Row> kRows = {
            {"good", true, good},
            {"novalidator", true, novalidator},
            {"norange", true, norange},
            {"busy", false, busy},
            {"notfound", false, notfound},
            {"error", false, error},
            {"loop", false, loop},
            {"redirect_closed", false, redirect_closed},
            {"bad_chunk", true, bad_chunk},
            {"huge_chunk", true, huge_chunk},
            {"long_header", false, long_header},
            {"short_1000", true, short_1000},
            {"claims_more", true, claims_more},
            {"ignore_ranges", true, ignore_ranges},
            {"silent_64k", true, silent_64k},
            {"silent_head", true, silent_head},
            {"silent_64k_each", true, silent_64k_each},
            {"cut_half", true, cut_half},
            {"shifted_range", true, shifted_range},
            {"silent_eighth", true, silent_eighth},
            {"short_100", true, short_100},
            {"empty", false, empty},
            {"noifrange", true, noifrange},
            {"stall_half", true, stall_half},
        };
        return kRows;
    }
};

// The FTP side: one session per control connection; the behaviour is the user's name (anonymous
// and unknown names behave as good).
struct HostileFtp {
    HostileServer* s;
    int fd;
    std::string behaviour = "good";
    // Bytes received beyond the current line, kept for the next call.
    std::string buffer;
    // Offset set by REST for the next transfer; retr() sets it back to 0 once it is used.
    uint64_t rest = 0;
    // Passive socket waiting for one data connection, -1 when there is none.
    int listener = -1;

    // Covers a client that sends PASV and leaves without RETR. The control socket is not closed
    // here.
    ~HostileFtp()
    {
        if (listener >= 0)
            close(listener);
    }

    bool reply(const std::string& line) { return send_text(fd, line + "\r\n"); }

    bool next_line(std::string* line)
    {
        size_t at;
        // The whole buffer is searched after each read, so a line break split over two reads is
        // found, and several commands arriving together are handed out one by one.
        while ((at = buffer.find("\r\n")) == std::string::npos) {
            std::string more;
            if (!ScriptedServer::read_until(fd, "\n", &more, kRequestWaitMs))
                return false;
            buffer += more;
        }
        *line = buffer.substr(0, at);
        buffer.erase(0, at + 2);
        return true;
    }

    static std::string last_segment(const std::string& path)
    {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // Used for both SIZE and the 150 reply, so the two agree: with size_more a 5000-byte file is
    // announced as 6000, while retr() still sends 5000.
    uint64_t announced(const HostileServer::File& f) const
    {
        return f.bytes.size() + (behaviour == "size_more" ? kShortBy : 0);
    }

    bool pasv()
    {
        if (listener >= 0)
            close(listener);
        // The port is left at 0 so that the system picks a free one, and getsockname() reads it
        // back for the reply.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return reply("425 No data port.");
        // The reply carries the port as two bytes: 50000 becomes 195,80, since 195 * 256 + 80 =
        // 50000.
        uint16_t port = ntohs(a.sin_port);
        return reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                     std::to_string(port % 256) + ").");
    }

    bool retr(const std::string& argument)
    {
        HostileServer::File f;
        // A missing file leaves the passive socket and the REST offset as they were.
        if (!s->file(last_segment(argument), &f))
            return reply("550 No such file.");
        int data = -1;
        if (listener >= 0) {
            // The wait has a limit because a client may never connect. The listener is closed
            // either way, so a further transfer needs a new PASV.
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, kDataAcceptMs) > 0)
                data = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            close(listener);
            listener = -1;
        }
        if (data < 0)
            return reply("425 No data connection.");
        if (!reply("150 Opening BINARY mode data connection for " + last_segment(argument) + " (" +
                   std::to_string(announced(f)) + " bytes).")) {
            close(data);
            return false;
        }
        // An offset past the end is cut to the size: nothing is sent and the transfer still ends
        // with 226.
        uint64_t from = rest < f.bytes.size() ? rest : f.bytes.size();
        rest = 0;
        bool whole = ScriptedServer::write_all(data, f.bytes.data() + from, f.bytes.size() - from);
        // Closing the data connection is how the client learns the end of the file, so it comes
        // before the final reply.
        close(data);
        return reply(whole ? "226 Transfer complete." : "426 Connection closed; transfer aborted.");
    }

    void run()
    {
        if (!reply("220 hostile ready"))
            return;
        std::string line;
        while (next_line(&line)) {
            size_t blank = line.find(' ');
            std::string verb = line.substr(0, blank);
            std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
            for (char& c : verb)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            // Noted before it is answered, so commands that never get a reply are in the log too.
            // A command without argument is logged with a trailing blank, as "PASV ".
            s->note(verb + " " + argument);
            bool ok = true;
            if (verb == "USER") {
                // A name not in the list leaves the behaviour unchanged, which is "good" at first.
                for (const std::string& b : HostileServer::ftp_behaviours()) {
                    if (argument == b)
                        behaviour = b;
                }
                if (behaviour == "silent_user") {
                    s->ftp_.hold_open(fd, kHoldMs);
                    return;
                }
                ok = behaviour == "long_reply" ? reply("331 " + std::string(kLongReply, 'x'))
                                                : reply("331 Password required.");
            } else if (verb == "PASS") {
                ok = reply(behaviour == "badpass" ? "530 Login incorrect." : "230 Logged in.");
            } else if (verb == "FEAT") {
                // norest is consistent: the feature is missing here and REST itself is refused
                // below.
                ok = behaviour == "norest" ? send_text(fd, "211-Features:\r\n SIZE\r\n MDTM\r\n211 End\r\n")
                                           : send_text(fd, "211-Features:\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n211 End\r\n");
            } else if (verb == "CWD") {
                ok = reply("250 Directory changed.");
            } else if (verb == "TYPE") {
                ok = reply("200 Type set to I.");
            } else if (verb == "MDTM" || verb == "SIZE") {
                // MDTM puts 10 + version % 50 in the minutes, always two digits: version 3 gives
                // 20240101001300. Versions 50 apart share a time.
                HostileServer::File f;
                if (!s->file(last_segment(argument), &f))
                    ok = reply("550 No such file.");
                else if (verb == "MDTM")
                    ok = reply("213 2024010100" + std::to_string(10 + f.version % 50) + "00");
                else
                    ok = reply("213 " + std::to_string(announced(f)));
            } else if (verb == "PASV") {
                ok = pasv();
            } else if (verb == "REST") {
                if (behaviour == "norest") {
                    ok = reply("502 Command not implemented.");
                } else {
                    // Text that is no number becomes 0, a start from the beginning.
                    rest = std::strtoull(argument.c_str(), nullptr, 10);
                    ok = reply("350 Restarting at " + std::to_string(rest) + ".");
                }
            } else if (verb == "RETR") {
                ok = retr(argument);
            } else if (verb == "ABOR") {
                // A transfer runs to its end before the next command is read, so there is never
                // one to abort.
                ok = reply("225 No transfer to ABOR.");
            } else if (verb == "QUIT") {
                reply("221 Goodbye.");
                return;
            } else {
                ok = reply("502 Command not implemented.");
            }
            if (!ok)
                return;
        }
    }
};

HostileServer::~HostileServer()
{
    // The handlers use this object's mutex and maps, so they are told to end before the members
    // go.
    stop();
}

bool HostileServer::start()
{
    // Set before either server starts, because a handler may read it as soon as one does.
    closed_port_ = free_loopback_port();
    // Wraps a handler so that its socket is in open_ exactly while it runs, which lets stop() wake
    // it from a wait.
    auto tracked = [this](void (HostileServer::*handler)(int)) {
        return [this, handler](int fd) {
            if (!enter(fd))
                return;
            (this->*handler)(fd);
            // Must happen before the descriptor is closed: its number could be used again, and
            // stop() would then shut down some other socket.
            leave(fd);
        };
    };
    // The FTP side is not started when the HTTP side fails.
    return http_.start(tracked(&HostileServer::http_connection), true) &&
           ftp_.start(tracked(&HostileServer::ftp_connection), true);
}

void HostileServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same lock as the walk over open_, so a new connection is either in the set
        // and shut down or turned away by enter().
        stopping_ = true;
        for (int fd : open_)
            shutdown(fd, SHUT_RDWR);  // its handler returns; the server closes it
    }
    // Called without the lock, because each handler needs it in leave() before it can return.
    http_.stop();
    ftp_.stop();
}

bool HostileServer::enter(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    open_.insert(fd);
    return true;
}

void HostileServer::leave(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(fd);
}

void HostileServer::put(const std::string& name, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every put takes a new version from a counter shared by all names, which changes ETag,
    // Last-Modified and usually MDTM. Answers already under way keep their own copy.
    files_[name] = File{bytes, next_version_++};
}

// Looked up on each HTTP request, so a test can change what a URL does between two requests. The
// target is not looked up again as an alias, and FTP does not use these.
void HostileServer::alias(const std::string& name, const std::string& behaviour)
{
    std::lock_guard<std::mutex> lock(mutex_);
    aliases_[name] = behaviour;
}

std::string HostileServer::http_url(const std::string& behaviour, const std::string& name) const
{
    return "http://127.0.0.1:" + std::to_string(http_port()) + "/" + behaviour + "/" + name;
}

std::string HostileServer::ftp_url(const std::string& behaviour, const std::string& name) const
{
    // The behaviour travels as the user name; the server looks only at the last path segment to
    // find the file.
    return "ftp://" + behaviour + "@127.0.0.1:" + std::to_string(ftp_port()) + "/files/" + name;
}

std::vector<std::string> HostileServer::log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// Sums over all HTTP behaviours. bad_chunk, huge_chunk and FTP transfers are not counted.
uint64_t HostileServer::body_bytes_sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t sum = 0;
    for (const auto& [behaviour, sent] : http_sent_)
        sum += sent;
    return sum;
}

const std::vector<std::string>& HostileServer::http_behaviours()
{
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> names;
        for (const HostileHttp::Row& r : HostileHttp::rows())
            names.push_back(r.name);
        return names;
    }();
    return kNames;
}

const std::vector<std::string>& HostileServer::ftp_behaviours()
{
    // USER accepts only names from this list, so a behaviour tested for in HostileFtp has no
    // effect until it is added here.
    static const std::vector<std::string> kNames = {"good",        "norest",     "badpass",
                                                    "silent_user", "long_reply", "size_more"};
    return kNames;
}

// Hands out a copy, so callers can send it slowly without holding the lock. *out is untouched when
// the name is unknown.
bool HostileServer::file(const std::string& name, File* out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    if (it == files_.end())
        return false;
    *out = it->second;
    return true;
}

void HostileServer::note(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(line);
}

void HostileServer::http_connection(int fd)
{
    std::string leftover;
    // The largest value means not set yet; the first request that reaches an answer function fixes
    // it for the rest of the connection.
    uint64_t eighth = UINT64_MAX;  // silent_eighth: what this connection may still send
    for (;;) {
        std::string head = leftover;
        if (!ScriptedServer::read_until(fd, "\r\n\r\n", &head, kRequestWaitMs))
            return;
        size_t end = head.find("\r\n\r\n") + 4;
        // Bytes after the blank line belong to the next request, which starts from them.
        leftover = head.substr(end);
        head.resize(end);
        Ask a;
        a.head = head;
        size_t blank = head.find(' ');
        // The text between the first two blanks: "GET /good/a.bin HTTP/1.1" gives "/good/a.bin".
        a.path = head.substr(blank + 1, head.find(' ', blank + 1) - blank - 1);
        std::string range = http_header_value(head, "Range");
        std::string if_range = http_header_value(head, "If-Range");
        note(head.substr(0, blank) + " " + a.path + (range.empty() ? "" : " Range: " + range) +
             (if_range.empty() ? "" : " If-Range: " + if_range));
        size_t second = a.path.find('/', 1);
        // For "/good/a.bin" the second slash is at 5, which gives "good". A path with one slash
        // gives an empty name.
        a.behaviour = second == std::string::npos ? "" : a.path.substr(1, second - 1);
        {
            // Released before file() is called below, which takes the same lock.
            std::lock_guard<std::mutex> lock(mutex_);
            auto alias = aliases_.find(a.behaviour);
            if (alias != aliases_.end())
                a.behaviour = alias->second;
        }
        a.name = a.path.substr(a.path.rfind('/') + 1);
        a.have = file(a.name, &a.file);
        const HostileHttp::Row* row = nullptr;
        for (const HostileHttp::Row& r : HostileHttp::rows()) {
            if (a.behaviour == r.name)
                row = &r;
        }
        // An unknown behaviour and a missing file look the same to the client, and the connection
        // stays usable.
        if (row == nullptr || (row->needs_file && !a.have)) {
            if (!not_found(fd))
                return;
            continue;
        }
        uint64_t size = a.file.bytes.size();
        if (eighth == UINT64_MAX)
            eighth = size / 8;
        a.budget = &eighth;
        a.ranged = http_request_range(head, size, &a.first, &a.end);
        // Keeps end - first equal to the bytes that really exist, which the heads and the counters
        // rely on.
        if (a.end > size)
            a.end = size;
        if (!row->answer(this, fd, a))
            return;
    }
}

void HostileServer::ftp_connection(int fd)
{
    // Lives as long as the connection, so behaviour, offset and passive socket are never shared
    // between clients.
    HostileFtp session{this, fd};
    session.run();
}
