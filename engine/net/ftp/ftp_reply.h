// The FTP control connection's texts: the reply scanner that takes the next reply that counts
// out of what the server sent, the readers of the numbers some replies carry (PASV port, SIZE,
// the size in a transfer's opening text) and the command lines the pipe sends. Pure functions
// over the caller's buffers; no allocation.
//
// Scanning rules: lines end with "\r\n" (a bare "\n" is taken too). A line that does not begin
// with three digits followed by a blank or a hyphen is not a reply line and is skipped. A reply
// whose first line has a hyphen after its code goes on until a line that begins with the same
// code and a blank; its text is every line's text joined by '\n' (so that FEAT's list, which
// servers give on the lines in between, is read). Replies 451 (a note some servers send in
// between) are skipped; a 220 greeting is dropped with everything before it; a 226 that comes
// while a PASV answer is awaited is skipped when a 227 line follows it (the end of an earlier
// transfer, answered late).
#pragma once

#include <cstddef>
#include <cstdint>

// The control connection's reply buffer.
inline constexpr uint32_t FTP_REPLY_BUFFER_SIZE = 4096;
// The text kept of one reply (terminator included); longer texts are cut.
inline constexpr uint32_t FTP_REPLY_TEXT_SIZE = 1024;
// Room for one command line: verb, blank, an argument of up to 511 bytes, CRLF, terminator.
inline constexpr uint32_t FTP_COMMAND_SIZE = 528;

struct FtpReply {
    uint32_t code;                    // 100..599
    char text[FTP_REPLY_TEXT_SIZE];   // after the code and its blank or hyphen, terminated
    uint32_t text_length;
};

// Takes the next reply that counts out of buffer[0, *fill): the lines skipped on the way and the
// reply taken are removed (the rest moves to the start). 0 with *reply set; FTP_ERR_REPLY_INCOMPLETE
// when no complete reply is left (the incomplete rest stays). after_pasv: a PASV answer is awaited.
[[nodiscard]] int32_t ftp_reply_next(char* buffer, uint32_t* fill, bool after_pasv, FtpReply* reply);

// The passive address of a 227 text: six numbers between "(" and ")", separated by commas, the
// first four the host (written into host as dotted text; not used to connect) and the last two
// the port (p1 x 256 + p2). 0; FTP_ERR_BAD_PASV for another form, a number over 255 or port 0;
// FTP_ERR_PASV_HOST_TOO_LONG when the host does not fit host_size.
[[nodiscard]] int32_t ftp_parse_pasv(const char* text, size_t length, char* host, size_t host_size,
                                     uint16_t* port);
// The answer to SIZE: the text, blanks trimmed, as a decimal number. 0; FTP_ERR_BAD_SIZE for an
// empty text, a non-digit or a number beyond 64 bits.
[[nodiscard]] int32_t ftp_parse_size(const char* text, size_t length, uint64_t* size);
// The size in a 150 or 125 text: the digits (1 to 20) after the last "(" up to the next blank,
// with a ")" after them, as in "... (40960 bytes)". 0, or FTP_ERR_SIZE_MISMATCH when the text
// holds none (or one beyond 64 bits).
[[nodiscard]] int32_t ftp_parse_transfer_size(const char* text, size_t length, uint64_t* size);

// The argument of CWD for a folder (a path's folder part, or null / empty for none): "./" for
// none; a trailing "/" removed, and the slash of a top-level folder too ("/pub/" -> "pub",
// "/pub/sub/" -> "/pub/sub"). 0, or FTP_ERR_BUFFER_FULL when it does not fit out_size.
[[nodiscard]] int32_t ftp_cwd_argument(const char* folder, size_t length, char* out, size_t out_size);
// "VERB\r\n" or "VERB argument\r\n" (argument may be null) into out, terminated; *length the
// bytes without the terminator. 0; FTP_ERR_UNSAFE_TEXT for an argument holding a byte below 0x20
// or 0x7F; FTP_ERR_BUFFER_FULL when the line does not fit out_size.
[[nodiscard]] int32_t ftp_build_command(const char* verb, const char* argument, size_t argument_length, char* out,
                                        size_t out_size, uint32_t* length);
// True when the text holds a byte below 0x20 or 0x7F.
bool ftp_has_control(const char* text, size_t length);
