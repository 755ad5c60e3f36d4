// Feeds arbitrary bytes to the response header collector and parser as a pipe does (receives
// of a size the first byte picks, collection while the header is incomplete), then the body that
// followed to the chunked decoder. Whatever a parse gives must point inside the held header, and
// the collector must never let the buffer run full.
#include "base/memory/pool.h"
#include "engine/net/http/http_chunk.h"
#include "engine/net/http/http_message.h"
#include "tests/engine/net/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    fuzz_check(ok);
}

void check_span(const HttpResponse& r, const char* p, uint32_t length)
{
    if (p == nullptr)
        return;
    check(p >= r.header_buffer && p + length <= r.header_buffer + r.held);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] { return pool_init() == 0 && http_buffer_pool_create() == 0; }();
    check(ready);
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 64;
    const uint8_t* bytes = data + 1;
    size_t left = size - 1;

    HttpResponse r{};
    http_response_reset(&r);
    check(http_response_take_buffer(&r) == 0);
    int32_t rc = fuzz_collect_header(&r, &bytes, &left, piece);
    if (rc == 0) {
        check(r.status != 0);
        check(r.body_start >= r.header_buffer && r.body_start + r.body_held == r.header_buffer + r.held);
        check_span(r, r.location, r.location_length);
        check_span(r, r.file_name, r.file_name_length);
        check_span(r, r.last_modified, r.last_modified_length);
        check_span(r, r.etag, r.etag_length);
        check_span(r, r.cookie, r.cookie_length);
        check_span(r, r.content_encoding, r.content_encoding_length);

        // The body bytes, decoded as chunks in pieces.
        std::vector<uint8_t> body(r.body_start, r.body_start + r.body_held);
        body.insert(body.end(), bytes, bytes + left);
        HttpChunkState chunk;
        http_chunk_reset(&chunk);
        for (size_t at = 0; at < body.size(); at += piece) {
            size_t n = piece < body.size() - at ? piece : body.size() - at;
            size_t out = 0;
            if (http_chunk_decode(&chunk, body.data() + at, n, &out) != 0)
                break;
            check(out <= n);
        }
    }
    http_response_reset(&r);
    check(r.header_buffer == nullptr);
    return 0;
}
