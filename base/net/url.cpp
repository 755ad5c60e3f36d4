#include "base/net/url.h"

#include <cstring>
#include <string_view>

#include "base/file/path.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/text/number.h"
#include "base/text/string.h"

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

struct Scheme {
    const char* prefix;
    uint32_t default_port;
};

// Indexed by URL_TYPE_*.
constexpr Scheme kSchemes[] = {
    {"http://", 80},  {"ftp://", 21},   {"mms://", 1755},   {"https://", 443}, {"mmst://", 1755}, {"peer://", 3077},
    {"rtsp://", 554}, {"rtspt://", 554}, {"ftps://", 21},    {"sftp://", 80},   {"UNKNOWN", 80},
};
static_assert(std::size(kSchemes) == URL_TYPE_UNKNOWN + 1);

// Table order decides which one a search finds first.
constexpr const char* kKnownExtensions[] = {
    ".exe", ".mp3", ".avi", ".rmvb", ".rm",  ".rar", ".zip", ".iso",     ".wma", ".wmv",
    ".msi", ".asf", ".mpeg", ".mpga", ".mpg", ".gif", ".wmp", ".torrent", ".jpg", ".bz2",
    ".bmp", ".ra",  ".gz",  ".3gp",  ".dat", ".arj", ".cab", ".pdf",     ".jar", ".bin",
    ".lzh", ".swf", ".chm", ".flv",  ".mov", ".mpq", ".csf", ".zup",     ".doc", ".tar",
};
static_assert(std::size(kKnownExtensions) == 40);

constexpr size_t kMaxFileName = URL_FILE_NAME_SIZE - 1;  // 247
constexpr size_t kMaxFolder = URL_TEXT_SIZE - 9;  // the longest URL's path, less the least host
constexpr size_t kMaxContentType = 63;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_control(char c)
{
    uint8_t u = static_cast<uint8_t>(c);
    return u < 0x20 || u == 0x7F;
}

bool has_control(string_view s)
{
    for (char c : s)
        if (is_control(c))
            return true;
    return false;
}

