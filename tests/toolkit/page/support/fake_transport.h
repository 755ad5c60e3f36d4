// A transport for the page view's tests: it records each download the view starts and completes
// it when the test says so, on a thread of its own (as the manager's HTTP service completes on
// the manager thread): the reply's body is written into the request's file through the file
// layer, then the view's completion runs there.
#pragma once

#include "toolkit/page/page_fetch.h"

#include <cstdint>
#include <string>
#include <vector>

struct FakeReply {
    int32_t error = 0;
    std::string body;
    uint32_t status = 200;
    std::string encoding;
    bool header = true;  // false: no response header came
};

struct StartedDownload {
    std::string url;
    std::string folder;
    std::string file_name;
    uint32_t timeout_s;
    uint32_t accept_compressed;
    PageHttpDone done;
    void* user;
    bool completed;
};

class FakeTransport {
public:
    FakeTransport();
    ~FakeTransport();
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;

    // The transport to install on a view; it records into the live FakeTransport.
    static const PageTransport* transport();

    // Completes download i on a thread of its own and returns once its completion returned.
    void complete(size_t i, const FakeReply& reply);
    // Downloads started and not completed yet.
    size_t pending() const;

    std::vector<StartedDownload> started;
    int32_t refuse_with = 0;  // non-zero: every start is refused with it
};
