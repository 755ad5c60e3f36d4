/*
 * Queues every download it accepts on the one live FakeTransport and finishes a request later,
 * when the test asks. The get function receives no pointer to the fake, so it finds the instance
 * through a file-wide pointer that the constructor sets and the destructor clears. A test
 * therefore keeps a single instance alive around its downloads.
 */
#include "tests/toolkit/page/support/fake_transport.h"

#include "base/file/file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

FakeTransport* g_live = nullptr;

int32_t fake_get(const PageHttpRequest* r)
{
    if (!g_live)
        return -1;
    if (g_live->refuse_with != 0)
        return g_live->refuse_with;
    // Each string is copied by pointer and length, so the record stays valid once the request's
    // buffers are gone.
    g_live->started.push_back(StartedDownload{std::string(r->url, r->url_length),
                                              std::string(r->folder, r->folder_length),
                                              std::string(r->file_name, r->file_name_length), r->timeout_s,
                                              r->accept_compressed, r->done, r->user, false});
    return 0;
}

constexpr PageTransport kFake = {
    fake_get,  // get: recorded, completed by the test
};

// As the manager's HTTP service does: the body into the file (created, cut to nothing first).
void write_body(const StartedDownload& d, const std::string& body)
{
    // An empty body leaves before the open: no file is created, and one already there keeps its
    // contents.
    if (body.empty())
        return;
    std::string path = d.folder + d.file_name;
    VzFile file = VZ_INVALID_FILE;
    // A failed assertion returns from write_body only; the completion still runs.
    ASSERT_EQ(vz_open_file(path.c_str(), 0, &file), 0);
    ASSERT_EQ(vz_truncate_file(file, 0), 0);
    size_t count = 0;
    EXPECT_EQ(vz_write_file(file, body.data(), body.size(), &count), 0);
    (void)vz_close_file(file);
}

}  // namespace

FakeTransport::FakeTransport()
{
    g_live = this;
}

FakeTransport::~FakeTransport()
{
    g_live = nullptr;
}

const PageTransport* FakeTransport::transport()
{
    return &kFake;
}

void FakeTransport::complete(size_t i, const FakeReply& reply)
{
    ASSERT_LT(i, started.size());
    StartedDownload& d = started[i];
    ASSERT_FALSE(d.completed);
    // Marked before the worker starts, so pending() called from the completion no longer counts
    // this download.
    d.completed = true;
    std::thread worker([&] {
        write_body(d, reply.body);
        PageHttpReply header{};
        header.status_code = reply.status;
        std::strncpy(header.content_encoding, reply.encoding.c_str(), sizeof header.content_encoding - 1);
        d.done(d.user, reply.error, uint32_t(reply.body.size()), reply.header ? &header : nullptr);
    });
    worker.join();
}

size_t FakeTransport::pending() const
{
    size_t n = 0;
    for (const StartedDownload& d : started)
        n += d.completed ? 0 : 1;
    return n;
}