// A %XX escape at text[i] whose digits lie within len bytes.
bool escape_at(const char* text, size_t i, size_t len)
{
    return text[i] == '%' && i + 2 < len && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

uint8_t escape_value(const char* text, size_t i)
{
    return static_cast<uint8_t>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
}

// A codec's output of `room` bytes, cleared when it is opened. A piece is written whole with
// room left for the terminator, or the output is cleared again and the piece refused.
struct Output {
    char* out;
    size_t room;
    size_t n = 0;

    // False for a missing output or text, or a room shorter than the text.
    bool open(const char* text, size_t len)
    {
        if (out == nullptr || room == 0)
            return false;
        memset(out, 0, room);
        return text != nullptr && room >= len;
    }

    bool put(const char* piece, size_t size)
    {
        if (n + size + 1 > room) {
            memset(out, 0, room);
            return false;
        }
        memcpy(out + n, piece, size);
        n += size;
        return true;
    }
};

// Decodes len bytes of text into out (out_len bytes); an escape of a byte for which kept() holds
// (kept may be null) stays as it is. The number of escapes decoded, with the result's length in
// *written; -1 (out cleared) when out_len is below len or the result and its terminator do not fit.
int32_t decode_keeping(const char* text, size_t len, char* out, size_t out_len, bool (*kept)(uint8_t),
                       size_t* written)
{
    *written = 0;
    Output o{out, out_len};
    if (!o.open(text, len))
        return -1;
    int32_t count = 0;
    for (size_t i = 0; i < len;) {
        bool escape = escape_at(text, i, len);
        char byte = escape ? static_cast<char>(escape_value(text, i)) : text[i];
        bool decoded = escape && !(kept != nullptr && kept(static_cast<uint8_t>(byte)));
        size_t step = escape ? 3 : 1;
        if (!(decoded ? o.put(&byte, 1) : o.put(text + i, step)))
            return -1;
        count += decoded ? 1 : 0;
        i += step;
    }
    *written = o.n;
    return count;
}

bool reserved_byte(uint8_t c)
{
    return url_is_reserved_char(c);
}

bool control_byte(uint8_t c)
{
    return is_control(static_cast<char>(c));
}

// As decode_keeping, keeping the escapes of reserved characters or none.
int32_t decode(const char* text, size_t len, char* out, size_t out_len, bool keep_reserved, size_t* written)
{
    return decode_keeping(text, len, out, out_len, keep_reserved ? reserved_byte : nullptr, written);
}

// What url_encode escapes: the unsafe characters and every byte of 0x80 and above.
bool escaped_by_encoder(uint8_t c)
{
    return c >= 0x80 || url_is_unsafe_char(c) != 0;
}

// What url_encode_component escapes: as url_encode, and the reserved characters too.
bool escaped_in_component(uint8_t c)
{
    return escaped_by_encoder(c) || url_is_reserved_char(c);
}

// What a request line cannot carry as it is: blanks and the printable characters the URL grammar
// excludes. Control bytes are left for the request builder to refuse; bytes of 0x80 and above stay
// raw, because some path variants are meant to reach the server raw.
bool excluded_from_request_line(uint8_t c)
{
    switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

// Encodes len bytes of text into out: escapes are kept, a '%' that begins none and every byte for
// which escapes() holds are written as %XX.
int32_t encode(const char* text, size_t len, char* out, size_t out_len, bool (*escapes)(uint8_t), size_t* written)
{
    *written = 0;
    Output o{out, out_len};
    if (!o.open(text, len))
        return -1;
    int32_t count = 0;
    for (size_t i = 0; i < len;) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        size_t step = escape_at(text, i, len) ? 3 : 1;
        bool ok;
        if (step == 3) {
            ok = o.put(text + i, 3);  // already an escape: kept
        } else if (c == '%' || escapes(c)) {
            static const char kDigits[] = "0123456789ABCDEF";
            const char escape[3] = {'%', kDigits[c >> 4], kDigits[c & 0x0F]};
            ok = o.put(escape, 3);
            ++count;
        } else {
            ok = o.put(text + i, 1);
        }
        if (!ok)
            return -1;
        i += step;
    }
    *written = o.n;
    return count;
}

// Copies s into a terminated buffer of `size` bytes; false when it does not fit.
bool copy_text(string_view s, char* out, size_t size)
{
    if (s.size() >= size)
        return false;
    if (!s.empty())
        memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return true;
}

// Lowers a copy of up to 15 bytes and tests it against the known extensions.
bool is_known_extension(string_view ext)
{
    char lowered[URL_EXT_SIZE] = {};
    if (!copy_text(ext, lowered, sizeof lowered))
        return false;
    return filename_find_known_ext(lowered, nullptr) == 1;
}

// The extension of name: its last '.' part when that is 2 to 15 bytes long, dot included.
string_view last_dot_part(string_view name)
{
    size_t dot = name.rfind('.');
    if (dot == npos)
        return {};
    string_view part = name.substr(dot);
    return part.size() >= 2 && part.size() < URL_EXT_SIZE ? part : string_view{};
}

bool equals_ignoring_case(string_view a, string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (string_fold_table[static_cast<uint8_t>(a[i])] != string_fold_table[static_cast<uint8_t>(b[i])])
            return false;
    return true;
}

// Appends ext to the terminated name in a buffer of size bytes, when it fits whole.
void append_extension(char* name, size_t size, string_view ext)
{
    size_t len = strlen(name);
    if (len + ext.size() < size) {
        memcpy(name + len, ext.data(), ext.size());
        name[len + ext.size()] = '\0';
    }
}

// Recomputes folder, file name, their code types and the extension of info's path (has_query
// and type already set). A file name, also one taken from the query, is at most 247 bytes:
// every caller copies it into a file-name buffer of 248.
int32_t layout_path(UrlInfo* info)
{
    string_view path(info->path);
    info->folder_len = 0;
    info->file_name_offset = -1;
    info->file_name_len = 0;
    info->folder_code_type = 0;
    info->file_name_code_type = 0;
    info->known_extension = 0;
    memset(info->extension, 0, sizeof info->extension);

    size_t query = info->has_query ? path.find('?') : npos;
    size_t scan_end = query == npos ? path.size() : query;
    size_t last_slash = path.substr(0, scan_end).rfind('/');
    size_t folder_end = last_slash == npos ? 0 : last_slash + 1;
    if (folder_end > 1) {
        if (folder_end > kMaxFolder)
            return -1;
        info->folder_len = static_cast<int32_t>(folder_end);
        info->folder_code_type = url_get_code_type(info->path, folder_end);
    }

    string_view name;
    if (folder_end < path.size()) {
        if (query == npos) {
            name = path.substr(folder_end);
        } else if (query == folder_end) {
            // "/dir/?id=7" names 7, "/dir/?a.b_c" names a.b, "/dir/?x" names x.
            string_view q = path.substr(query + 1);
            size_t last_q = path.rfind('?');
            size_t last_eq = path.rfind('=');
            size_t underscore = q.find('_');
            size_t dot = q.find('.');
            if (last_eq != npos && last_eq > last_q && last_eq + 1 < path.size())
                name = path.substr(last_eq + 1);
            else if (underscore != npos && dot < underscore)
                name = q.substr(0, underscore);
            else
                name = q;
        } else {
            name = path.substr(folder_end, query - folder_end);
        }
        if (name.size() > kMaxFileName)
            return -1;
    }

    if (name.empty()) {
        if (info->type == URL_TYPE_FTP)
            return -1;  // an FTP URL must name a file
        memcpy(info->extension, ".html", 6);
        return 0;
    }
    info->file_name_offset = static_cast<int32_t>(name.data() - info->path);
    info->file_name_len = static_cast<int32_t>(name.size());
    info->file_name_code_type = url_get_code_type(name.data(), name.size());
    return url_fill_ext(info);
}

// Cuts text (a terminated buffer) at its first '#' and removes trailing blanks.
void cut_fragment_and_trim(char* text)
{
    char* hash = strchr(text, '#');
    if (hash != nullptr)
        *hash = '\0';
    string_trim_right(text);
}

// True when the path carries no control character, raw or percent-decoded.
bool path_is_sendable(const char* path)
{
    char decoded[URL_TEXT_SIZE];
    size_t len = 0;
    size_t path_len = strlen(path);
    return !has_control(path) && decode(path, path_len, decoded, sizeof decoded, false, &len) >= 0 &&
           !has_control(string_view(decoded, len));
}

// Percent-decodes a user name or password (under 64 bytes) into its field; false when it is
// too long or decodes to a control character.
bool decode_credential(string_view raw, char* out)
{
    size_t len = 0;
    if (raw.empty())
        return true;
    if (raw.size() >= URL_USER_SIZE || decode(raw.data(), raw.size(), out, URL_USER_SIZE, false, &len) < 0)
        return false;
    return !has_control(string_view(out, len));
}

// Reads the port digits; 0 (the default) when there are none. False for a non-digit or a value
// above 65535.
bool parse_port(string_view digits, uint32_t* port)
{
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535)
            return false;
    }
    *port = value;
    return true;
}

