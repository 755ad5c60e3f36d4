// URLs: parsing into a UrlInfo record, file names and extensions derived from a URL, percent
// encoding and decoding, the encoding class of a path part and its re-encodings for retries
// against servers that expect another code page, the canonical form, content-id links and the
// operator gateway's own page.
//
// Texts are byte strings (ASCII, GBK, Big5 or UTF-8). Every call works in the caller's buffers
// or in local ones: re-entrant, no allocation.
//
// Nothing that carries a control character (0x00-0x1F or 0x7F) leaves this module as part of a
// URL, raw or once percent-decoded: the path, the user and the password end up in HTTP request
// lines and FTP commands, where such a byte would start a line of the sender's choosing. A '#'
// fragment names a place inside the document and is never sent: the parser cuts it off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Buffer sizes, terminator included.
inline constexpr size_t URL_TEXT_SIZE = 2048 + 1;  // a URL, a path, a work buffer: 2 KiB of text
inline constexpr size_t URL_USER_SIZE = 64;        // user name, password
inline constexpr size_t URL_HOST_SIZE = 128;
inline constexpr size_t URL_EXT_SIZE = 16;         // extension with its dot
inline constexpr size_t URL_FILE_NAME_SIZE = 248;  // file name derived from a URL

// Scheme types (url_default_port gives each one's default port).
enum : int32_t {
    URL_TYPE_HTTP = 0,
    URL_TYPE_FTP = 1,
    URL_TYPE_MMS = 2,
    URL_TYPE_HTTPS = 3,
    URL_TYPE_MMST = 4,
    URL_TYPE_PEER = 5,
    URL_TYPE_RTSP = 6,
    URL_TYPE_RTSPT = 7,
    URL_TYPE_FTPS = 8,
    URL_TYPE_SFTP = 9,
    URL_TYPE_UNKNOWN = 10,
};

// Encoding class of a URL part (url_get_code_type). "Escaped" means the part holds at least
// one %XX escape of a character that is not reserved.
enum : int32_t {
    URL_CODE_ASCII = 0,
    URL_CODE_ESCAPED_ASCII = 1,
    URL_CODE_GBK = 2,
    URL_CODE_ESCAPED_GBK = 3,
    URL_CODE_BIG5 = 4,
    URL_CODE_ESCAPED_BIG5 = 5,
    URL_CODE_UTF8 = 6,
    URL_CODE_ESCAPED_UTF8 = 7,
};

// Forms of a URL part tried against a server (url_to_code_type, url_next_code_variant).
enum : int32_t {
    URL_VARIANT_NONE = 0,             // nothing tried yet
    URL_VARIANT_DECODED = 1,          // escapes of non-reserved characters decoded
    URL_VARIANT_ENCODED = 2,          // unsafe and non-ASCII bytes escaped
    URL_VARIANT_GBK_UTF8_ENCODED = 3, // decoded, GBK to UTF-8, escaped
    URL_VARIANT_GBK_UTF8 = 4,         // decoded, GBK to UTF-8
    URL_VARIANT_UTF8_GBK_ENCODED = 5, // decoded, UTF-8 to GBK, escaped
    URL_VARIANT_UTF8_GBK = 6,         // decoded, UTF-8 to GBK
    URL_VARIANT_BIG5_UTF8_ENCODED = 7,// decoded, Big5 to UTF-8, escaped
    URL_VARIANT_BIG5_UTF8 = 8,        // decoded, Big5 to UTF-8
    URL_VARIANT_NONE_LEFT = 9,        // every form has been tried
};

// A parsed URL. Every text field is terminated. The folder and the file name are spans of
// `path` kept as offsets, so a plain copy of the record is complete: use url_folder and
// url_file_name for pointers into a given record.
struct UrlInfo {
    int32_t type;                   // URL_TYPE_HTTP, URL_TYPE_FTP or URL_TYPE_HTTPS
    char user[URL_USER_SIZE];       // percent-decoded
    char password[URL_USER_SIZE];   // percent-decoded
    char host[URL_HOST_SIZE];       // as written, 3 to 127 bytes
    uint32_t port;                  // as written, or the scheme's default
    char path[URL_TEXT_SIZE];       // from the first '/' after the host, still encoded; "/" when none
    int32_t folder_len;             // path bytes up to and including the last '/' before the
                                    // query; 0 when the path has no folder beyond the leading '/'
    int32_t file_name_offset;       // start of the file name in path; -1 when there is none
    int32_t file_name_len;          // at most 247
    char extension[URL_EXT_SIZE];   // with its dot; ".html" when there is no file name
    int32_t folder_code_type;       // URL_CODE_*
    int32_t file_name_code_type;    // URL_CODE_*
    int32_t path_variant;           // URL_VARIANT_* a server accepted (0 until one did)
    int32_t has_query;              // 1 when a '?' follows the path's first '/'
    int32_t known_extension;        // 1 when extension is one of the known extensions
};
static_assert(std::is_trivially_copyable_v<UrlInfo>, "a UrlInfo is copied by assignment");

