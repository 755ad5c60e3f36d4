// Feeds arbitrary text to the URL parser, the file-name helpers, the codecs, the re-encodings,
// the content-id link reader and the gateway page test. Outputs are heap blocks of exactly the
// given room, so a write past one is caught; what a parse gives must hold the record's limits
// and carry no control character; a file name made from a URL must be one the file layer takes.
#include "base/net/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/file/path.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

bool has_control(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// `parsed`: the record comes from url_parse, where an FTP URL always names a file (a one-byte
// path given to url_set_path leaves any URL without one).
void check_record(const UrlInfo& u, bool parsed)
{
    check(u.type == URL_TYPE_HTTP || u.type == URL_TYPE_FTP || u.type == URL_TYPE_HTTPS);
    size_t host = strnlen(u.host, sizeof u.host);
    check(host >= 3 && host < sizeof u.host);
    size_t path = strnlen(u.path, sizeof u.path);
    check(path >= 1 && path < sizeof u.path);
    check(strnlen(u.user, sizeof u.user) < sizeof u.user && strnlen(u.password, sizeof u.password) < sizeof u.password);
    check(!has_control(u.path, path) && !has_control(u.user, strlen(u.user)) && !has_control(u.password, strlen(u.password)));
    check(strchr(u.path, '#') == nullptr);
    check(u.port >= 1 && u.port <= 65535);
    check(u.folder_len >= 0 && static_cast<size_t>(u.folder_len) <= path && u.folder_len < 504);
    if (u.file_name_offset >= 0) {
        check(u.file_name_len >= 1 && u.file_name_len <= 247);
        check(static_cast<size_t>(u.file_name_offset) + static_cast<size_t>(u.file_name_len) <= path);
    } else {
        check(u.file_name_len == 0 && (!parsed || u.type != URL_TYPE_FTP));
    }
    check(strnlen(u.extension, sizeof u.extension) < sizeof u.extension);
}

// Runs a codec into a heap block of exactly `room` bytes.
template <typename Codec>
std::string run(Codec codec, const std::string& in, size_t room)
{
    std::unique_ptr<char[]> out(new char[room + 1]);
    int32_t rc = codec(in.c_str(), out.get(), room);
    if (rc < 0) return "<fail>";
    check(memchr(out.get(), '\0', room) != nullptr);
    return std::string(out.get());
}

void variants(const std::string& part)
{
    for (int32_t kind = URL_VARIANT_DECODED; kind <= URL_VARIANT_BIG5_UTF8; ++kind) {
        std::unique_ptr<char[]> out(new char[64]);
        url_to_code_type(part.c_str(), part.size(), out.get(), 64, kind);
    }
    std::unique_ptr<char[]> out(new char[URL_TEXT_SIZE]);
    int32_t kind = URL_VARIANT_NONE;
    int steps = 0;
    while (url_next_code_variant(part.c_str(), part.size(), out.get(), URL_TEXT_SIZE, &kind) == 0) {
        check(kind >= URL_VARIANT_DECODED && kind <= URL_VARIANT_BIG5_UTF8);
        check(!has_control(out.get(), strlen(out.get())));
        check(++steps <= 8);
    }
    check(kind == URL_VARIANT_NONE_LEFT);
    url_get_code_type(part.c_str(), part.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* raw = reinterpret_cast<const char*>(data);
    http_is_wap_page(raw, size);
    std::string text(raw, strnlen(raw, size < 600 ? size : 600));

    UrlInfo u;
    if (url_parse(text.c_str(), text.size(), &u) == 0) {
        check_record(u, true);
        UrlInfo copy = u;
        std::string path = std::string(u.path).substr(u.path[1] == '\0' ? 0 : 1);
        if (url_set_path(&copy, path.c_str(), path.size()) == 0) check_record(copy, false);
        if (u.file_name_offset >= 0) variants(std::string(url_file_name(&u), u.file_name_len));
        if (u.folder_len > 0) variants(std::string(u.path, u.folder_len));

        std::unique_ptr<char[]> name(new char[URL_FILE_NAME_SIZE]);
        check(url_extract_file_name(text.c_str(), text.size(), name.get()) == 0);
        check(strnlen(name.get(), URL_FILE_NAME_SIZE) < URL_FILE_NAME_SIZE && name[0] != '\0');
        check(vz_is_valid_file_name(name.get()) == 1);

        std::unique_ptr<char[]> canonical(new char[URL_TEXT_SIZE]);
        check(url_normalize(text.c_str(), canonical.get(), URL_TEXT_SIZE) >= 0);
        check(!has_control(canonical.get(), strlen(canonical.get())));
    }
    url_has_user(text.c_str());
    variants(text.substr(0, URL_TEXT_SIZE - 1));

    // Codecs at the room every result fits in, and at a few tight ones.
    std::string encoded = run(url_encode, text, 3 * text.size() + 1);
    check(encoded != "<fail>");
    for (size_t room : {size_t{0}, encoded.size() / 2, encoded.size()}) check(run(url_encode, text, room) == "<fail>");
    check(run(url_encode, text, encoded.size() + 1) == encoded);
    std::string decoded = run(url_decode, encoded, encoded.size() + 1);
    if (text.find('%') == std::string::npos) check(decoded == text);
    run(url_decode_unreserved, text, text.size() + 1);
    run(url_decode, text, text.size());

    std::unique_ptr<char[]> name(new char[URL_FILE_NAME_SIZE]);
    memset(name.get(), 0, URL_FILE_NAME_SIZE);
    memcpy(name.get(), text.data(), text.size() < 247 ? text.size() : 247);
    char ext[URL_EXT_SIZE] = ".mp3";
    filename_from_url_path(name.get(), ext);
    filename_sanitize(name.get(), URL_FILE_NAME_SIZE, ext);
    check(vz_is_valid_file_name(name.get()) == 1 && strlen(name.get()) < URL_FILE_NAME_SIZE);

    uint8_t first[20], second[20];
    uint64_t file_size = 0;
    url_parse_cid_link(text.c_str(), first, second, &file_size, name.get());
    return 0;
}