int32_t parse_into(const char* text, size_t length, UrlInfo* u)
{
    if (text == nullptr || length < 9 || length >= URL_TEXT_SIZE)
        return -1;
    length = strnlen(text, length);
    const char* start = url_find_scheme(text, length);
    if (start == nullptr)
        return -1;
    char work[URL_TEXT_SIZE] = {};
    memcpy(work, start, length - static_cast<size_t>(start - text));
    u->type = url_get_type(work, strlen(work));
    if (u->type == URL_TYPE_UNKNOWN)
        return -1;

    char* rest_start = work + strlen(kSchemes[u->type].prefix);
    cut_fragment_and_trim(rest_start);
    string_view rest(rest_start);
    if (has_control(rest))
        return -1;

    // Query, and the "host?domain=name/path" form, where the text from "?domain=" to the next
    // '/' belongs to neither host nor path.
    bool domain_form = false;
    if (u->type != URL_TYPE_FTP) {
        size_t slash = rest.find('/');
        size_t q = rest.find('?');
        if (q != npos && slash != npos && slash < q) {
            u->has_query = 1;
        } else if (q != npos) {
            if (rest.compare(q, 8, "?domain=") != 0)
                return -1;
            domain_form = true;
            size_t further = rest.find('?', q + 8);
            if (further != npos) {
                if (slash == npos || slash > further)
                    return -1;
                u->has_query = 1;
            }
        }
    }

    // User information: up to the authority's last '@'; without one, a ':' before the
    // authority's last '.' ends a user name ("user:host.name"). A ':' in an authority without a
    // '.' begins the port of a host on the local network ("localhost:8080", "nas:21").
    string_view authority = rest.substr(0, rest.find('/'));
    size_t at = authority.rfind('@');
    size_t colon = authority.find(':');
    size_t last_dot = authority.rfind('.');
    size_t info_end = npos;
    size_t next = 0;
    if (at != npos) {
        info_end = at;
        next = at + 1;
    } else if (colon != npos && last_dot != npos && colon < last_dot) {
        info_end = colon;
        next = colon + 1;
    }
    if (info_end != npos) {
        string_view info = authority.substr(0, info_end);
        size_t split = info.find(':');
        string_view user = info.substr(0, split);
        string_view password = split == npos ? string_view{} : info.substr(split + 1);
        if (!decode_credential(user, u->user) || !decode_credential(password, u->password))
            return -1;
        rest.remove_prefix(next);
    }

    // A second URL glued behind the first is not part of it.
    if (!u->has_query) {
        size_t again = rest.find("http://");
        if (again != npos)
            rest = rest.substr(0, again);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r' || rest.back() == '\n'))
            rest.remove_suffix(1);
    }

    // Host and port.
    size_t slash = rest.find('/');
    colon = rest.find(':');
    bool has_port = colon != npos && (slash == npos || colon < slash);
    size_t host_end = has_port ? colon : (slash == npos ? rest.size() : slash);
    size_t host_len = host_end;
    if (domain_form) {
        size_t domain = rest.find("?domain=");
        if (domain == npos || domain >= host_end)
            return -1;
        host_len = domain;
    }
    if (host_len < 3 || !copy_text(rest.substr(0, host_len), u->host, sizeof u->host))
        return -1;
    uint32_t port = 0;
    if (has_port && !parse_port(rest.substr(colon + 1, slash == npos ? npos : slash - colon - 1), &port))
        return -1;
    u->port = port != 0 ? port : kSchemes[u->type].default_port;

    // Path, then folder, file name and extension.
    string_view path = slash == npos ? string_view("/") : rest.substr(slash);
    if (!copy_text(path, u->path, sizeof u->path) || !path_is_sendable(u->path))
        return -1;
    return layout_path(u);
}

}  // namespace

