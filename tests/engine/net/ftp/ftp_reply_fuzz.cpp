// Feeds arbitrary bytes to the reply scanner as the pipe does: pieces of a size the first byte
// picks appended to the 4096-byte reply buffer, every complete reply taken out after each piece
// (alternately awaiting a PASV answer or not). The fill must only shrink by what was taken and
// never pass the buffer; a reply's code is three digits, its text terminated and within bounds;
// the readers of PASV, SIZE and the transfer text run over each text.
#include "engine/net/ftp/ftp_reply.h"
#include "engine/net/ftp/ftp_status.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 97;
    const uint8_t* bytes = data + 1;
    size_t left = size - 1;
    static char buffer[FTP_REPLY_BUFFER_SIZE];
    uint32_t fill = 0;
    bool after_pasv = false;
    while (left > 0) {
        size_t room = FTP_REPLY_BUFFER_SIZE - fill;
        if (room == 0)
            break;  // the pipe fails here: buffer full
        size_t n = piece < left ? piece : left;
        n = n < room ? n : room;
        memcpy(buffer + fill, bytes, n);
        fill += static_cast<uint32_t>(n);
        bytes += n;
        left -= n;
        for (;;) {
            uint32_t before = fill;
            FtpReply reply;
            int32_t rc = ftp_reply_next(buffer, &fill, after_pasv, &reply);
            check(fill <= before);
            if (rc != 0) {
                check(rc == FTP_ERR_REPLY_INCOMPLETE);
                break;
            }
            check(reply.code >= 100 && reply.code <= 999);
            check(reply.text_length < FTP_REPLY_TEXT_SIZE);
            check(strlen(reply.text) <= reply.text_length);
            char host[128];
            uint16_t port = 0;
            if (ftp_parse_pasv(reply.text, reply.text_length, host, sizeof host, &port) == 0)
                check(port != 0 && strlen(host) <= 15);
            uint64_t value = 0;
            (void)ftp_parse_size(reply.text, reply.text_length, &value);
            (void)ftp_parse_transfer_size(reply.text, reply.text_length, &value);
            char cwd[FTP_COMMAND_SIZE];
            if (ftp_cwd_argument(reply.text, reply.text_length, cwd, sizeof cwd) == 0) {
                char line[FTP_COMMAND_SIZE];
                uint32_t length = 0;
                if (ftp_build_command("CWD", cwd, strlen(cwd), line, sizeof line, &length) == 0)
                    check(length == strlen(line) && memchr(line, '\n', length) == line + length - 1);
            }
            after_pasv = !after_pasv;
        }
    }
    return 0;
}
