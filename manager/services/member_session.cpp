#include "manager/services/member_session.h"

#include "base/file/file.h"
#include "base/file/path.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/thread/thread.h"
#include "base/thread/ui_thread.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/qvm_api.h"
#include "manager/qvm_cfg.h"
#include "manager/qvm_post.h"
#include "manager/services/member_cipher.h"
#include "manager/services/member_level.h"
#include "manager/services/member_requests.h"

#include <cstring>

namespace {

constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kTempSuffixLength = sizeof kTempSuffix - 1;
// The longest avatar file name: 20 digits, ".jpg" and ".tmp".
constexpr size_t kAvatarNameMax = 20 + 4 + kTempSuffixLength;
constexpr size_t kUtf8NameSize = 1024;  // a converted user name: at most 1023 bytes

// The session's module state (UI thread only).
struct MemberSession {
    MemberUserInfo user;
    uint32_t keepalive_timer;    // the UI thread's timer while the keep-alive runs, else 0
    uint32_t missed_keepalives;  // keep-alives sent since the last answer
    uint32_t state;              // MemberSessionState
    MemberCallback callback;
    uint64_t user_id;            // from the login answer: keep-alive and logout
    char session_key[MEMBER_SESSION_KEY_FIELD];
    uint32_t session_key_length;
    uint8_t send_buffer[MEMBER_SEND_BUFFER_SIZE];  // every request is built here
    MemberCipherKey key;         // the login cipher's public key (settings)
    uint32_t avatar_arrived;     // 1: this login's avatar is in place (its event may still be due)
    int32_t unanswered;          // the transport's code of the login's last request left unanswered
    bool initialised;
};

MemberSession g;
MemberServerSet g_servers;
// Counts logins: an answer made for an earlier one is recognised and dropped. Outlives
// member_uninit, so that no earlier number comes back.
uint32_t g_epoch = 0;

// ---- Small helpers ------------------------------------------------------------------------------

void notify(int32_t kind, int32_t code)
{
    if (g.callback != nullptr)
        g.callback(kind, code);
}

void forget_login()
{
    explicit_bzero(g_servers.login.password_digest, sizeof g_servers.login.password_digest);
    g_servers.login.digest_length = 0;
}

void forget_session_key()
{
    explicit_bzero(g.session_key, sizeof g.session_key);
    g.session_key_length = 0;
    explicit_bzero(g_servers.reply.session_key, sizeof g_servers.reply.session_key);
    g_servers.reply.session_key_length = 0;
}

// Length of a UTF-8 text cut to at most max bytes before a character's continuation byte.
size_t cut_utf8(const char* text, size_t length, size_t max)
{
    if (length <= max)
        return length;
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Length of the longest start of text made of whole, well-formed UTF-8 characters of one to
// three bytes (GBK holds nothing beyond them): a service's text is cut before anything else.
size_t well_formed_utf8(const char* text, size_t length)
{
    size_t i = 0;
    while (i < length) {
        auto c = static_cast<uint8_t>(text[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        if (n == 0 || i + n > length)
            break;
        uint32_t code = n == 1 ? c : c & (n == 2 ? 0x1Fu : 0x0Fu);
        bool whole = true;
        for (size_t k = 1; k < n && whole; ++k) {
            auto next = static_cast<uint8_t>(text[i + k]);
            whole = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        // Overlong forms and surrogates are not characters.
        if (!whole || (n == 2 && code < 0x80) || (n == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))))
            break;
        i += n;
    }
    return i;
}

// GBK text of a service's UTF-8 text into out (size bytes with the terminator), cut before the
// first character that is not well-formed, cannot be converted or does not fit.
void to_gbk(const char* text, uint32_t length, char* out, size_t size)
{
    char whole[MEMBER_NAME_FIELD + 1];
    size_t n = strnlen(text, length < MEMBER_NAME_FIELD ? length : MEMBER_NAME_FIELD);
    n = well_formed_utf8(text, n);
    out[0] = '\0';
    while (n > 0) {
        std::memcpy(whole, text, n);
        whole[n] = '\0';
        size_t out_length = size;
        if (utf8_to_gbk(whole, n, out, &out_length) == 0)
            return;
        // One character shorter.
        --n;
        while (n > 0 && (static_cast<uint8_t>(whole[n]) & 0xC0) == 0x80)
            --n;
    }
    out[0] = '\0';
}

bool usable_host(const char* text)
{
    size_t n = strnlen(text, MEMBER_HOST_FIELD);
    if (n == 0 || n >= MEMBER_HOST_FIELD)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// An absolute http URL of printable ASCII without blanks: what the HTTP service may be handed.
bool plain_http_url(const char* url, uint32_t length)
{
    constexpr char kScheme[] = "http://";
    constexpr uint32_t kSchemeLength = sizeof kScheme - 1;
    if (length <= kSchemeLength || strncasecmp(url, kScheme, kSchemeLength) != 0)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        if (url[i] <= ' ' || url[i] > '~')
            return false;
    }
    return url[kSchemeLength] != '/';
}

// ---- Settings -----------------------------------------------------------------------------------

// One server setting pair: the host and port keys of a family's main or portal server.
struct ServerSetting {
    const char* host_key;
    const char* host_default;
    const char* port_key;
    uint16_t port_default;
    MemberServerFamily MemberServerSet::*family;
    bool portal;
};

const ServerSetting kServerSettings[] = {
    {MEMBER_KEY_MAIN_HOST, MEMBER_DEFAULT_MAIN_HOST, MEMBER_KEY_MAIN_PORT, MEMBER_DEFAULT_MAIN_PORT,
     &MemberServerSet::member, false},
    {MEMBER_KEY_PORTAL_HOST, MEMBER_DEFAULT_PORTAL_HOST, MEMBER_KEY_PORTAL_PORT, MEMBER_DEFAULT_PORTAL_PORT,
     &MemberServerSet::member, true},
    {MEMBER_KEY_VIP_HOST, MEMBER_DEFAULT_VIP_HOST, MEMBER_KEY_VIP_PORT, MEMBER_DEFAULT_VIP_PORT,
     &MemberServerSet::vip, false},
    {MEMBER_KEY_VIP_PORTAL_HOST, MEMBER_DEFAULT_PORTAL_HOST, MEMBER_KEY_VIP_PORTAL_PORT, MEMBER_DEFAULT_PORTAL_PORT,
     &MemberServerSet::vip, true},
};

void load_server(MemberServerSet* set, const ServerSetting& s)
{
    char host[64];
    (void)string_format(host, sizeof host, "%s", s.host_default);
    int32_t rc = qvm_get_config_str(s.host_key, host);
    if (rc != 0 || !usable_host(host)) {
        if (rc != 0)
            KV_TRACE(TRACE_MEMBER, "setting %s not read: %s (%d); %s used", s.host_key, status_name(rc), rc,
                     s.host_default);
        else
            KV_TRACE(TRACE_MEMBER, "setting %s: \"%s\" is not a host name; %s used", s.host_key, host,
                     s.host_default);
        (void)string_format(host, sizeof host, "%s", s.host_default);
    }
    int32_t port = s.port_default;
    rc = qvm_get_config_int(s.port_key, &port);
    if (rc != 0 || port < 1 || port > 65535) {
        if (rc == 0)
            KV_TRACE(TRACE_MEMBER, "setting %s: %d is not a port; %u used", s.port_key, port,
                     static_cast<uint32_t>(s.port_default));
        port = s.port_default;
    }
    MemberServerFamily& family = set->*s.family;
    char* field = s.portal ? family.portal_host : family.main_host;
    int32_t length = string_format(field, MEMBER_HOST_FIELD, "%s", host);
    (s.portal ? family.portal_host_length : family.main_host_length) = static_cast<uint32_t>(length);
    (s.portal ? family.portal_port : family.main_port) = static_cast<uint16_t>(port);
}

// The login cipher's key: the built-in one unless the settings carry another. These settings
// stay out of qvm.cfg until a user puts them there.
void load_cipher_key(MemberCipherKey* key)
{
    member_cipher_key_default(key);
    MemberCipherKey found = *key;
    int32_t rc = qvm_post(true, [&] {
        (void)cfg_find_str(MEMBER_CIPHER_MODULUS_KEY, found.modulus);
        (void)cfg_find_str(MEMBER_CIPHER_EXPONENT_KEY, found.exponent);
        return 0;
    });
    if (rc != 0)
        return;
    *key = found;
    if (member_cipher_key_check(key) != 0)
        KV_TRACE(TRACE_MEMBER, "settings %s and %s are not a usable key: logins will fail", MEMBER_CIPHER_MODULUS_KEY,
                 MEMBER_CIPHER_EXPONENT_KEY);
}

// ---- Where requests go --------------------------------------------------------------------------

// The family's current server: a listed one once the family walks a list, else its main host.
int32_t send_to_server(const MemberServerFamily& family, size_t length, MemberAnswerHandler handler)
{
    if (family.index > 0 || family.slots[0].address != 0)
        return member_post_to_listed(&family.slots[family.index], g_servers.timeout_s, g.send_buffer, length,
                                     handler, g_epoch);
    return member_post(family.main_host, family.main_port, g_servers.timeout_s, g.send_buffer, length, handler,
                       g_epoch);
}

// Where a server-list request goes: the last listed server when a full list left one there,
// else the family's portal.
int32_t send_to_portal(const MemberServerFamily& family, size_t length, MemberAnswerHandler handler)
{
    const MemberServerAddr& last = family.slots[MEMBER_LIST_MAX];
    if (last.address != 0)
        return member_post_to_listed(&last, g_servers.timeout_s, g.send_buffer, length, handler, g_epoch);
    return member_post(family.portal_host, family.portal_port, g_servers.timeout_s, g.send_buffer, length, handler,
                       g_epoch);
}

enum class Target { SERVER, PORTAL };

// Sends what a builder put into the send buffer (its failure is passed on) to the family's
// server or portal. The send buffer is wiped whatever happens.
int32_t send_built(const char* what, int32_t built, size_t length, const MemberServerFamily& family, Target target,
                   MemberAnswerHandler handler)
{
    if (built != 0) {
        explicit_bzero(g.send_buffer, sizeof g.send_buffer);
        KV_TRACE(TRACE_MEMBER, "%s not built: %s (%d)", what, status_name(built), built);
        return built;
    }
    int32_t rc = target == Target::SERVER ? send_to_server(family, length, handler)
                                          : send_to_portal(family, length, handler);
    return rc != 0 ? MEMBER_SEND_FAILED : 0;
}

void reset_when_used()
{
    if (g_servers.state_word != MEMBER_SERVERS_RESET)
        member_reset_servers(&g_servers);
}

// ---- The answer handlers (declared ahead: the steps name them) ---------------------------------

void on_login_answer(const MemberAnswer* answer);
void on_user_info_answer(const MemberAnswer* answer);
void on_vip_info_answer(const MemberAnswer* answer);
void on_server_list_answer(const MemberAnswer* answer);
void on_vip_server_list_answer(const MemberAnswer* answer);
void on_keepalive_answer(const MemberAnswer* answer);
void on_report_answer(const MemberAnswer* answer);
void on_logout_answer(const MemberAnswer* answer);
void on_avatar_answer(const MemberAnswer* answer);

// ---- Sending steps --------------------------------------------------------------------------------

// How a sending step goes: which family and where in it, whether the family must still have a
// server left (index below count), the state word it sets, and whether a failed send resets the
// server state.
struct SendStep {
    const char* what;                             // traces
    MemberServerFamily MemberServerSet::*family;
    Target target;
    bool needs_server;                            // MEMBER_NO_SERVER when the family has tried every one
    uint32_t state_word;                          // set before building; kKeepWord leaves it
    bool resets;                                  // a failure resets the server state
};
constexpr uint32_t kKeepWord = UINT32_MAX;

// Runs a sending step around its builder, which writes into the send buffer and gives the
// packet's length.
template <typename Build>
int32_t send_step(const SendStep& step, MemberAnswerHandler handler, Build build)
{
    const MemberServerFamily& family = g_servers.*step.family;
    if (step.needs_server && family.index >= family.count)
        return MEMBER_NO_SERVER;
    if (step.state_word != kKeepWord)
        g_servers.state_word = step.state_word;
    size_t length = 0;
    int32_t built = build(&length);
    int32_t rc = send_built(step.what, built, length, family, step.target, handler);
    if (rc != 0 && step.resets)
        reset_when_used();
    return rc;
}

int32_t member_send_login()
{
    static constexpr SendStep kStep{"login", &MemberServerSet::member, Target::SERVER, true,
                                    MEMBER_SERVERS_LOGIN_SENT, true};
    return send_step(kStep, on_login_answer, [](size_t* length) {
        return member_build_login(&g_servers.login, &g.key, g.send_buffer, sizeof g.send_buffer, length);
    });
}

int32_t member_send_user_info_req()
{
    static constexpr SendStep kStep{"user information request", &MemberServerSet::member, Target::SERVER, true,
                                    kKeepWord, true};
    return send_step(kStep, on_user_info_answer, [](size_t* length) {
        const MemberReply& reply = g_servers.reply;
        return member_build_user_info_req(reply.user_id, reply.session_key, reply.session_key_length, g.send_buffer,
                                          sizeof g.send_buffer, length);
    });
}

int32_t member_send_vip_info_req()
{
    static constexpr SendStep kStep{"VIP information request", &MemberServerSet::vip, Target::SERVER, true,
                                    kKeepWord, true};
    return send_step(kStep, on_vip_info_answer, [](size_t* length) {
        return member_build_vip_info_req(g_servers.reply.user_id, g.send_buffer, sizeof g.send_buffer, length);
    });
}

// Always sent: only a family without a list asks for one.
int32_t member_query_servers()
{
    static constexpr SendStep kStep{"member server list request", &MemberServerSet::member, Target::PORTAL, false,
                                    kKeepWord, true};
    return send_step(kStep, on_server_list_answer, [](size_t* length) {
        return member_build_server_list_req(&g_servers.member, g.send_buffer, sizeof g.send_buffer, length);
    });
}

int32_t member_query_vip_servers()
{
    static constexpr SendStep kStep{"VIP server list request", &MemberServerSet::vip, Target::PORTAL, true,
                                    kKeepWord, true};
    return send_step(kStep, on_vip_server_list_answer, [](size_t* length) {
        return member_build_vip_server_list_req(&g_servers.vip, g.send_buffer, sizeof g.send_buffer, length);
    });
}

int32_t member_send_keepalive()
{
    static constexpr SendStep kStep{"keep-alive", &MemberServerSet::member, Target::SERVER, true,
                                    MEMBER_SERVERS_KEEPALIVE_SENT, false};
    return send_step(kStep, on_keepalive_answer, [](size_t* length) {
        return member_build_keepalive(g.user_id, g.session_key, g.session_key_length, g.send_buffer,
                                      sizeof g.send_buffer, length);
    });
}

int32_t member_send_download_report(uint64_t file_size, const char* content_id, const char* text,
                                    uint32_t text_length)
{
    static constexpr SendStep kStep{"download report", &MemberServerSet::member, Target::SERVER, true,
                                    MEMBER_SERVERS_REPORT_SENT, false};
    return send_step(kStep, on_report_answer, [&](size_t* length) {
        return member_build_download_report(g.user.user_id, g.session_key, g.session_key_length, file_size,
                                            content_id, text, text_length, g.send_buffer, sizeof g.send_buffer,
                                            length);
    });
}

// The logout goes to the main host: the server state is reset first.
int32_t member_send_logout()
{
    static constexpr SendStep kStep{"logout", &MemberServerSet::member, Target::SERVER, false, kKeepWord, true};
    reset_when_used();
    return send_step(kStep, on_logout_answer, [](size_t* length) {
        return member_build_logout(g.user_id, g.session_key, g.session_key_length, g.send_buffer,
                                   sizeof g.send_buffer, length);
    });
}

// "<folder><name>" into out (VZ_PATH_SIZE bytes).
void avatar_path(const char* name, char* out)
{
    (void)string_format(out, VZ_PATH_SIZE, "%s%s", g_servers.avatar_folder, name);
}

int32_t member_download_avatar()
{
    const MemberReply& reply = g_servers.reply;
    if (reply.avatar_url_length == 0)
        return INVALID_ARGUMENT;
    if (!plain_http_url(reply.avatar_url, reply.avatar_url_length)) {
        KV_TRACE(TRACE_MEMBER, "avatar address of %u bytes refused: not a plain http URL", reply.avatar_url_length);
        return INVALID_ARGUMENT;
    }
    char name[MEMBER_AVATAR_NAME_FIELD];
    uint32_t length = member_avatar_file_name(reply.user_id, name);
    length += static_cast<uint32_t>(string_format(name + length, sizeof name - length, "%s", kTempSuffix));
    int32_t rc = member_get_to_file(reply.avatar_url, reply.avatar_url_length, g_servers.avatar_folder,
                                    g_servers.avatar_folder_length, name, length, on_avatar_answer, g_epoch);
    return rc != 0 ? MEMBER_SEND_FAILED : 0;
}

// ---- The login chain ------------------------------------------------------------------------------

// What a family does when its server fails: the family's request to its current server and the
// server-list request to its portal.
struct FamilyOps {
    const char* name;                             // traces
    MemberServerFamily MemberServerSet::*family;  // its part of the server set
    int32_t (*resend)();                          // login (member family) or VIP information (VIP family)
    int32_t (*query)();                           // server list of the family's portal
};

const FamilyOps kMemberFamily = {
    "member",
    &MemberServerSet::member,
    member_send_login,     // resend: the chain starts again with the login
    member_query_servers,  // query: command 23 for the member family
};
const FamilyOps kVipFamily = {
    "VIP",
    &MemberServerSet::vip,
    member_send_vip_info_req,  // resend: the VIP information again
    member_query_vip_servers,  // query: command 23 for the VIP family
};

void fill_user_info()
{
    const MemberReply& r = g_servers.reply;
    MemberUserInfo& u = g.user;
    u = MemberUserInfo{};
    u.vip_flag = r.vip_flag;
    u.user_id = r.user_id;
    if (r.name_kind == 1)
        to_gbk(r.account_name, r.account_name_length, u.account, sizeof u.account);
    else
        (void)string_format(u.account, sizeof u.account, "%llu", static_cast<unsigned long long>(r.account_number));
    to_gbk(r.nickname, r.nickname_length, u.nickname, sizeof u.nickname);
    (void)member_level_title(r.level, u.title);
    u.level = r.level;
    u.vip_type = r.vip_type;
    u.points = r.points;
    u.next_level_points = member_level_threshold(r.level + 1u);
    u.rank = r.rank;
    u.days_to_next_level = member_days_to_next_level(r.points, r.vip_type);
    if (g.avatar_arrived != 0)
        avatar_path(g_servers.avatar_file, u.avatar_path);
}

void member_start_keepalive();
void on_keepalive_tick(void*);

// The chain's end: exactly one callback, and only while logging in.
void member_on_login_done(int32_t code)
{
    if (g.state != MEMBER_STATE_LOGGING_IN)
        return;
    g.missed_keepalives = 0;
    if (code != 0) {
        KV_TRACE(TRACE_MEMBER, "login failed: %s (%d)", status_name(code), code);
        g.state = MEMBER_STATE_ENDED;
        forget_login();
        forget_session_key();
        notify(MEMBER_EVENT_LOGIN_FAILED, code);
        return;
    }
    fill_user_info();
    g.user_id = g_servers.reply.user_id;
    std::memcpy(g.session_key, g_servers.reply.session_key, g_servers.reply.session_key_length);
    g.session_key_length = g_servers.reply.session_key_length;
    explicit_bzero(g_servers.reply.session_key, sizeof g_servers.reply.session_key);
    forget_login();
    g.state = MEMBER_STATE_LOGGED_IN;
    member_start_keepalive();
    uint32_t epoch = g_epoch;
    notify(MEMBER_EVENT_LOGIN_OK, 0);
    // An avatar that came before the chain ended is announced after the login (the callback may
    // have logged out, or in again, meanwhile).
    if (g.avatar_arrived != 0 && g.state == MEMBER_STATE_LOGGED_IN && g_epoch == epoch)
        notify(MEMBER_EVENT_AVATAR, 0);
}

void member_complete_login(int32_t code)
{
    if (code != 0)
        reset_when_used();
    else
        g_servers.state_word = MEMBER_SERVERS_ANSWERED;
    member_on_login_done(code);
}

// The family's server failed: its portal's list the first time, else its next listed server.
void try_next_server(const FamilyOps& ops)
{
    MemberServerFamily& family = g_servers.*ops.family;
    if (family.count == 1 && family.index == 0) {
        KV_TRACE(TRACE_MEMBER, "%s server failed: asking the portal for others", ops.name);
        if (ops.query() != 0)
            member_complete_login(MEMBER_SEND_FAILED);
        return;
    }
    ++family.index;
    if (family.index < family.count) {
        KV_TRACE(TRACE_MEMBER, "%s server failed: trying listed server %u of %u", ops.name, family.index,
                 family.count - 1);
        if (ops.resend() != 0)
            member_complete_login(MEMBER_SEND_FAILED);
        return;
    }
    KV_TRACE(TRACE_MEMBER, "%s server failed: every listed server was tried", ops.name);
    member_complete_login(MEMBER_NO_SERVER);
}

// Whether an answer belongs to the login chain that runs now.
bool chain_answer(const MemberAnswer* answer, const char* what)
{
    if (answer->epoch == g_epoch && g.state == MEMBER_STATE_LOGGING_IN)
        return true;
    KV_TRACE(TRACE_MEMBER, "%s answer dropped: no login of its own runs", what);
    return false;
}

// Whether a request of the chain went unanswered; the last request's code is kept for the
// failure's cause (member_login_unanswered), an answer clears it.
bool left_unanswered(const MemberAnswer* answer)
{
    g.unanswered = answer->result;
    return answer->result != 0;
}

bool try_elsewhere(int32_t status)
{
    return status == MEMBER_RESULT_SERVER_BUSY || status == MEMBER_RESULT_SERVER_BUSY_ALT;
}

// Steps 1 and 2 of the chain, answers of the member family: parsed into the reply, 0 goes on
// with the next step, "this server cannot serve" or no answer moves the family to its next
// server (which starts with a new login), anything else ends the login.
void member_family_answer(const MemberAnswer* answer, const char* what,
                          int32_t (*parse)(const uint8_t*, size_t, MemberReply*), void (*next_step)())
{
    if (!chain_answer(answer, what))
        return;
    if (left_unanswered(answer)) {
        try_next_server(kMemberFamily);
        return;
    }
    int32_t status = parse(answer->data, answer->length, &g_servers.reply);
    if (status == 0)
        next_step();
    else if (try_elsewhere(status))
        try_next_server(kMemberFamily);
    else
        member_complete_login(status);
}

void after_login()
{
    if (member_send_user_info_req() != 0)
        member_complete_login(MEMBER_SEND_FAILED);
}

void after_user_info()
{
    if (member_send_vip_info_req() != 0) {
        member_complete_login(MEMBER_SEND_FAILED);
        return;
    }
    int32_t rc = member_download_avatar();
    if (rc != 0)
        KV_TRACE(TRACE_MEMBER, "avatar not fetched: %s (%d)", status_name(rc), rc);
}

void on_login_answer(const MemberAnswer* answer)
{
    member_family_answer(answer, "login", member_parse_login_resp, after_login);
}

void on_user_info_answer(const MemberAnswer* answer)
{
    member_family_answer(answer, "user information", member_parse_user_info_resp, after_user_info);
}

void on_vip_info_answer(const MemberAnswer* answer)
{
    if (!chain_answer(answer, "VIP information"))
        return;
    if (left_unanswered(answer)) {
        try_next_server(kVipFamily);
        return;
    }
    int32_t status = member_parse_vip_info_resp(answer->data, answer->length, &g_servers.reply);
    member_complete_login(status);
}

void on_list_answer(const FamilyOps& ops, const MemberAnswer* answer)
{
    if (!chain_answer(answer, "server list"))
        return;
    if (left_unanswered(answer)) {
        member_complete_login(MEMBER_NO_SERVER);
        return;
    }
    MemberServerFamily& family = g_servers.*ops.family;
    uint32_t count = 0;
    int32_t status = member_parse_server_list_resp(answer->data, answer->length, &family, &count);
    if (status != 0) {
        member_complete_login(status);
        return;
    }
    if (count == 0) {
        KV_TRACE(TRACE_MEMBER, "%s portal listed no server", ops.name);
        member_complete_login(MEMBER_NO_SERVER);
        return;
    }
    family.count = count + 1;
    family.index = 1;
    KV_TRACE(TRACE_MEMBER, "%s portal listed %u servers: trying the first", ops.name, count);
    if (ops.resend() != 0)
        member_complete_login(MEMBER_SEND_FAILED);
}

void on_server_list_answer(const MemberAnswer* answer)
{
    on_list_answer(kMemberFamily, answer);
}

void on_vip_server_list_answer(const MemberAnswer* answer)
{
    on_list_answer(kVipFamily, answer);
}

// ---- The session ------------------------------------------------------------------------------------

void stop_keepalive()
{
    if (g.keepalive_timer != 0)
        (void)ui_thread_stop_timer(g.keepalive_timer);  // started here, so it runs
    g.keepalive_timer = 0;
}

void count_keepalive()
{
    int32_t rc = member_send_keepalive();
    if (rc != 0)
        KV_TRACE(TRACE_MEMBER, "keep-alive not sent: %s (%d)", status_name(rc), rc);
    ++g.missed_keepalives;
}

void member_start_keepalive()
{
    stop_keepalive();
    int32_t rc = ui_thread_start_timer(MEMBER_KEEPALIVE_MS, on_keepalive_tick, nullptr, &g.keepalive_timer);
    if (rc != 0)
        KV_TRACE(TRACE_MEMBER, "keep-alive timer not started: %s (%d); the session will not notice a lost server",
                 status_name(rc), rc);
    count_keepalive();
}

void member_end_session(int32_t code)
{
    uint32_t previous = g.state;
    g.state = MEMBER_STATE_ENDED;
    g.missed_keepalives = 0;
    stop_keepalive();
    forget_session_key();
    KV_TRACE(TRACE_MEMBER, "session ended: %s (%d)", status_name(code), code);
    if (previous == MEMBER_STATE_LOGGING_IN)
        notify(MEMBER_EVENT_LOGIN_FAILED, code);
    else if (previous == MEMBER_STATE_LOGGED_IN && code == MEMBER_LOGGED_IN_ELSEWHERE)
        notify(MEMBER_EVENT_KICKED, code);
    else if (previous == MEMBER_STATE_LOGGED_IN && code == MEMBER_TIMED_OUT)
        notify(MEMBER_EVENT_LOST, code);
}

// A tick of the keep-alive timer (UI thread).
void on_keepalive_tick(void*)
{
    if (g.missed_keepalives >= MEMBER_KEEPALIVE_MISSES) {
        member_end_session(MEMBER_TIMED_OUT);
        return;
    }
    if (g.state == MEMBER_STATE_LOGGED_IN)
        count_keepalive();
}

// Whether an answer belongs to the session that is logged in now (keep-alive, report).
bool session_answer(const MemberAnswer* answer, const char* what)
{
    if (answer->epoch == g_epoch && g.state == MEMBER_STATE_LOGGED_IN)
        return true;
    KV_TRACE(TRACE_MEMBER, "%s answer dropped: its session is over", what);
    return false;
}

void on_keepalive_answer(const MemberAnswer* answer)
{
    if (!session_answer(answer, "keep-alive"))
        return;
    if (answer->result != 0) {
        g_servers.state_word = MEMBER_SERVERS_ANSWERED;
        return;
    }
    uint8_t kick = MEMBER_KICK_NONE;
    int32_t status = member_parse_keepalive_resp(answer->data, answer->length, &kick);
    if (status == 0 && (kick == MEMBER_KICK_ELSEWHERE || kick == MEMBER_KICK_EXPIRED)) {
        member_reset_servers(&g_servers);
        member_end_session(kick == MEMBER_KICK_ELSEWHERE ? MEMBER_LOGGED_IN_ELSEWHERE : MEMBER_TIMED_OUT);
        return;
    }
    g_servers.state_word = MEMBER_SERVERS_ANSWERED;
    if (status == 0)
        g.missed_keepalives = 0;
    else
        KV_TRACE(TRACE_MEMBER, "keep-alive answer not taken: %s (%d)", status_name(status), status);
}

void on_report_answer(const MemberAnswer* answer)
{
    if (!session_answer(answer, "download report"))
        return;
    g_servers.state_word = MEMBER_SERVERS_ANSWERED;
    if (answer->result != 0)
        return;
    uint32_t points = 0;
    int32_t status = member_parse_report_resp(answer->data, answer->length, &points);
    if (status != 0) {
        KV_TRACE(TRACE_MEMBER, "download report answer not taken: %s (%d)", status_name(status), status);
        return;
    }
    g.user.points = points;
    notify(MEMBER_EVENT_REPORTED, 0);
}

void on_logout_answer(const MemberAnswer* answer)
{
    // Read and ignored; a login that began meanwhile keeps its servers.
    if (answer->epoch == g_epoch)
        reset_when_used();
}

void on_avatar_answer(const MemberAnswer* answer)
{
    // A download of an earlier login: the file may belong to a newer one by now.
    if (answer->epoch != g_epoch)
        return;
    char final_name[MEMBER_AVATAR_NAME_FIELD];
    uint32_t final_length = member_avatar_file_name(g_servers.reply.user_id, final_name);
    char temp_name[MEMBER_AVATAR_NAME_FIELD];
    (void)string_format(temp_name, sizeof temp_name, "%s%s", final_name, kTempSuffix);
    char temp_path[VZ_PATH_SIZE];
    char final_path[VZ_PATH_SIZE];
    avatar_path(temp_name, temp_path);
    avatar_path(final_name, final_path);
    int32_t rc = answer->result != 0 ? answer->result : answer->length == 0 ? BUFFER_OVERFLOW : 0;
    if (rc == 0) {
        // One step: the old picture is replaced whole, never missing.
        rc = vz_rename_over_file(temp_path, final_path);
        if (rc != 0)
            KV_TRACE(TRACE_MEMBER, "avatar %s not put in place: %s (%d)", final_path, status_name(rc), rc);
    }
    if (rc != 0) {
        (void)vz_delete_file(temp_path);
        return;
    }
    std::memcpy(g_servers.avatar_file, final_name, final_length + 1);
    g_servers.avatar_file_length = final_length;
    g_servers.avatar_bytes = answer->length;
    g.avatar_arrived = 1;
    if (g.state == MEMBER_STATE_LOGGED_IN) {
        avatar_path(final_name, g.user.avatar_path);
        notify(MEMBER_EVENT_AVATAR, 0);
    }
}

}  // namespace

// ---- Entry points -------------------------------------------------------------------------------------

int32_t member_load_servers(MemberServerSet* set, const char* folder, uint32_t folder_length, uint32_t timeout_s)
{
    if (set == nullptr || folder == nullptr || folder_length < 2 || folder_length + 1 + kAvatarNameMax >= VZ_PATH_SIZE)
        return INVALID_ARGUMENT;
    *set = MemberServerSet{};
    for (const ServerSetting& s : kServerSettings)
        load_server(set, s);
    set->member.count = set->vip.count = 1;
    set->timeout_s = timeout_s;
    std::memcpy(set->avatar_folder, folder, folder_length);
    uint32_t n = folder_length;
    if (folder[n - 1] != '\\' && folder[n - 1] != '/')
        set->avatar_folder[n++] = '\\';
    set->avatar_folder[n] = '\0';
    set->avatar_folder_length = n;
    int32_t rc = vz_ensure_dir(set->avatar_folder);
    if (rc != 0)
        KV_TRACE(TRACE_MEMBER, "avatar folder %s not made: %s (%d)", set->avatar_folder, status_name(rc), rc);
    return 0;
}

void member_reset_servers(MemberServerSet* set)
{
    set->member.index = set->vip.index = 0;
    set->member.count = set->vip.count = 1;
    set->state_word = MEMBER_SERVERS_RESET;
}

uint32_t member_avatar_file_name(uint64_t user_id, char* out)
{
    return static_cast<uint32_t>(
        string_format(out, MEMBER_AVATAR_NAME_FIELD, "%llu.jpg", static_cast<unsigned long long>(user_id)));
}

int32_t member_init(MemberCallback callback, const char* avatar_folder, uint32_t folder_length)
{
    if (g.initialised)
        return MEMBER_NOT_ALLOWED;
    if (avatar_folder == nullptr || folder_length < 2 || folder_length + 1 + kAvatarNameMax >= VZ_PATH_SIZE)
        return INVALID_ARGUMENT;
    // Answers and the keep-alive come through the UI thread's port: a session without one would
    // wait for answers that never arrive.
    if (!ui_thread_available()) {
        KV_TRACE(TRACE_MEMBER, "init: no UI-thread port: %s", status_name(UI_THREAD_NONE));
        return MEMBER_INIT_FAILED;
    }
    g = MemberSession{};
    member_requests_bind(vz_get_current_thread_id());
    g.state = MEMBER_STATE_IDLE;
    g.callback = callback;
    load_cipher_key(&g.key);
    int32_t rc = member_load_servers(&g_servers, avatar_folder, folder_length, MEMBER_REQUEST_TIMEOUT_S);
    if (rc != 0) {
        member_requests_bind(0);
        g = MemberSession{};
        return rc;
    }
    g.initialised = true;
    return 0;
}

void member_uninit()
{
    if (!g.initialised)
        return;
    stop_keepalive();
    member_requests_bind(0);
    explicit_bzero(&g, sizeof g);
    explicit_bzero(&g_servers, sizeof g_servers);
    g = MemberSession{};
    g_servers = MemberServerSet{};
}

int32_t member_login(const char* name_gbk, const char* password, bool is_digest)
{
    if (name_gbk == nullptr || password == nullptr)
        return INVALID_ARGUMENT;
    char name[kUtf8NameSize];
    size_t name_length = sizeof name;
    if (gbk_to_utf8(name_gbk, std::strlen(name_gbk), name, &name_length) != 0)
        return INVALID_ARGUMENT;
    char digest[MEMBER_PASSWORD_FIELD + 1];
    size_t digest_length;
    if (!is_digest) {
        member_hash_password(password, std::strlen(password), digest);
        digest_length = MEMBER_DIGEST_HEX;
    } else {
        digest_length = strnlen(password, MEMBER_PASSWORD_FIELD);
        std::memcpy(digest, password, digest_length);
        digest[digest_length] = '\0';
    }
    int32_t rc = member_start_login(name, static_cast<uint32_t>(name_length), digest,
                                    static_cast<uint32_t>(digest_length));
    explicit_bzero(digest, sizeof digest);
    return rc;
}

int32_t member_start_login(const char* name, uint32_t name_length, const char* digest, uint32_t digest_length)
{
    if (!g.initialised)
        return MEMBER_INIT_FAILED;
    if (g.state == MEMBER_STATE_LOGGING_IN || g.state == MEMBER_STATE_LOGGED_IN)
        return MEMBER_NOT_ALLOWED;
    if (name == nullptr || name_length == 0 || digest == nullptr || digest_length == 0)
        return INVALID_ARGUMENT;
    MemberLoginRequest& request = g_servers.login;
    request = MemberLoginRequest{};
    request.name_length = static_cast<uint32_t>(cut_utf8(name, name_length, MEMBER_NAME_FIELD - 1));
    std::memcpy(request.user_name, name, request.name_length);
    request.digest_length = digest_length < MEMBER_PASSWORD_FIELD ? digest_length : MEMBER_PASSWORD_FIELD;
    std::memcpy(request.password_digest, digest, request.digest_length);
    request.login_kind = 0;
    std::memcpy(request.device_text, MEMBER_DEVICE_TEXT, MEMBER_DEVICE_FIELD);
    request.device_text_length = MEMBER_DEVICE_FIELD;
    // A new login: answers of the one before are dropped from now on.
    ++g_epoch;
    g_servers.reply = MemberReply{};
    g_servers.avatar_file[0] = '\0';
    g_servers.avatar_file_length = 0;
    g_servers.avatar_bytes = 0;
    g.avatar_arrived = 0;
    g.unanswered = 0;
    int32_t rc = member_send_login();
    if (rc != 0) {
        forget_login();
        return rc;
    }
    g.state = MEMBER_STATE_LOGGING_IN;
    return 0;
}

int32_t member_logout()
{
    if (!g.initialised)
        return MEMBER_INIT_FAILED;
    if (g.state != MEMBER_STATE_LOGGED_IN)
        return MEMBER_NOT_ALLOWED;
    int32_t rc = member_send_logout();
    if (rc != 0)
        KV_TRACE(TRACE_MEMBER, "logout not sent: %s (%d); logged out here all the same", status_name(rc), rc);
    g.state = MEMBER_STATE_LOGGED_OUT;
    stop_keepalive();
    g.missed_keepalives = 0;
    forget_session_key();
    notify(MEMBER_EVENT_LOGGED_OUT, 0);
    return 0;
}

int32_t member_report_download(uint64_t file_size, const char* content_id, const char* text, uint32_t text_length)
{
    if (!g.initialised)
        return MEMBER_INIT_FAILED;
    if (g.state != MEMBER_STATE_LOGGED_IN)
        return MEMBER_NOT_ALLOWED;
    if (content_id == nullptr || strnlen(content_id, MEMBER_CONTENT_ID_HEX + 1) != MEMBER_CONTENT_ID_HEX ||
        (text == nullptr && text_length != 0))
        return INVALID_ARGUMENT;
    for (size_t i = 0; i < MEMBER_CONTENT_ID_HEX; ++i) {
        char c = content_id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return INVALID_ARGUMENT;
    }
    if (text_length > MEMBER_REPORT_TEXT_MAX)
        text_length = MEMBER_REPORT_TEXT_MAX;
    return member_send_download_report(file_size, content_id, text != nullptr ? text : "", text_length);
}

int32_t member_get_user_info(MemberUserInfo* out)
{
    if (out == nullptr)
        return INVALID_ARGUMENT;
    if (g.state != MEMBER_STATE_LOGGED_IN)
        return MEMBER_NOT_ALLOWED;
    *out = g.user;
    return 0;
}

int32_t member_get_avatar_path(char* out, uint32_t size)
{
    if (out == nullptr)
        return INVALID_ARGUMENT;
    if (g.state != MEMBER_STATE_LOGGED_IN)
        return MEMBER_NOT_ALLOWED;
    size_t length = strnlen(g.user.avatar_path, sizeof g.user.avatar_path);
    if (size <= length)
        return -1;
    std::memcpy(out, g.user.avatar_path, length + 1);
    return 0;
}

bool member_is_logged_in()
{
    return g.state == MEMBER_STATE_LOGGED_IN;
}

bool member_is_logging_in()
{
    return g.state == MEMBER_STATE_LOGGING_IN;
}

const char* member_get_error_text(int32_t code)
{
    switch (code) {
    case MEMBER_RESULT_CREDENTIALS:
    case MEMBER_RESULT_CREDENTIALS_ALT:
        // 账号或密码错误
        return "\xD5\xCB\xBA\xC5\xBB\xF2\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3";
    case MEMBER_RESULT_LOCKED:
        // 账号已锁定
        return "\xD5\xCB\xBA\xC5\xD2\xD1\xCB\xF8\xB6\xA8";
    case MEMBER_TIMED_OUT:
        // 网络连接超时,请重新登录
        return "\xCD\xF8\xC2\xE7\xC1\xAC\xBD\xD3\xB3\xAC\xCA\xB1,\xC7\xEB\xD6\xD8\xD0\xC2\xB5\xC7\xC2\xBC";
    case MEMBER_LOGGED_IN_ELSEWHERE:
        // 账号在另一地点登录,您将被迫下线!
        return "\xD5\xCB\xBA\xC5\xD4\xDA\xC1\xED\xD2\xBB\xB5\xD8\xB5\xE3\xB5\xC7\xC2\xBC,"
               "\xC4\xFA\xBD\xAB\xB1\xBB\xC6\xC8\xCF\xC2\xCF\xDF!";
    case MEMBER_NOT_ALLOWED:
        // 本次操作不允许
        return "\xB1\xBE\xB4\xCE\xB2\xD9\xD7\xF7\xB2\xBB\xD4\xCA\xD0\xED";
    case MEMBER_NOT_LOGGED_IN:
        // 账号未登录
        return "\xD5\xCB\xBA\xC5\xCE\xB4\xB5\xC7\xC2\xBC";
    case MEMBER_INIT_FAILED:
        // 初始化失败
        return "\xB3\xF5\xCA\xBC\xBB\xAF\xCA\xA7\xB0\xDC";
    default:
        // 连接服务器失败
        return "\xC1\xAC\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7\xCA\xA7\xB0\xDC";
    }
}

int32_t member_login_unanswered()
{
    return g.unanswered;
}

uint32_t member_state()
{
    return g.state;
}

uint32_t member_missed_keepalives()
{
    return g.missed_keepalives;
}

const MemberServerSet* member_server_set()
{
    return &g_servers;
}