// ---- Parsing ----

int32_t url_parse(const char* text, size_t length, UrlInfo* info)
{
    if (info == nullptr)
        return -1;
    UrlInfo parsed{};
    parsed.file_name_offset = -1;
    int32_t rc = parse_into(text, length, &parsed);
    memset(info, 0, sizeof *info);
    info->file_name_offset = -1;
    if (rc != 0)
        return -1;
    *info = parsed;
    return 0;
}

int32_t url_set_path(UrlInfo* info, const char* path, size_t length)
{
    if (info == nullptr || path == nullptr || length < 1 || length >= URL_TEXT_SIZE)
        return -1;
    UrlInfo updated = *info;
    memset(updated.path, 0, sizeof updated.path);
    memcpy(updated.path, path, strnlen(path, length));
    cut_fragment_and_trim(updated.path);
    if (updated.path[0] == '\0' || !path_is_sendable(updated.path))
        return -1;
    updated.has_query = strchr(updated.path + 1, '?') != nullptr ? 1 : 0;
    updated.path_variant = URL_VARIANT_NONE;  // no server has seen the new path yet
    if (updated.path[1] == '\0') {
        updated.has_query = 0;
        updated.folder_len = 0;
        updated.file_name_offset = -1;
        updated.file_name_len = 0;
        updated.folder_code_type = 0;
        updated.file_name_code_type = 0;
        updated.known_extension = 0;
        memset(updated.extension, 0, sizeof updated.extension);
        memcpy(updated.extension, ".html", 6);
    } else if (layout_path(&updated) != 0) {
        return -1;
    }
    *info = updated;
    return 0;
}

bool url_has_user(const char* text)
{
    UrlInfo info;
    if (text == nullptr || url_parse(text, strnlen(text, URL_TEXT_SIZE), &info) != 0)
        return false;
    return info.user[0] != '\0' ? 1 : 0;
}

int32_t url_normalize(const char* text, char* out, size_t out_len)
{
    UrlInfo info;
    if (text == nullptr || out == nullptr || out_len < URL_TEXT_SIZE ||
        url_parse(text, strnlen(text, URL_TEXT_SIZE), &info) != 0)
        return -1;
    memset(out, 0, out_len);
    int32_t n = string_format(out, URL_TEXT_SIZE, "%s%s", kSchemes[info.type].prefix, info.host);
    if (info.port != kSchemes[info.type].default_port)
        n += string_format(out + n, URL_TEXT_SIZE - static_cast<size_t>(n), ":%u", info.port);
    // The canonical form is never longer than the text it came from, so the path fits.
    int32_t decoded = url_decode_unreserved(info.path, out + n, URL_TEXT_SIZE - static_cast<size_t>(n));
    if (decoded < 0)
        return -1;
    string_trim_right(out);
    if (strcmp(out, text) == 0)
        return 0;
    return decoded > 0 ? decoded : 1;
}

int32_t url_extract_file_name(const char* text, size_t length, char* out)
{
    UrlInfo info;
    if (out == nullptr || text == nullptr || length < 1 || length > URL_TEXT_SIZE || strnlen(text, length) < length ||
        url_parse(text, length, &info) != 0)
        return -1;
    memset(out, 0, URL_FILE_NAME_SIZE);
    char extension[URL_EXT_SIZE];
    memcpy(extension, info.extension, sizeof extension);
    int32_t made = 0;
    if (info.file_name_offset >= 0) {
        memcpy(out, url_file_name(&info), static_cast<size_t>(info.file_name_len));
        made = filename_from_url_path(out, extension);
    } else {
        string_format(out, URL_FILE_NAME_SIZE, "%s.html", info.host);
        made = 1;
    }
    if (made != 1 || vz_is_valid_file_name(out) != 1)
        filename_sanitize(out, URL_FILE_NAME_SIZE, extension);
    return 0;
}

