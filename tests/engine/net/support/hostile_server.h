// A hostile server of our own for download tests: HTTP and FTP on two ports of 127.0.0.1. It
// serves the files put into it (any path whose last segment is the file's name) and misbehaves in
// one named way: over HTTP the first segment of the path names it, over FTP the user's name (the
// login is where an FTP server first shows itself; "anonymous" is good):
//
//     http://127.0.0.1:HTTP/<behaviour>/<name>      ftp://<behaviour>@127.0.0.1:FTP/files/<name>
//
// HTTP behaviours (the names of HostileServer::http_behaviours()):
//   good             200 or 206 as asked, ETag and Last-Modified, If-Range honoured (a stale
//                    validator gets the whole file with 200), keep-alive
//   novalidator      as good, without ETag or Last-Modified
//   norange          200 with the whole file to every request
//   busy             503 to every request
//   notfound         404
//   error            500
//   loop             302 to the same path
//   redirect_closed  302 to a port of 127.0.0.1 that nothing listens on
//   bad_chunk        a chunked body whose second size line is not hexadecimal
//   huge_chunk       a chunked body whose size line is larger than any file (20 hex digits)
//   long_header      a header line of 1 MB
//   short_1000       every answer ends 1000 bytes before its announced length (nothing when it
//                    is shorter), then the connection closes
//   claims_more      the file is announced 1000 bytes longer than it is (Content-Length,
//                    Content-Range); what exists is sent, then the connection closes
//   ignore_ranges    ranges are honoured until half of the file was sent, then every request
//                    gets 200 and the whole file
//   silent_64k       64 KiB of body in all (over every connection), then silence with the
//                    connections open
//   silent_head      a header, then silence with the connection open
//   silent_64k_each  every answer 200 with the whole file's length, whatever was asked; its first
//                    64 KiB, then silence with the connection open (each connection the same
//                    bytes again)
//   cut_half         every answer cut in the middle of its body, then a close
//   shifted_range    ranged requests get a 206 whose Content-Range starts 1000 bytes late
//   silent_eighth    an eighth of the file per connection (over the answers it reaches), then
//                    silence with the connection open
//   short_100        every answer ends 100 bytes early (at least half of it comes), then a close
//   empty            200 with Content-Length 0
//   noifrange        as good, but If-Range is not looked at (a part of whatever is served now)
//   stall_half       as good for the bytes before the file's half; an answer that reaches past it
//                    stops there and the connection stays open in silence
//
// Any other first segment can be made to stand for a behaviour with alias() (a download resumed
// from its state file keeps its URL while the server changes how it answers).
//
// FTP behaviours: good (REST, SIZE, MDTM), norest (REST and FEAT's REST refused: 502),
// badpass (530 to PASS), silent_user (nothing after USER, the connection open), long_reply
// (the answer to USER is a line of 10 MB), size_more (SIZE and the 150 reply announce 1000
// bytes more than the transfer sends). A file name nobody put gets 550 to SIZE and RETR.
//
// Everything runs on threads of this process, so the steered clock sees when it sleeps.
#pragma once

#include "tests/engine/net/support/servers.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class HostileServer {
public:
    HostileServer() = default;
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // Starts both listeners; false when a port could not be taken.
    bool start();
    // Ends every connection (held or waiting for a request), closes the listeners and waits for
    // the connections' threads.
    void stop();

    // Serves bytes under name from now on (a new version: its validators change).
    void put(const std::string& name, const std::string& bytes);
    // Paths whose first segment is `name` behave as `behaviour` from now on.
    void alias(const std::string& name, const std::string& behaviour);

    uint16_t http_port() const { return http_.port(); }
    uint16_t ftp_port() const { return ftp_.port(); }
    std::string http_url(const std::string& behaviour, const std::string& name) const;
    std::string ftp_url(const std::string& behaviour, const std::string& name) const;

    // The requests so far, one line each: "GET /path" followed by the Range and If-Range values
    // when sent; FTP commands as "VERB arg".
    std::vector<std::string> log() const;
    // Body bytes sent over HTTP so far.
    uint64_t body_bytes_sent() const;

    static const std::vector<std::string>& http_behaviours();
    static const std::vector<std::string>& ftp_behaviours();

    struct File {
        std::string bytes;
        uint32_t version = 0;
    };

private:
    void http_connection(int fd);
    void ftp_connection(int fd);
    bool file(const std::string& name, File* out) const;
    void note(const std::string& line);
    // The connections open now, ended by stop(); false once stopping.
    bool enter(int fd);
    void leave(int fd);

    ScriptedServer http_;
    ScriptedServer ftp_;
    mutable std::mutex mutex_;
    std::map<std::string, File> files_;
    std::map<std::string, std::string> aliases_;
    uint32_t next_version_ = 1;
    std::vector<std::string> log_;
    std::set<int> open_;
    bool stopping_ = false;
    std::map<std::string, uint64_t> http_sent_;  // body bytes over HTTP by behaviour
                                                 // (ignore_ranges, silent_64k)
    uint16_t closed_port_ = 0;     // redirect_closed's target

    friend struct HostileHttp;
    friend struct HostileFtp;
};
