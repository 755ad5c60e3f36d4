/*
 * Runs iconv over whole strings with descriptors kept for reuse, and packs UCS-2 units into
 * little-endian bytes and back. iconv_convert looks up or opens the descriptor for the charset
 * pair, resets it, converts, flushes and trims the output.
 */
#include "tests/base/text/support/iconv_oracle.h"

#include <iconv.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

// One descriptor per charset pair, opened on first use and closed at exit.
struct Descriptors {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, iconv_t> open;
    ~Descriptors() {
        for (auto& entry : open)
            if (entry.second != reinterpret_cast<iconv_t>(-1)) iconv_close(entry.second);
    }
};

iconv_t descriptor(const char* to, const char* from) {
    static Descriptors descriptors;
    std::lock_guard<std::mutex> guard(descriptors.lock);
    auto key = std::make_pair(std::string(to), std::string(from));
    auto it = descriptors.open.find(key);
    if (it != descriptors.open.end()) return it->second;
    iconv_t cd = iconv_open(to, from);
    // A failed open is stored too, so the pair is not tried again; the destructor skips such
    // entries.
    descriptors.open.emplace(key, cd);
    return cd;
}

}  // namespace

std::optional<std::string> iconv_convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = descriptor(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Clears shift state that an earlier conversion, perhaps a failed one, left in the shared
    // descriptor.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0)
        return std::nullopt;
    // A stateful charset may still owe a closing sequence; it has to be written before the unused
    // tail is cut off.
    if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) return std::nullopt;
    out.resize(out.size() - dst_left);
    return out;
}

std::string ucs2_bytes(const std::u16string& units) {
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

std::u16string ucs2_units(const std::string& bytes) {
    std::u16string units;
    // A last odd byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return units;
}