const char* url_find_scheme(const char* text, size_t length)
{
    if (text == nullptr || length < 9)
        return nullptr;
    // A terminator before `length` ends the text there.
    length = strnlen(text, length);
    char work[URL_TEXT_SIZE] = {};
    memcpy(work, text, length < URL_TEXT_SIZE ? length : URL_TEXT_SIZE - 1);
    for (const char* prefix : {"http://", "ftp://", "https://"}) {
        const char* hit = strstr(work, prefix);
        if (hit != nullptr && static_cast<size_t>(hit - work) + 9 < length)
            return text + (hit - work);
    }
    return nullptr;
}

int32_t url_get_type(const char* text, size_t length)
{
    if (text == nullptr || length <= 8)
        return URL_TYPE_UNKNOWN;
    char head[10] = {};
    memcpy(head, text, strnlen(text, 9));
    for (int32_t type : {URL_TYPE_HTTP, URL_TYPE_FTP, URL_TYPE_HTTPS})
        if (strstr(head, kSchemes[type].prefix) != nullptr)
            return type;
    return URL_TYPE_UNKNOWN;
}

uint32_t url_default_port(int32_t type)
{
    if (type < 0 || type > URL_TYPE_UNKNOWN)
        return kSchemes[URL_TYPE_UNKNOWN].default_port;
    return kSchemes[type].default_port;
}

// ---- Percent encoding ----

int32_t url_encode(const char* text, char* out, size_t out_len)
{
    size_t written = 0;
    return encode(text, text != nullptr ? strlen(text) : 0, out, out_len, escaped_by_encoder, &written);
}

int32_t url_escape_request_path(const char* text, char* out, size_t out_len)
{
    size_t written = 0;
    return encode(text, text != nullptr ? strlen(text) : 0, out, out_len, excluded_from_request_line, &written);
}

int32_t url_decode(const char* text, char* out, size_t out_len)
{
    size_t written = 0;
    return decode(text, text != nullptr ? strlen(text) : 0, out, out_len, false, &written);
}

int32_t url_decode_unreserved(const char* text, char* out, size_t out_len)
{
    size_t written = 0;
    return decode(text, text != nullptr ? strlen(text) : 0, out, out_len, true, &written);
}

int32_t url_percent_encode(const char* text, char* out, size_t out_len)
{
    return url_encode(text, out, out_len);
}

// The first `count` bytes of text (up to a NUL before them) decoded as decode_keeping does; -1
// (out cleared) when out_len is shorter than count.
static int32_t decode_counted(const char* text, size_t count, char* out, size_t out_len, bool (*kept)(uint8_t))
{
    size_t written = 0;
    if (out_len < count) {
        if (out != nullptr)
            memset(out, 0, out_len);
        return -1;
    }
    return decode_keeping(text, text != nullptr ? strnlen(text, count) : 0, out, out_len, kept, &written);
}

int32_t url_percent_decode(const char* text, size_t count, char* out, size_t out_len)
{
    return decode_counted(text, count, out, out_len, nullptr);
}

int32_t url_encode_component(const char* text, char* out, size_t out_len)
{
    size_t written = 0;
    return encode(text, text != nullptr ? strlen(text) : 0, out, out_len, escaped_in_component, &written);
}

int32_t url_decode_len(const char* text, size_t length, char* out, size_t out_len)
{
    return decode_counted(text, length, out, out_len, control_byte);
}

bool url_is_unsafe_char(int ch)
{
    uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F)
        return true;
    return c != 0 && strchr(" \"#%<>[\\]^`{|}~", c) != nullptr ? 1 : 0;
}

bool url_is_reserved_char(int ch)
{
    uint8_t c = static_cast<uint8_t>(ch);
    return c != 0 && strchr("$&+,/:;=?@", c) != nullptr ? 1 : 0;
}

// ---- Code types and variants ----

int32_t url_get_code_type(const char* part, size_t length)
{
    if (part == nullptr || length >= URL_TEXT_SIZE)
        return -1;
    size_t len = strnlen(part, length);
    char decoded[URL_TEXT_SIZE];
    size_t decoded_len = 0;
    int32_t escapes = decode(part, len, decoded, sizeof decoded, true, &decoded_len);
    bool escaped = escapes > 0;
    int32_t charset = escaped ? charset_detect(decoded, decoded_len) : charset_detect(part, len);
    int32_t base = URL_CODE_ASCII;
    if (charset == CHARSET_GBK)
        base = URL_CODE_GBK;
    else if (charset == CHARSET_BIG5)
        base = URL_CODE_BIG5;
    else if (charset == CHARSET_UTF8)
        base = URL_CODE_UTF8;
    return base + (escaped ? 1 : 0);
}

