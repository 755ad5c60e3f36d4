// Feeds arbitrary bytes to every code-page converter and the encoding guess. Outputs are heap
// blocks of exactly the given room, so a write past it is caught; measuring must agree with
// converting, and a text must fit in its measured length plus the terminator.
#include "base/text/codepage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using ByteConverter = int32_t (*)(const char*, size_t, char*, size_t*);

int32_t big5_to_gbk_front(const char* in, size_t in_len, char* out, size_t* out_len) {
    return big5_to_gbk_count(in, in_len, out, out_len) < 0 ? -1 : 0;
}

void check_bytes(ByteConverter convert, const char* text, size_t len) {
    size_t needed = 0;
    int32_t measured = convert(text, len, nullptr, &needed);
    for (size_t room : {needed, needed + 1, size_t{3}}) {
        std::unique_ptr<char[]> out(new char[room]);  // never null, even for a room of 0
        size_t out_len = room;
        int32_t status = convert(text, len, out.get(), &out_len);
        bool fits = measured == 0 && room > needed;
        if ((status == 0) != fits && room != 3) abort();
        if (status == 0 && out_len != needed) abort();
        if (status != 0 && out_len != 0) abort();
    }
}

void check_ucs2(const uint16_t* units, size_t count) {
    size_t needed = 0;
    int32_t measured = ucs2_to_utf8(units, count, nullptr, &needed);
    std::vector<char> out(needed + 1);
    size_t out_len = out.size();
    int32_t status = ucs2_to_utf8(units, count, out.data(), &out_len);
    if (status != measured || (status == 0 && out_len != needed)) abort();
    std::vector<char> gbk(count * 2 + 1);
    out_len = gbk.size();
    ucs2_to_gbk(units, count, gbk.data(), &out_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* raw = reinterpret_cast<const char*>(data);
    charset_detect(raw, size);

    // The string converters take terminated texts: the input up to its first zero byte.
    size_t len = strnlen(raw, size);
    std::vector<char> text(raw, raw + len);
    text.push_back('\0');
    const ByteConverter converters[] = {gbk_to_utf8, utf8_to_gbk, big5_to_utf8, utf8_to_big5, big5_to_gbk_front,
                                        string_to_gbk};
    for (ByteConverter convert : converters) check_bytes(convert, text.data(), len);
    std::vector<uint16_t> units(len + 1);
    size_t units_len = units.size();
    gbk_to_ucs2(text.data(), len, units.data(), &units_len);

    std::vector<uint16_t> ucs2(size / 2);
    if (!ucs2.empty()) memcpy(ucs2.data(), data, ucs2.size() * 2);
    check_ucs2(ucs2.data(), ucs2.size());
    return 0;
}
