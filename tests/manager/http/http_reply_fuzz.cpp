// Feeds arbitrary bytes to the manager's HTTP service as a reply reaches it: the first byte picks
// the receive size and the caller's buffer capacity, the rest is the response. The header is
// collected and parsed as the engine's one-shot request does, then turned into the record a
// completion hands over (http_service_header_info); the body follows in pieces into the caller's
// buffer (http_service_keep_body). The record's texts are their fields' first bytes, terminated
// within their room, the cookie without the engine's "Cookie:" and the blanks after it; the
// buffer holds exactly the body's first capacity - 1 bytes, terminated, and says so when more came.
#include "base/memory/pool.h"
#include "engine/net/http/http_message.h"
#include "manager/http/http_service.h"
#include "tests/engine/net/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A record text: the field's first bytes up to limit, terminated.
void check_text(const char* text, size_t room, const char* field, uint32_t length, uint32_t limit)
{
    size_t n = strnlen(text, room);
    fuzz_check(n < room && n <= limit);
    uint32_t want = length < limit ? length : limit;
    fuzz_check(field != nullptr || want == 0);
    // A field holding a NUL byte ends the text early; the bytes before it agree.
    fuzz_check(n <= want && (want == 0 || std::memcmp(text, field, n) == 0));
    fuzz_check(n == want || std::memchr(field, 0, want) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] { return pool_init() == 0 && http_buffer_pool_create() == 0; }();
    fuzz_check(ready);
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 32;
    uint32_t capacity = data[0] / 32 * 9;  // 0, 9 .. 63 bytes: room for a few pieces at most
    const uint8_t* bytes = data + 1;
    size_t left = size - 1;

    HttpResponse r{};
    http_response_reset(&r);
    fuzz_check(http_response_take_buffer(&r) == 0);
    int32_t rc = fuzz_collect_header(&r, &bytes, &left, piece);
    if (rc == 0) {
        QvmHttpHeaderInfo info;
        std::memset(&info, 0x7f, sizeof info);  // every byte the reader leaves would show
        http_service_header_info(&r, &info);
        fuzz_check(info.status_code == r.status);
        check_text(info.last_modified, sizeof info.last_modified, r.last_modified, r.last_modified_length, 63);
        check_text(info.content_encoding, sizeof info.content_encoding, r.content_encoding,
                   r.content_encoding_length, 35);
        std::string cookie(r.cookie != nullptr ? r.cookie : "", r.cookie != nullptr ? r.cookie_length : 0);
        if (cookie.compare(0, 7, "Cookie:") == 0) {
            size_t value = cookie.find_first_not_of(" \t", 7);
            cookie.erase(0, value == std::string::npos ? cookie.size() : value);
        }
        check_text(info.cookie, sizeof info.cookie, cookie.data(), static_cast<uint32_t>(cookie.size()), 63);
        fuzz_check(info.content_length == (r.has_length ? r.content_length : r.has_total ? r.total_size : 0));

        // The body in pieces into a buffer of its capacity (its own allocation: a write past it is seen).
        std::vector<uint8_t> body(r.body_start, r.body_start + r.body_held);
        body.insert(body.end(), bytes, bytes + left);
        std::vector<uint8_t> buffer(capacity);
        uint32_t received = 0;
        uint32_t overflow = 0;
        for (size_t at = 0; at < body.size(); at += piece) {
            size_t n = piece < body.size() - at ? piece : body.size() - at;
            http_service_keep_body(buffer.data(), capacity, &received, &overflow, body.data() + at,
                                   static_cast<uint32_t>(n));
        }
        size_t fits = capacity > 0 ? capacity - 1 : 0;
        fuzz_check(received == (body.size() < fits ? body.size() : fits));
        fuzz_check(overflow == (body.size() > fits ? 1u : 0u));
        fuzz_check(received == 0 || std::memcmp(buffer.data(), body.data(), received) == 0);
        fuzz_check(capacity == 0 || (!body.empty() && buffer[received] == 0) || body.empty());
    }
    http_response_reset(&r);
    return 0;
}