int32_t url_to_code_type(const char* part, size_t length, char* out, size_t out_len, int32_t kind)
{
    if (part == nullptr || out == nullptr || out_len == 0 || length >= URL_TEXT_SIZE || kind < URL_VARIANT_DECODED ||
        kind > URL_VARIANT_BIG5_UTF8)
        return -1;
    memset(out, 0, out_len);
    size_t len = strnlen(part, length);
    char a[URL_TEXT_SIZE];
    char b[URL_TEXT_SIZE];
    size_t a_len = 0;
    size_t b_len = 0;
    const char* result = a;
    size_t result_len = 0;
    if (kind == URL_VARIANT_ENCODED) {
        if (encode(part, len, a, sizeof a, escaped_by_encoder, &a_len) < 0)
            return -1;
        result_len = a_len;
    } else {
        if (decode(part, len, a, sizeof a, true, &a_len) < 0)
            return -1;
        if (has_control(string_view(a, a_len)))
            return -1;  // also a decoded NUL, which would cut the text short
        result_len = a_len;
        if (kind != URL_VARIANT_DECODED) {
            TextConverter convert = kind <= URL_VARIANT_GBK_UTF8       ? gbk_to_utf8
                                : kind <= URL_VARIANT_UTF8_GBK     ? utf8_to_gbk
                                                                   : big5_to_utf8;
            b_len = sizeof b;
            if (convert(a, a_len, b, &b_len) != 0)
                return -1;
            bool escaped = kind == URL_VARIANT_GBK_UTF8_ENCODED || kind == URL_VARIANT_UTF8_GBK_ENCODED ||
                           kind == URL_VARIANT_BIG5_UTF8_ENCODED;
            if (escaped) {
                if (encode(b, b_len, a, sizeof a, escaped_by_encoder, &a_len) < 0)
                    return -1;
                result_len = a_len;
            } else {
                result = b;
                result_len = b_len;
            }
        }
    }
    if (result_len == 0 || result_len >= out_len || has_control(string_view(result, result_len)))
        return -1;
    memcpy(out, result, result_len);
    return 0;
}

int32_t url_next_code_variant(const char* part, size_t length, char* out, size_t out_len, int32_t* kind)
{
    if (kind == nullptr)
        return -1;
    int32_t last = *kind;
    *kind = URL_VARIANT_NONE_LEFT;
    if (part == nullptr || out == nullptr || out_len == 0 || length >= URL_TEXT_SIZE)
        return -1;
    size_t len = strnlen(part, length);
    auto make = [&](int32_t k) { return url_to_code_type(part, len, out, out_len, k) == 0; };
    auto changes = [&](int32_t k) { return make(k) && string_view(out) != string_view(part, len); };

    // The forms to try after each form, in order; the first that gives a text is the next.
    // After the encoded form the decoded text's code page picks the list: a conversion that
    // gives nothing falls back to the next code page (GBK, then Big5, then UTF-8).
    static const int32_t kAfter[][3] = {
        {},                                                       // none: see below
        {},                                                       // decoded: see below
        {},                                                       // encoded: by code page
        {URL_VARIANT_GBK_UTF8},                                   // after GBK to UTF-8, encoded
        {URL_VARIANT_BIG5_UTF8_ENCODED, URL_VARIANT_UTF8_GBK_ENCODED},  // after GBK to UTF-8
        {URL_VARIANT_UTF8_GBK},                                   // after UTF-8 to GBK, encoded
        {},                                                       // after UTF-8 to GBK: the last
        {URL_VARIANT_BIG5_UTF8},                                  // after Big5 to UTF-8, encoded
        {URL_VARIANT_UTF8_GBK_ENCODED},                           // after Big5 to UTF-8
    };
    static const int32_t kByCodePage[][3] = {
        {},                                                                                   // ASCII
        {URL_VARIANT_GBK_UTF8_ENCODED, URL_VARIANT_BIG5_UTF8_ENCODED, URL_VARIANT_UTF8_GBK_ENCODED},  // GBK
        {URL_VARIANT_UTF8_GBK_ENCODED},                                                       // UTF-8
        {URL_VARIANT_BIG5_UTF8_ENCODED, URL_VARIANT_UTF8_GBK_ENCODED},                        // Big5
    };
    static_assert(CHARSET_ASCII == 0 && CHARSET_GBK == 1 && CHARSET_UTF8 == 2 && CHARSET_BIG5 == 3);

    // Decoding first, then encoding, each only when it changes the part.
    if (last == URL_VARIANT_NONE && changes(URL_VARIANT_DECODED)) {
        *kind = URL_VARIANT_DECODED;
        return 0;
    }
    if ((last == URL_VARIANT_NONE || last == URL_VARIANT_DECODED) && changes(URL_VARIANT_ENCODED)) {
        *kind = URL_VARIANT_ENCODED;
        return 0;
    }
    const int32_t* candidates = nullptr;
    if (last >= URL_VARIANT_NONE && last <= URL_VARIANT_ENCODED) {
        char decoded[URL_TEXT_SIZE];
        size_t decoded_len = 0;
        if (decode(part, len, decoded, sizeof decoded, true, &decoded_len) >= 0)
            candidates = kByCodePage[charset_detect(decoded, decoded_len)];
    } else if (last > URL_VARIANT_ENCODED && last < URL_VARIANT_NONE_LEFT) {
        candidates = kAfter[last];
    }
    int32_t next = -1;
    for (int i = 0; candidates != nullptr && i < 3 && candidates[i] != 0 && next < 0; ++i)
        if (make(candidates[i]))
            next = candidates[i];
    if (next < 0) {
        memset(out, 0, out_len);
        return -1;
    }
    *kind = next;
    return 0;
}

