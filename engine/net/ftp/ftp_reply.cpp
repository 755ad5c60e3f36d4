/*
 * Turns the bytes received on an FTP control connection into replies, reads numbers out of reply
 * texts, and builds the command lines sent the other way. The scanner cuts the buffer into lines,
 * finds a reply's first line by its code, gathers text up to the closing line, then decides
 * whether the reply counts. Used bytes leave the buffer in one move at the end, so offsets and
 * views taken during a scan stay valid until then. The number readers share one strict decimal
 * reader and set their result only on success. Between calls only the caller's buffer carries
 * state.
 */
#include "engine/net/ftp/ftp_reply.h"

#include "base/text/number.h"
#include "engine/net/ftp/ftp_status.h"

#include <cstring>
#include <string_view>

using std::string_view;

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One line of the buffer: [start, end) without its line end; next is where the following line
// begins.
struct Line {
    size_t start;
    size_t end;
    size_t next;
};

// The line that begins at `at`; false when its line end has not arrived.
bool line_at(string_view buffer, size_t at, Line* line)
{
    size_t lf = buffer.find('\n', at);
    if (lf == string_view::npos)
        return false;
    // The test lf > at keeps an empty line from looking at the byte before it, which belongs to
    // the previous line or lies before the buffer.
    size_t end = lf > at && buffer[lf - 1] == '\r' ? lf - 1 : lf;
    *line = Line{at, end, lf + 1};
    return true;
}

// The reply code of a line that begins with three digits followed by a blank, a hyphen or its
// end; 0 for any other line. *more: a hyphen follows (the reply goes on).
uint32_t code_of(string_view buffer, const Line& l, bool* more)
{
    size_t length = l.end - l.start;
    if (length < 3 || !is_digit(buffer[l.start]) || !is_digit(buffer[l.start + 1]) || !is_digit(buffer[l.start + 2]))
        return 0;
    // A bare "226" counts as if a blank followed. "2261 files" has a digit in this place and is no
    // reply line.
    char after = length > 3 ? buffer[l.start + 3] : ' ';
    if (after != ' ' && after != '-')
        return 0;
    *more = after == '-';
    return static_cast<uint32_t>((buffer[l.start] - '0') * 100 + (buffer[l.start + 1] - '0') * 10 + (buffer[l.start + 2] - '0'));
}

// Appends the line's text (after the code and its separator for reply lines) to the reply.
void append_text(FtpReply* reply, string_view buffer, const Line& l, bool reply_line)
{
    size_t from = l.start + (reply_line ? (l.end - l.start > 3 ? 4 : 3) : 0);
    if (from > l.end)
        from = l.end;
    // One byte is held back for the terminator, so text_length stays at 1023 or less. Once the
    // text is full, room is 0 and later lines add nothing, but the reply is still scanned to its
    // end.
    size_t room = FTP_REPLY_TEXT_SIZE - 1 - reply->text_length;
    if (reply->text_length != 0 && room > 0) {
        reply->text[reply->text_length++] = '\n';
        --room;
    }
    size_t n = l.end - from < room ? l.end - from : room;
    memcpy(reply->text + reply->text_length, buffer.data() + from, n);
    reply->text_length += static_cast<uint32_t>(n);
    reply->text[reply->text_length] = '\0';
}

// The end (next-line offset) of the reply that begins with line `first` of code `code`; false
// while its last line has not arrived. The reply's text is gathered into *reply.
bool reply_end(string_view buffer, const Line& first, uint32_t code, bool more, FtpReply* reply, size_t* end)
{
    // Gathering starts afresh on each call: a reply whose end has not arrived is read again from
    // its first line on the next scan. When this returns false, *reply holds only part of a text.
    reply->code = code;
    reply->text_length = 0;
    reply->text[0] = '\0';
    append_text(reply, buffer, first, true);
    Line l = first;
    while (more) {
        if (!line_at(buffer, l.next, &l))
            return false;
        bool again = false;
        uint32_t c = code_of(buffer, l, &again);
        append_text(reply, buffer, l, c == code);
        // Only a line with the same code and no hyphen ends the reply. Within a 211 reply,
        // "211-More" goes on, and so does "226 x", whose code differs and whose text is therefore
        // kept whole.
        more = c != code || again;
    }
    *end = l.next;
    return true;
}