// The folder (the start of the path, folder_len bytes) or null.
inline const char* url_folder(const UrlInfo* info)
{
    return info->folder_len > 0 ? info->path : nullptr;
}
// The file name (file_name_len bytes, not terminated in the path) or null.
inline const char* url_file_name(const UrlInfo* info)
{
    return info->file_name_offset >= 0 ? info->path + info->file_name_offset : nullptr;
}

// ---- Parsing ----

// Parses the URL found in the first `length` bytes of text (9 to 511; the text may begin with
// other characters, see url_find_scheme) into info, which is cleared first and stays cleared on
// failure. 0, or -1 for a text that is not a usable http, https or ftp URL.
[[nodiscard]] int32_t url_parse(const char* text, size_t length, UrlInfo* info);
// Replaces the path of a parsed URL (1 to 511 bytes, a fragment cut off) and recomputes the
// folder, file name, code types, query flag and extension; the path variant recorded for the old
// path is cleared. 0, or -1 with the record unchanged.
[[nodiscard]] int32_t url_set_path(UrlInfo* info, const char* path, size_t length);
// True when the text parses and names a user.
bool url_has_user(const char* text);
// Writes the canonical form of a URL into out (out_len at least 512): scheme, host, the port
// when it is not the default, and the path with the escapes of non-reserved characters decoded;
// no user information. 0 when the canonical form equals the text; otherwise the number of
// escapes decoded, or 1 when none was; -1 when the text does not parse.
[[nodiscard]] int32_t url_normalize(const char* text, char* out, size_t out_len);
// A local file name for the URL in the first `length` bytes of text (out: URL_FILE_NAME_SIZE
// bytes): the decoded file name with the URL's extension, made safe for the file system; the
// host followed by ".html" when the URL names no file. 0 or -1.
[[nodiscard]] int32_t url_extract_file_name(const char* text, size_t length, char* out);

// Where the URL inside the first `length` bytes of text begins: the first "http://", else the
// first "ftp://", else the first "https://", that starts before length - 9. Null when there is
// none or length is under 9.
const char* url_find_scheme(const char* text, size_t length);
// URL_TYPE_HTTP, URL_TYPE_FTP or URL_TYPE_HTTPS when the first nine bytes hold that scheme's
// prefix (lower case, tried in that order), else URL_TYPE_UNKNOWN (also for a length of 8 or
// less).
[[nodiscard]] int32_t url_get_type(const char* text, size_t length);
// The default port of a scheme type; 80 for a type outside the table.
uint32_t url_default_port(int32_t type);

// ---- Percent encoding ----
//
// The encoders and decoders clear out_len bytes of out, then write a terminated result. They
// fail with -1, leaving the output cleared, when out_len is shorter than the text or when the
// result and its terminator do not fit; they never write past out_len bytes.

// Copies valid %XX escapes, writes a '%' that starts none as %25, escapes unsafe bytes and bytes
// of 0x80 and above as '%' and two upper-case hex digits. The number of escapes written (kept
// escapes not counted), or -1.
[[nodiscard]] int32_t url_encode(const char* text, char* out, size_t out_len);
// A path as a request line may carry it: blanks, '"', '<', '>', '\\', '^', '`', '{', '|', '}' and
// a '%' that begins no escape become %XX; escapes, control bytes (refused by the request builder)
// and bytes of 0x80 and above stay as they are. The number of escapes written, or -1 (out
// cleared) when the result and its terminator do not fit out_len bytes.
[[nodiscard]] int32_t url_escape_request_path(const char* text, char* out, size_t out_len);
// Decodes every %XX whose two digits are within the text. The number decoded, or -1.
[[nodiscard]] int32_t url_decode(const char* text, char* out, size_t out_len);
// As url_decode, but an escape of a reserved character stays as it is and is not counted.
[[nodiscard]] int32_t url_decode_unreserved(const char* text, char* out, size_t out_len);
// The user-interface side's encoder: as url_encode.
[[nodiscard]] int32_t url_percent_encode(const char* text, char* out, size_t out_len);
// The user-interface side's decoder: decodes the first `count` bytes of text as url_decode;
// -1 when out_len is shorter than count.
[[nodiscard]] int32_t url_percent_decode(const char* text, size_t count, char* out, size_t out_len);
// A value that goes inside a URL or a document (a link handed to a service, a file name): as
// url_encode, and the reserved characters ('$', '&', '+', ',', '/', ':', ';', '=', '?', '@') are
// escaped too, so x/y?z=1 becomes x%2Fy%3Fz%3D1. The number of escapes written (kept escapes not
// counted), or -1.
[[nodiscard]] int32_t url_encode_component(const char* text, char* out, size_t out_len);
// A value a service sent percent-encoded: decodes the first `length` bytes of text (up to a NUL
// before them) as url_decode, except that the escape of a control byte (%00 to %1F, %7F) stays as
// it is and is not counted, so that a decoded value never carries a line break into a header or
// a NUL into the middle of a text. -1 (out cleared) when out_len is shorter than length.
[[nodiscard]] int32_t url_decode_len(const char* text, size_t length, char* out, size_t out_len);
// True for the bytes the encoders always escape below 0x80: the control bytes, space, '"', '#',
// '%', '<', '>', '[', '\', ']', '^', '`', '{', '|', '}', '~' and 0x7F.
bool url_is_unsafe_char(int ch);
// True for '$', '&', '+', ',', '/', ':', ';', '=', '?' and '@'.
bool url_is_reserved_char(int ch);