// ---- Extensions and file names ----

// With a query the whole decoded path is searched for a known extension ("/get?f=song.mp3"
// is an mp3); without one the decoded file name's own extension counts.
int32_t url_fill_ext(UrlInfo* info)
{
    if (info == nullptr)
        return -1;
    memset(info->extension, 0, sizeof info->extension);
    info->known_extension = 0;
    string_view name;
    if (info->file_name_offset >= 0) {
        size_t path_len = strnlen(info->path, sizeof info->path);
        if (info->file_name_len < 0 || static_cast<size_t>(info->file_name_offset) > path_len ||
            static_cast<size_t>(info->file_name_len) > path_len - static_cast<size_t>(info->file_name_offset))
            return -1;  // not a span of the path
        name = string_view(url_file_name(info), static_cast<size_t>(info->file_name_len));
    }
    char decoded[URL_TEXT_SIZE];
    size_t decoded_len = 0;
    if (info->has_query) {
        if (decode(info->path, strnlen(info->path, sizeof info->path - 1), decoded, sizeof decoded, false, &decoded_len) < 0)
            return -1;
        if (filename_find_known_ext(decoded, info->extension) == 1) {
            info->known_extension = 1;
            return 0;
        }
        copy_text(last_dot_part(name), info->extension, sizeof info->extension);
        return 0;
    }
    if (name.empty())
        return 0;
    if (decode(name.data(), name.size(), decoded, sizeof decoded, false, &decoded_len) < 0)
        return -1;
    string_view ext = last_dot_part(string_view(decoded, strlen(decoded)));
    copy_text(ext, info->extension, sizeof info->extension);
    info->known_extension = is_known_extension(ext) ? 1 : 0;
    return 0;
}

int32_t filename_find_known_ext(char* name, char* out)
{
    if (name == nullptr)
        return 0;
    string_to_lower(name);
    for (const char* ext : kKnownExtensions) {
        if (strstr(name, ext) != nullptr) {
            if (out != nullptr)
                memcpy(out, ext, strlen(ext) + 1);
            return 1;
        }
    }
    return 0;
}

int32_t filename_from_url_path(char* name, const char* extension)
{
    if (name == nullptr)
        return 0;
    size_t len = strnlen(name, kMaxFileName);
    if (len == 0)
        return 0;
    char decoded[URL_FILE_NAME_SIZE];
    size_t decoded_len = 0;
    if (decode(name, len, decoded, sizeof decoded, false, &decoded_len) < 0)
        return 0;
    string_view text(decoded, strlen(decoded));
    // From the last '/' on (a query value may hold a whole URL), unless that leaves too little.
    size_t slash = text.rfind('/');
    if (slash != npos && text.size() - slash >= 3)
        text = text.substr(slash);
    text = text.substr(0, text.find(';'));
    memset(name, 0, URL_FILE_NAME_SIZE);
    if (text.empty())
        return 0;
    memcpy(name, text.data(), text.size());

    string_view ext = extension != nullptr ? string_view(extension) : string_view{};
    if (ext.empty())
        return 1;
    size_t dot = text.rfind('.');
    bool has_ext = dot != npos && dot != 0 && text.size() - dot >= 3;
    if (!has_ext || !equals_ignoring_case(text.substr(dot), ext))
        append_extension(name, URL_FILE_NAME_SIZE, ext);
    return 1;
}

