// Feeds arbitrary bytes to every member answer parser. What a parser accepts must keep its
// promises: texts within their fields, terminated, their lengths true; at most 16 listed servers
// with the slots after them cleared; and a refused answer leaves the record as it was, apart from
// the server's result code.
#include "manager/services/member_message.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check_text(const char* text, uint32_t length, size_t field)
{
    if (length > field || text[length] != '\0')
        abort();
}

// Runs one reply parser over a patterned record and checks what it did.
void parse_reply(int32_t (*parse)(const uint8_t*, size_t, MemberReply*), const uint8_t* data, size_t size)
{
    MemberReply reply;
    memset(&reply, 0x5A, sizeof reply);
    reply.account_name_length = reply.session_key_length = reply.avatar_url_length = reply.nickname_length = 0;
    reply.account_name[0] = reply.session_key[0] = reply.avatar_url[0] = reply.nickname[0] = '\0';
    MemberReply before;
    memcpy(&before, &reply, sizeof reply);
    int32_t status = parse(data, size, &reply);
    if (status == 0) {
        check_text(reply.account_name, reply.account_name_length, MEMBER_NAME_FIELD);
        check_text(reply.session_key, reply.session_key_length, MEMBER_SESSION_KEY_FIELD);
        check_text(reply.avatar_url, reply.avatar_url_length, MEMBER_AVATAR_URL_FIELD);
        check_text(reply.nickname, reply.nickname_length, MEMBER_NAME_FIELD);
        return;
    }
    if (status < 0)
        abort();
    // Only the result fields may have changed.
    reply.login_result = before.login_result;
    reply.user_info_result = before.user_info_result;
    reply.vip_result = before.vip_result;
    if (memcmp(&reply, &before, sizeof reply) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    parse_reply(member_parse_login_resp, data, size);
    parse_reply(member_parse_user_info_resp, data, size);
    parse_reply(member_parse_vip_info_resp, data, size);

    uint8_t kick = 0xEE;
    int32_t status = member_parse_keepalive_resp(data, size, &kick);
    if (status != 0 && kick != 0xEE)
        abort();

    uint32_t points = 0xEEEEEEEE;
    status = member_parse_report_resp(data, size, &points);
    if (status != 0 && points != 0xEEEEEEEE)
        abort();

    MemberServerFamily family;
    memset(&family, 0xEE, sizeof family);
    MemberServerFamily before;
    memcpy(&before, &family, sizeof family);
    uint32_t count = 0xEEEEEEEE;
    status = member_parse_server_list_resp(data, size, &family, &count);
    if (status == 0) {
        if (count > MEMBER_LIST_MAX || memcmp(&family.slots[0], &before.slots[0], sizeof family.slots[0]) != 0)
            abort();
        for (uint32_t i = count + 1; i < MEMBER_SERVER_SLOTS; ++i) {
            if (family.slots[i].address != 0 || family.slots[i].port != 0)
                abort();
        }
    } else if (count != 0xEEEEEEEE || memcmp(&family, &before, sizeof family) != 0) {
        abort();
    }
    return 0;
}