// A line beginning "227" at or after `at`.
bool pasv_answer_follows(string_view buffer, size_t at)
{
    // Sees only lines that are complete in the buffer. If the 227 is still on its way, the 226
    // before it is not skipped but handed to the caller.
    Line l{};
    while (line_at(buffer, at, &l)) {
        bool more = false;
        if (code_of(buffer, l, &more) == 227)
            return true;
        at = l.next;
    }
    return false;
}

void drop_front(char* buffer, uint32_t* fill, size_t count)
{
    if (count >= *fill) {
        *fill = 0;
        return;
    }
    memmove(buffer, buffer + count, *fill - count);
    *fill -= static_cast<uint32_t>(count);
}

string_view trimmed(const char* text, size_t length)
{
    string_view s(text, length);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Decimal digits to a number; false for an empty text, a non-digit or more than 64 bits.
bool decimal(string_view digits, uint64_t* value)
{
    if (digits.empty())
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since v * 10 + d fits exactly when v is at most (UINT64_MAX -
        // d) / 10. So 18446744073709551615 passes, and the same number ending in 6 fails.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

}  // namespace

int32_t ftp_reply_next(char* buffer, uint32_t* fill, bool after_pasv, FtpReply* reply)
{
    string_view all(buffer, *fill);
    size_t at = 0;
    Line l{};
    int32_t result = FTP_ERR_REPLY_INCOMPLETE;
    while (line_at(all, at, &l)) {
        bool more = false;
        uint32_t code = code_of(all, l, &more);
        if (code < 100) {  // not a reply line (also a code below 100)
            at = l.next;
            continue;
        }
        size_t end = 0;
        // Here at still marks this reply's first line, so the reply stays in the buffer whole
        // while everything skipped before it is removed.
        if (!reply_end(all, l, code, more, reply, &end))
            break;  // the rest of a multi-line reply has not come
        bool skip = code == 451 || code == 220 || (code == 226 && after_pasv && pasv_answer_follows(all, end));
        at = end;
        if (!skip) {
            result = 0;
            break;
        }
    }
    // The move invalidates all and the line offsets, so it comes last; the reply has its own copy
    // of the text. With "220 Hi", CRLF and "331 Pa" in the buffer, 8 bytes go, "331 Pa" stays and
    // the result is FTP_ERR_REPLY_INCOMPLETE.
    drop_front(buffer, fill, at);
    return result;
}

int32_t ftp_parse_pasv(const char* text, size_t length, char* host, size_t host_size, uint16_t* port)
{
    string_view s(text, length);
    size_t open = s.find('(');
    size_t close = open == string_view::npos ? string_view::npos : s.find(')', open);
    if (close == string_view::npos)
        return FTP_ERR_BAD_PASV;
    string_view inner = s.substr(open + 1, close - open - 1);
    uint64_t numbers[6];
    size_t count = 0;
    size_t from = 0;
    for (;;) {
        size_t comma = inner.find(',', from);
        string_view part = inner.substr(from, comma == string_view::npos ? string_view::npos : comma - from);
        part = trimmed(part.data(), part.size());
        // The count test must stay first: it stops a seventh number before decimal would write
        // past the array. An empty part, as in "1,,2", fails in decimal.
        if (count == 6 || part.size() > 3 || !decimal(part, &numbers[count]) || numbers[count] > 255)
            return FTP_ERR_BAD_PASV;
        ++count;
        if (comma == string_view::npos)
            break;
        from = comma + 1;
    }
    if (count != 6)
        return FTP_ERR_BAD_PASV;
    // For example, 195,149 as the last two numbers gives 195 * 256 + 149 = 50069. Both are at most
    // 255, so the result fits 16 bits.
    uint32_t p = static_cast<uint32_t>(numbers[4] * 256 + numbers[5]);
    if (p == 0)
        return FTP_ERR_BAD_PASV;
    // Four numbers of up to three digits, three dots and a terminator come to exactly 16 bytes.
    char dotted[16];
    size_t n = 0;
    for (size_t i = 0; i < 4; ++i) {
        int32_t written = u32_to_str(static_cast<uint32_t>(numbers[i]), dotted + n, sizeof dotted - n);
        n += written > 0 ? static_cast<size_t>(written) : 0;
        if (i < 3)
            dotted[n++] = '.';
    }
    // A null host asks for the port alone. A host that does not fit fails before either output is
    // written.
    if (host != nullptr) {
        if (n + 1 > host_size)
            return FTP_ERR_PASV_HOST_TOO_LONG;
        memcpy(host, dotted, n);
        host[n] = '\0';
    }
    *port = static_cast<uint16_t>(p);
    return 0;
}

int32_t ftp_parse_size(const char* text, size_t length, uint64_t* size)
{
    uint64_t v = 0;
    if (!decimal(trimmed(text, length), &v))
        return FTP_ERR_BAD_SIZE;
    *size = v;
    return 0;
}

int32_t ftp_parse_transfer_size(const char* text, size_t length, uint64_t* size)
{
    string_view s(text, length);
    // Searching from the end passes over parentheses in a file name: "data(1).bin (40960 bytes)"
    // gives 40960.
    size_t open = s.rfind('(');
    if (open == string_view::npos)
        return FTP_ERR_SIZE_MISMATCH;
    size_t blank = s.find(' ', open);
    if (blank == string_view::npos || s.find(')', blank) == string_view::npos)
        return FTP_ERR_SIZE_MISMATCH;
    string_view digits = s.substr(open + 1, blank - open - 1);
    uint64_t v = 0;
    if (digits.size() > 20 || !decimal(digits, &v))
        return FTP_ERR_SIZE_MISMATCH;
    *size = v;
    return 0;
}

int32_t ftp_cwd_argument(const char* folder, size_t length, char* out, size_t out_size)
{
    string_view f = folder != nullptr ? string_view(folder, length) : string_view();
    if (!f.empty() && f.back() == '/')
        f.remove_suffix(1);
    // The trailing slash has to be gone by now; otherwise "/pub/" would show a second slash and
    // keep its leading one.
    if (!f.empty() && f.find('/') == 0 && f.find('/', 1) == string_view::npos)
        f.remove_prefix(1);  // a top-level folder goes without its slash
    // Checked after both cuts, because "/" is emptied by them and must become "./" as well.
    if (f.empty())
        f = "./";
    if (f.size() + 1 > out_size)
        return FTP_ERR_BUFFER_FULL;
    memcpy(out, f.data(), f.size());
    out[f.size()] = '\0';
    return 0;
}

bool ftp_has_control(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and names
        // in UTF-8 would count as control text.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

int32_t ftp_build_command(const char* verb, const char* argument, size_t argument_length, char* out, size_t out_size,
                          uint32_t* length)
{
    size_t verb_length = strlen(verb);
    // A CR or LF inside the argument would end the line early, and the server would read the rest
    // as another command.
    if (argument != nullptr && ftp_has_control(argument, argument_length))
        return FTP_ERR_UNSAFE_TEXT;
    // "REST 100" counts 4 + 1 + 3 + 2 = 10 bytes and needs 11 with the terminator. A non-null
    // argument of length 0 still gets its blank.
    size_t total = verb_length + (argument != nullptr ? 1 + argument_length : 0) + 2;
    if (total + 1 > out_size)
        return FTP_ERR_BUFFER_FULL;
    size_t n = 0;
    memcpy(out, verb, verb_length);
    n += verb_length;
    if (argument != nullptr) {
        out[n++] = ' ';
        memcpy(out + n, argument, argument_length);
        n += argument_length;
    }
    out[n++] = '\r';
    out[n++] = '\n';
    out[n] = '\0';
    *length = static_cast<uint32_t>(n);
    return 0;
}