size_t filename_shorten(char* name, size_t length, size_t max)
{
    if (name == nullptr || length <= max)
        return length;
    size_t extension = 0;
    for (size_t i = length; i > 0; --i) {
        if (name[i - 1] == '.') {
            size_t n = length - (i - 1);
            if (i - 1 > 0 && n < URL_EXT_SIZE && n < max)
                extension = n;
            break;
        }
    }
    size_t stem = text_whole_prefix(name, length - extension, max - extension);
    for (size_t i = stem >= 2 ? stem - 2 : 0; i < stem; ++i) {
        if (name[i] == '%') {
            stem = i;
            break;
        }
    }
    memmove(name + stem, name + length - extension, extension);
    name[stem + extension] = '\0';
    return stem + extension;
}

// Forbidden characters and control bytes become '_'. In a GBK or Big5 text the trail byte of a double-byte
// character may be '\' or '|' and is left alone, as the file layer's name check does; UTF-8
// text has no such bytes inside its characters.
static void replace_forbidden(char* text)
{
    size_t len = strlen(text);
    bool double_byte = charset_detect(text, len) != CHARSET_UTF8;
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (double_byte && c >= 0x81 && c <= 0xFE && i + 1 < len) {
            ++i;
            continue;
        }
        if (c != 0 && (c < 0x20 || c == 0x7F || strchr("<>/\\|:\"*?", c) != nullptr))
            text[i] = '_';
    }
}

void filename_sanitize(char* name, size_t name_size, char* extension)
{
    if (name == nullptr || name_size == 0)
        return;
    name[name_size - 1] = '\0';
    replace_forbidden(name);
    string_view ext;
    if (extension != nullptr) {
        replace_forbidden(extension);
        ext = extension;
    }
    if (ext.size() >= 2) {
        string_view text(name);
        size_t dot = text.rfind('.');
        if (dot == npos || !equals_ignoring_case(text.substr(dot), ext))
            append_extension(name, name_size, ext);
    }
    // Once more over the whole: the extension's first byte may have become the trail byte of a
    // double-byte character that ended the name, which moves the character boundaries after it.
    replace_forbidden(name);
    // No name at all, or one that names a folder ("." or ".."), gives a plain one.
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        string_format(name, name_size, "%s", "UNKNOWN_FILE_NAME");
}

// ---- Content-id links and the gateway page ----

int32_t url_parse_cid_link(const char* link, uint8_t* first_id, uint8_t* second_id, uint64_t* size, char* name)
{
    if (link == nullptr || first_id == nullptr || second_id == nullptr || size == nullptr || name == nullptr)
        return -1;
    string_view rest(link);
    if (rest.substr(0, 7) != "http://")
        return -1;
    rest.remove_prefix(7);
    // The next '/'-ended field, shorter than limit; false when there is none.
    auto field = [&rest](size_t limit, string_view* out) {
        size_t slash = rest.find('/');
        if (slash == npos || slash >= limit)
            return false;
        *out = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        return true;
    };
    string_view host, segment, id_text[2], size_text;
    if (!field(URL_HOST_SIZE, &host) || !field(64, &segment) || !field(41, &id_text[0]) || !field(41, &id_text[1]) ||
        !field(41, &size_text))
        return -1;
    uint8_t ids[2][ID20_SIZE];
    for (int i = 0; i < 2; ++i) {
        if (id_text[i].size() != 40)
            return -1;
        int32_t rc = id20_from_hex(id_text[i].data(), ids[i]);
        if (rc != 0)
            return rc;
    }
    uint64_t value = 0;
    for (char c : size_text) {
        if (!is_hex(c))
            break;
        if (value > (UINT64_MAX >> 4))
            return -1;  // more than 64 bits
        value = value * 16 + static_cast<uint64_t>(hex_digit_value(c));
    }
    if (value > UINT64_MAX - *size)
        return -1;
    string_view file = string_view(link).substr(string_view(link).rfind('/') + 1);
    if (file.empty() || file.size() > kMaxFileName)
        return -1;
    memcpy(first_id, ids[0], ID20_SIZE);
    memcpy(second_id, ids[1], ID20_SIZE);
    *size += value;
    memset(name, 0, URL_FILE_NAME_SIZE);
    memcpy(name, file.data(), file.size());
    return 0;
}

bool http_is_wap_page(const char* bytes, size_t length)
{
    if (bytes == nullptr)
        return false;
    string_view page(bytes, length);
    if (page.find("HTTP/1.1 200 ") == npos)
        return false;
    size_t type = page.find("Content-Type:");
    if (type == npos)
        return false;
    type += strlen("Content-Type:");
    size_t end = page.find("\r\n", type);
    if (end == npos || end - type > kMaxContentType)
        return false;
    return page.substr(type, end - type).find("vnd.wap.") != npos ? 1 : 0;
}