// ---- Code types and variants ----

// Encoding class (URL_CODE_*) of the first `length` bytes of a part (under 512): the escapes of
// non-reserved characters are decoded and the result's code page detected. -1 for a null part
// or a length of 512 or more.
[[nodiscard]] int32_t url_get_code_type(const char* part, size_t length);
// Writes the part in the form of `kind` (URL_VARIANT_DECODED to URL_VARIANT_BIG5_UTF8) into the
// cleared output. 0, or -1 when a step fails, the result is empty, does not fit out_len with its
// terminator, or would carry a control character.
[[nodiscard]] int32_t url_to_code_type(const char* part, size_t length, char* out, size_t out_len,
                                       int32_t kind);
// From the form last tried (*kind, URL_VARIANT_NONE at first), the next form worth trying:
// 0 with *kind and out set, or -1 with *kind URL_VARIANT_NONE_LEFT and out cleared.
[[nodiscard]] int32_t url_next_code_variant(const char* part, size_t length, char* out,
                                            size_t out_len, int32_t* kind);

// ---- Extensions and file names ----

// Sets info's extension and known-extension flag from its path (see the rules in url.cpp).
// 0, or -1 when the path cannot be decoded.
[[nodiscard]] int32_t url_fill_ext(UrlInfo* info);
// Lower-cases name in place and looks for the known extensions in it, in table order, as
// substrings. 1 with the first one found copied and terminated into out (9 bytes suffice; out
// may be null), else 0.
[[nodiscard]] int32_t filename_find_known_ext(char* name, char* out);
// Turns a file name taken from a URL (in place, a buffer of URL_FILE_NAME_SIZE bytes) into a
// local one: percent-decoded, kept from its last '/' on when that part has three bytes or more,
// cut at the first ';', and given `extension` (may be null) unless it already ends in it
// (ignoring case). 1, or 0 for an empty name.
[[nodiscard]] int32_t filename_from_url_path(char* name, const char* extension);
// Shortens the name of `length` bytes in name (in place, terminated) to at most max bytes: its
// extension (the last '.' part when it is under URL_EXT_SIZE bytes and not the whole name) is
// kept, the rest is cut on a whole character of the name's encoding and never inside a "%XX"
// escape. The new length (length itself when it is at most max).
size_t filename_shorten(char* name, size_t length, size_t max);
// Replaces every forbidden file-name character and control byte of name and extension (both in
// place) by '_', appends the extension (two bytes or more) unless the name already ends in it, and
// makes an empty name, ".", or ".." "UNKNOWN_FILE_NAME". name is a buffer of name_size bytes. 0.
void filename_sanitize(char* name, size_t name_size, char* extension);

// ---- Content-id links and the gateway page ----

// Reads "http://" host '/' segment '/' first id '/' second id '/' size '/' ... '/' name: each id
// 40 hex digits, the size field's leading hex digits added to *size. name is a buffer of
// URL_FILE_NAME_SIZE bytes. 0; -1 for another form; or the id conversion's answer when it is
// not 0 (1 for an all-zero id). Nothing is written on failure.
[[nodiscard]] int32_t url_parse_cid_link(const char* link, uint8_t* first_id, uint8_t* second_id,
                                         uint64_t* size, char* name);
// True when the first `length` bytes hold "HTTP/1.1 200 ", "Content-Type:" and a CRLF after it,
// with a content type of at most 63 bytes that contains "vnd.wap.".
bool http_is_wap_page(const char* bytes, size_t length);
