// The offline service's protocol without a network: the five requests byte for byte (each also
// checked by libxml2's xmllint), the requests that must not be built, and replies read onto their
// records, including every bound a reply can break.
#include "manager/services/offline_protocol.h"
#include "manager/services/offline_status.h"
#include "tests/base/support/pools.h"
#include "tests/manager/services/support/fake_offline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Checks both directions of the protocol by driving the builder and the reader directly with
// tables of cases. Requests start from a zeroed record with a fixed member, pass through a guarded
// buffer, and are compared with text assembled from the same member element. Replies are assembled
// as strings, read into a record owned by a small holder, and viewed as the type its kind names.
// Both helpers carry checks of their own, so a case that only compares a status also tests that
// refused requests leave a zeroed body and refused replies leave no record.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

// Runs the builder on a buffer with eight guard bytes behind the stated capacity and returns the
// text, or an empty string on refusal. The builder sees only the capacity, so a changed '#' means
// it wrote past its limit.
std::string build(const OfflineRequest& request, int32_t* status, size_t capacity = OFFLINE_BODY_SIZE)
{
    std::vector<char> body(capacity + 8, '#');
    size_t length = 99;
    *status = offline_build_request(&request, body.data(), capacity, &length);
    for (size_t i = capacity; i < body.size(); ++i)
        EXPECT_EQ(body[i], '#') << "wrote past the body";
    // A refusal must leave every byte of the capacity zero, not just the first one. Since the
    // buffer starts out filled with '#', a builder that returned early without clearing it would
    // fail here.
    if (*status != 0) {
        for (size_t i = 0; i < capacity; ++i)
            EXPECT_EQ(body[i], '\0') << "a refused request left text in the body";
        return "";
    }
    // The reported length excludes the terminator. The comparison also catches a zero byte inside
    // the text, because strlen would then stop short of the length.
    EXPECT_EQ(length, strlen(body.data()));
    return std::string(body.data(), length);
}

// Returns void because gtest's ASSERT macros need that. A failed assertion leaves only this
// function, so the calling test goes on with the field unchanged.
void set_text(char* field, size_t size, const std::string& text)
{
    // Strictly less, so that the terminator copied below still fits: a field of 41 bytes takes at
    // most 40 characters.
    ASSERT_LT(text.size(), size);
    memcpy(field, text.c_str(), text.size() + 1);
}

// The field must be a real array member, since sizeof on a pointer would give the pointer's size
// and the bound in set_text would mean nothing.
#define SET(field, text) set_text(field, sizeof field, text)

OfflineRequest member_request(uint32_t kind)
{
    // Zeroing matters to the expected texts: name, newno and key come out as empty attributes and
    // net, ip and from as 0, which is what kUser spells out.
    OfflineRequest r{};
    r.kind = kind;
    r.user_id = 18446744073709551615ull;  // the largest id the text must carry whole
    r.vip_level = 3;
    return r;
}

// Must stay in step with member_request: the id and vip_level here are the values set there, and
// the rest are its zeroes.
const std::string kUser =
    R"(<user id="18446744073709551615" name="" newno="" vip_level="3" net="0" ip="0" key="" from="0"/>)";

// Wraps the expected inner elements in the envelope the requests share. The user element always
// comes first inside Command, so a case spells out only what follows it.
std::string root(const char* command, const std::string& inner)
{
    return std::string(R"(<OstremProtocol Version="1.0"><Command id=")") + command + R"(">)" + kUser + inner +
           "</Command></OstremProtocol>";
}

TEST(OfflineRequests, TextsAsTheServiceReadsThem)
{
    struct {
        const char* what;
        std::function<void(OfflineRequest*)> fill;
        std::string text;
    } cases[] = {
        {"list",
         [](OfflineRequest* r) {
             r->kind = OFFLINE_REQ_LIST;
             r->list_offset = 20;
             r->list_num = OFFLINE_LIST_PAGE;
         },
         root("alltasklist_req", R"(<info offset="20" num="10" type="0"/>)")},
        {"check",
         [](OfflineRequest* r) {
             r->kind = OFFLINE_REQ_CHECK;
             // The URL is already percent-encoded and must reach the attribute unchanged. With no
             // content id set, the cid attribute is still written, as an empty one.
             SET(r->check_url, "http%3A%2F%2Fexample.org%2Fa%20b.iso");
         },
         root("check_req", R"(<reslist><res url="http%3A%2F%2Fexample.org%2Fa%20b.iso" cid=""/></reslist>)")},
        {"check with a content id",
         [](OfflineRequest* r) {
             r->kind = OFFLINE_REQ_CHECK;
             SET(r->check_url, "ftp%3A%2F%2Fh%2Fx");
             SET(r->check_cid, "0123456789ABCDEF0123");
         },
         root("check_req", R"(<reslist><res url="ftp%3A%2F%2Fh%2Fx" cid="0123456789ABCDEF0123"/></reslist>)")},
        {"commit",
         [](OfflineRequest* r) {
             r->kind = OFFLINE_REQ_COMMIT;
             r->gold_beans = 2;
             r->silver_beans = 5;
             SET(r->commit_url, "http%3A%2F%2Fexample.org%2Fbig.iso");
             SET(r->commit_name, "%E5%A4%A7big.iso");
             SET(r->cid, "0123456789abcdef0123456789abcdef01234567");
             SET(r->gcid, "FEDCBA9876543210FEDCBA9876543210FEDCBA98");
             // This is 2 to the 32nd, the first size that needs more than 32 bits. Cut to 32 bits
             // it would be written as 0.
             r->file_size = 4294967296ull;
             r->file_type = 1;
         },
         root("commit_req", R"(<goldbean use_num="2"/><silverbean use_num="5"/><taskinfolist>)"
                            R"(<taskinfo url="http%3A%2F%2Fexample.org%2Fbig.iso" taskname="%E5%A4%A7big.iso" )"
                            R"(cid="0123456789abcdef0123456789abcdef01234567" )"
                            R"(gcid="FEDCBA9876543210FEDCBA9876543210FEDCBA98" filesize="4294967296" )"
                            R"(filetype="1"/></taskinfolist>)")},
        {"query",
         [](OfflineRequest* r) {
             r->kind = OFFLINE_REQ_QUERY;
             // Above the signed 32-bit maximum of 2147483647, so formatting the id as signed would
             // give -294967296 in place of 4000000000.
             r->task_id = 4000000000u;
         },
         root("taskquery_req", R"(<tasklist><task id="4000000000"/></tasklist>)")},
        {"delete",
         [](OfflineRequest* r) {
             r->kind = OFFLINE_REQ_DELETE;
             r->delete_flag = OFFLINE_DELETE_FLAG;
             r->task_id = 77;
         },
         root("del_req", R"(<info flag="2"/><tasklist><task id="77"/></tasklist>)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Kind 0 is a placeholder; each fill sets the kind that selects the request to build.
        OfflineRequest r = member_request(0);
        c.fill(&r);
        int32_t status = 0;
        std::string text = build(r, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(text, c.text);
        // An empty complaint means that xmllint accepted the text. The comparison above cannot
        // show this, as an expected text could itself be malformed.
        EXPECT_EQ(xmllint_complaint(text), "");
    }
}

// The longest commit the client can make (URL and name at the limits of their fields, every
// number at its largest) fits the body whole.
TEST(OfflineRequests, LongestCommitFits)
{
    OfflineRequest r = member_request(OFFLINE_REQ_COMMIT);
    // UINT32_MAX takes ten digits and UINT64_MAX twenty, so the numbers are at their widest in the
    // text, not merely large in value.
    r.gold_beans = r.silver_beans = r.file_type = UINT32_MAX;
    r.vip_level = r.net = r.ip = r.from = UINT32_MAX;
    r.file_size = UINT64_MAX;
    // One less than the field size is the longest text that still has its terminator. A field
    // without one is refused, as the next test shows.
    SET(r.commit_url, std::string(OFFLINE_URL_SIZE - 1, 'u'));
    SET(r.commit_name, std::string(OFFLINE_NAME_SIZE - 1, 'n'));
    SET(r.cid, std::string(40, 'c'));
    SET(r.gcid, std::string(40, 'g'));
    SET(r.key, std::string(OFFLINE_KEY_SIZE - 1, 'k'));
    int32_t status = 0;
    std::string text = build(r, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(xmllint_complaint(text), "");
    EXPECT_NE(text.find("</OstremProtocol>"), std::string::npos);
    // The text may take at most OFFLINE_BODY_SIZE - 2 bytes: one is needed for the terminator and
    // one must stay spare, the margin that the next test pins down with whole + 1 and whole + 2.
    EXPECT_LT(text.size(), OFFLINE_BODY_SIZE - 1);
}

// A request is refused, never cut or bent: values that would change the document, texts that are
// not terminated in their fields, bodies too small, kinds that do not exist.
TEST(OfflineRequests, RefusedRatherThanCut)
{
    struct {
        const char* what;
        std::function<void(OfflineRequest*)> fill;
        size_t capacity;
    } cases[] = {
        {"a quotation mark in a content id", [](OfflineRequest* r) { SET(r->cid, "ab\"/><x a=\""); },
         OFFLINE_BODY_SIZE},
        {"an ampersand in a content id", [](OfflineRequest* r) { SET(r->gcid, "a&b"); }, OFFLINE_BODY_SIZE},
        {"a less-than sign in the key", [](OfflineRequest* r) { SET(r->key, "<"); }, OFFLINE_BODY_SIZE},
        {"a line break in the URL", [](OfflineRequest* r) { SET(r->commit_url, "a\nb"); }, OFFLINE_BODY_SIZE},
        {"a byte above 0x7E in the name", [](OfflineRequest* r) { SET(r->commit_name, "\xE5\xA4\xA7"); },
         OFFLINE_BODY_SIZE},
        {"a content id that fills its field", [](OfflineRequest* r) { memset(r->cid, 'c', sizeof r->cid); },
         OFFLINE_BODY_SIZE},
        {"a body one byte too small", [](OfflineRequest*) {}, 0},
        {"no body at all", [](OfflineRequest*) {}, 1},
    };
    OfflineRequest plain = member_request(OFFLINE_REQ_COMMIT);
    int32_t status = 0;
    // The length of a commit whose own texts are empty. It is measured, not written down, so the
    // capacity cases below stay exact if the envelope changes.
    size_t whole = build(plain, &status).size();
    ASSERT_EQ(status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a copy of a request known to build, so its one change, or its
        // capacity, is the sole cause of the refusal.
        OfflineRequest r = plain;
        c.fill(&r);
        // Zero in the table stands for this measured length, which is not known when the table is
        // set up. Any other value is used as the capacity directly.
        size_t capacity = c.capacity == 0 ? whole : c.capacity;  // the text and no terminator
        build(r, &status, capacity);
        EXPECT_EQ(status, OFFLINE_BUILD_FAILED);
    }
    // The formatter cannot tell a text that filled the body from one it cut: a byte stays spare.
    build(plain, &status, whole + 1);
    EXPECT_EQ(status, OFFLINE_BUILD_FAILED);
    // Two bytes beyond the text, terminator and spare, is the smallest capacity accepted. The
    // comparison after it shows that a tight buffer gives the same text as a roomy one.
    std::string just = build(plain, &status, whole + 2);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(just, build(plain, &status));

    // Kind 3 has no builder, so the refusal must come from choosing by kind and not from any
    // field.
    OfflineRequest odd = member_request(3);
    build(odd, &status);
    EXPECT_EQ(status, OFFLINE_BUILD_FAILED);
    size_t length = 0;
    char body[16];
    // The builders are called directly here because the build helper always supplies a request and
    // a buffer and so cannot pass null for either.
    EXPECT_EQ(offline_build_list_req(nullptr, body, sizeof body, &length), OFFLINE_BUILD_FAILED);
    EXPECT_EQ(offline_build_query_req(&plain, nullptr, 16, &length), OFFLINE_BUILD_FAILED);
}

// ---- Replies ---------------------------------------------------------------------------------------

struct ReadReply {
    int32_t status;
    OfflineReplyHead* record;
    explicit ReadReply(const std::string& text)
    {
        // Not terminated: the reader must keep to the length.
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // The record pointer has no value before this call, so the reader must set it on every
        // path, refusals included. The bytes are gone when the constructor returns, so nothing
        // that the tests read from the record later may point into them. For the empty text, the
        // size is 0 and data() may be null.
        status = offline_read_reply(bytes.data(), bytes.size(), &record);
        EXPECT_EQ(status == 0, record != nullptr);
    }
    // Runs after refusals too, when the record is null, so offline_free_reply has to accept null.
    ~ReadReply() { offline_free_reply(record); }
    // Views the record as the full type for its kind. The cast relies on OfflineReplyHead standing
    // at the start of each reply type. A wrong kind is reported but the cast still happens, and a
    // null record would be dereferenced, so callers assert status 0 first.
    template <typename T>
    const T& as(uint32_t kind) const
    {
        EXPECT_EQ(record->kind, kind);
        return *reinterpret_cast<const T*>(record);
    }
};

// Copies the list's strings in order, which lets a test compare count, order and content at once.
// The nodes' data must be C strings, as in the service_urls lists; the entries list holds structs
// and cannot be passed here.
std::vector<std::string> texts(const List* list_in)
{
    auto* list = const_cast<List*>(list_in);  // the walk changes nothing
    std::vector<std::string> out;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        out.emplace_back(static_cast<const char*>(n->data));
    return out;
}

// Builds a whole reply with the inner elements inside Command. The result defaults to "0", so a
// test names it only when the result is what it examines.
std::string reply(const char* command, const std::string& inner, const char* result = "0")
{
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><OstremProtocol Version="1.0"><Command id=")") +
           command + R"(" result=")" + result + R"(">)" + inner + "</Command></OstremProtocol>";
}

// The two tasks differ on purpose. The first carries a full set of attributes with its service URL
// inside ext_urllist; the second uses capitals, leaves most attributes out and holds the url
// element directly. The store sizes exceed 32 bits, so reading them into a narrower type would
// show.
const std::string kListReply = reply(
    "alltasklist_resp",
    R"(<userinfo max_task_num="20" max_store="10737418240" expire_date="2030-12-31" available_space="8589934592" )"
    R"(total_num="25" suspending_num="1" downloading_num="2" waiting_num="3" complete_num="4" goldbean_num="5" )"
    R"(silverbean_num="6"/><tasklist>)"
    R"(<task id="11" restype="1" filesize="1048576" cid="C1" gcid="G1" taskname="a%20b.iso" download_status="2" )"
    R"(speed="0" progress="10000" used_time="30" left_live_time="600" url="http%3A%2F%2Fh%2Fa%20b.iso" )"
    R"(cookie="k%3Dv"><ext_urllist><url ostrem_url="http%3A%2F%2Fsvc%2F11"/></ext_urllist></task>)"
    R"(<TASK ID="12" download_status="1" progress="2500"><url ostrem_url="http%3A%2F%2Fsvc%2F12"/></TASK>)"
    R"(</tasklist>)");

TEST(OfflineReplies, ListReplyOntoEntries)
{
    ReadReply r(kListReply);
    ASSERT_EQ(r.status, 0);
    const auto& list = r.as<OfflineListReply>(OFFLINE_REPLY_LIST);
    EXPECT_EQ(list.head.result, 0u);
    EXPECT_EQ(list.max_task_num, 20u);
    EXPECT_EQ(list.max_store, 10737418240ull);
    EXPECT_STREQ(list.expire_date, "2030-12-31");
    EXPECT_EQ(list.available_space, 8589934592ull);
    EXPECT_EQ(list.total_num, 25u);
    // Gives each counter its own decimal place: 1 + 20 + 300 + 4000 + 50000 + 600000 = 654321. Two
    // counters swapped by the reader would swap two digits of the sum.
    EXPECT_EQ(list.suspending_num + list.downloading_num * 10 + list.waiting_num * 100 + list.complete_num * 1000 +
                  list.goldbean_num * 10000 + list.silverbean_num * 100000,
              654321u);
    auto* entries = const_cast<List*>(&list.entries);
    // Asserted, because the first and last nodes are dereferenced next and are two different
    // entries only if the size is 2.
    ASSERT_EQ(list_size(entries), 2u);
    auto* first = static_cast<OfflineListEntry*>(list_first(entries)->data);
    auto* second = static_cast<OfflineListEntry*>(list_last(entries)->data);
    EXPECT_EQ(first->id, 11u);
    EXPECT_EQ(first->restype, 1u);
    EXPECT_EQ(first->filesize, 1048576u);
    EXPECT_STREQ(first->cid, "C1");
    EXPECT_STREQ(first->gcid, "G1");
    EXPECT_STREQ(first->taskname, "a%20b.iso");  // as it came
    EXPECT_EQ(first->download_status, 2u);
    EXPECT_EQ(first->progress, 10000u);
    EXPECT_EQ(first->used_time, 30u);
    EXPECT_EQ(first->left_live_time, 600u);
    EXPECT_STREQ(first->url, "http%3A%2F%2Fh%2Fa%20b.iso");
    EXPECT_STREQ(first->cookie, "k%3Dv");
    EXPECT_EQ(texts(&first->service_urls), std::vector<std::string>{"http%3A%2F%2Fsvc%2F11"});
    // Element and attribute names in capitals are the same names.
    EXPECT_EQ(second->id, 12u);
    EXPECT_EQ(second->download_status, 1u);
    EXPECT_EQ(second->progress, 2500u);
    EXPECT_EQ(texts(&second->service_urls), std::vector<std::string>{"http%3A%2F%2Fsvc%2F12"});
}

TEST(OfflineReplies, EachCommandOntoItsRecord)
{
    {
        // Here the two store sizes are the text of elements, while the list reply has them as
        // attributes of userinfo. The blanks around the first number are accepted in element text;
        // in an attribute a leading blank makes the number 0, as the number test shows.
        ReadReply r(reply("check_resp",
                          R"(<max_store> 10737418240 </max_store><available_space>1024</available_space>)"
                          R"(<tasknum max_num="20" current_num="3" full="0"/>)"
                          R"(<goldbean convert_flag="1" total_num="9" need_num="2"/>)"
                          R"(<silverbean total_silver_num="40" need_silver_num="8"/>)"
                          R"(<taskinfo url="http%3A%2F%2Fh%2Fx" taskname="x.bin" cid="CID" gcid="GCID" )"
                          R"(filesize="18446744073709551615" file_type="3"/>)"));
        ASSERT_EQ(r.status, 0);
        const auto& c = r.as<OfflineCheckReply>(OFFLINE_REPLY_CHECK);
        EXPECT_EQ(c.max_store, 10737418240ull);
        EXPECT_EQ(c.available_space, 1024u);
        EXPECT_EQ(c.max_num, 20u);
        EXPECT_EQ(c.current_num, 3u);
        EXPECT_EQ(c.full, 0u);
        EXPECT_EQ(c.convert_flag, 1u);
        EXPECT_EQ(c.gold_total_num, 9u);
        EXPECT_EQ(c.gold_need_num, 2u);
        EXPECT_EQ(c.total_silver_num, 40u);
        EXPECT_EQ(c.need_silver_num, 8u);
        EXPECT_STREQ(c.url, "http%3A%2F%2Fh%2Fx");
        EXPECT_STREQ(c.taskname, "x.bin");
        EXPECT_STREQ(c.cid, "CID");
        EXPECT_STREQ(c.gcid, "GCID");
        // The largest 64-bit value must be read exactly. A 32-bit limit or a signed conversion on
        // the way would change it.
        EXPECT_EQ(c.filesize, UINT64_MAX);
        EXPECT_EQ(c.file_type, 3u);
    }
    {
        // The command's result and the task's status are separate values, so they differ here (0
        // and 1) to show that neither is written into the other's field.
        ReadReply r(reply("commit_resp", R"(<tasklist><task id="77" url="http%3A%2F%2Fh%2Fx" status="1"/></tasklist>)"));
        ASSERT_EQ(r.status, 0);
        const auto& c = r.as<OfflineCommitReply>(OFFLINE_REPLY_COMMIT);
        EXPECT_EQ(c.head.result, 0u);
        EXPECT_EQ(c.task_id, 77u);
        EXPECT_STREQ(c.url, "http%3A%2F%2Fh%2Fx");
        EXPECT_EQ(c.status, 1u);
    }
    {
        // Three ostrem_url attributes arrive and two are kept, in document order: the empty one is
        // dropped, and the one on an element named other counts although it stands outside the
        // task.
        ReadReply r(reply("taskquery_resp",
                          R"(<userinfo max_task_num="20" downloading_num="1" waiting_num="2"/><tasklist>)"
                          R"(<task id="77" filesize="5000" cid="C" gcid="G" taskname="n" download_status="5" speed="300" )"
                          R"(progress="4200" used_time="7" left_live_time="8" url="u" cookie="c%3D1">)"
                          R"(<ext_urllist><url ostrem_url=""/><url ostrem_url="http%3A%2F%2Fsvc%2Fa"/></ext_urllist>)"
                          R"(</task><other ostrem_url="http%3A%2F%2Fsvc%2Fb"/></tasklist>)"));
        ASSERT_EQ(r.status, 0);
        const auto& q = r.as<OfflineQueryReply>(OFFLINE_REPLY_QUERY);
        EXPECT_EQ(q.max_task_num, 20u);
        EXPECT_EQ(q.downloading_num, 1u);
        EXPECT_EQ(q.waiting_num, 2u);
        EXPECT_EQ(q.id, 77u);
        EXPECT_EQ(q.filesize, 5000u);
        EXPECT_STREQ(q.taskname, "n");
        EXPECT_EQ(q.download_status, 5u);
        EXPECT_EQ(q.speed, 300u);
        EXPECT_EQ(q.progress, 4200u);
        EXPECT_EQ(q.used_time, 7u);
        EXPECT_EQ(q.left_live_time, 8u);
        EXPECT_STREQ(q.url, "u");
        EXPECT_STREQ(q.cookie, "c%3D1");
        // Any element's ostrem_url counts; empty ones do not.
        EXPECT_EQ(texts(&q.service_urls), (std::vector<std::string>{"http%3A%2F%2Fsvc%2Fa", "http%3A%2F%2Fsvc%2Fb"}));
    }
    {
        // Both the command and the task have an attribute named result. The command's 0 goes to
        // the head and the task's 1 to task_result, so the reader must go by the element as well
        // as the attribute name.
        ReadReply r(reply("del_resp", R"(<tasklist><task id="77" result="1"/></tasklist>)"));
        ASSERT_EQ(r.status, 0);
        const auto& d = r.as<OfflineDeleteReply>(OFFLINE_REPLY_DELETE);
        EXPECT_EQ(d.head.result, 0u);
        EXPECT_EQ(d.task_id, 77u);
        EXPECT_EQ(d.task_result, 1u);
    }
}

// The reply's result is the first character of the command's result minus '0'.
TEST(OfflineReplies, ResultIsTheFirstDigit)
{
    struct {
        const char* result;
        // No check that the character is a digit: 'a' is 97, so it gives 97 - 48 = 49. An empty
        // result yields its terminator, 0 - 48, which wraps to 4294967248 as unsigned. Any such
        // value is nonzero, so it cannot pass for result 0.
        uint32_t value;
    } cases[] = {{"0", 0}, {"1", 1}, {"9", 9}, {"12", 1}, {"a", 49}, {"", uint32_t(-48)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        ReadReply r(reply("del_resp", "", c.result));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.record->result, c.value);
    }
}

// Numbers: the leading decimal digits, the largest value when there are too many.
TEST(OfflineReplies, NumbersAreUnsignedDecimal)
{
    struct {
        const char* text;
        // 4294967296 is one past the maximum and must stick at UINT32_MAX, where wrapping would
        // give id 0. Reading stops at the first character that is not a digit, so "12abc" gives
        // 12, while "-5" and " 5" stop at once and give 0.
        uint32_t id;
    } cases[] = {{"77", 77}, {"077", 77}, {"4294967295", UINT32_MAX}, {"4294967296", UINT32_MAX},
                 {"99999999999999999999999", UINT32_MAX}, {"12abc", 12}, {"-5", 0}, {" 5", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ReadReply r(reply("commit_resp", std::string(R"(<task id=")") + c.text + R"("/>)"));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.as<OfflineCommitReply>(OFFLINE_REPLY_COMMIT).task_id, c.id);
    }
}

// Which command a reply names, and what is refused before any XML is read.
TEST(OfflineReplies, CommandFromTheText)
{
    // The root element is X throughout, and the first three rows are still read, so the reader
    // does not insist on the protocol's own root name.
    struct {
        const char* what;
        std::string text;
        int32_t status;
        uint32_t kind;
    } cases[] = {
        {"upper case", R"(<X><COMMAND ID="del_resp" result="0"/></X>)", 0, OFFLINE_REPLY_DELETE},
        {"mixed case", R"(<X><CoMmAnD iD="check_resp" result="0"/></X>)", 0, OFFLINE_REPLY_CHECK},
        {"quote further on", R"(<X><command id = 'x' a="taskquery_resp"/></X>)", 0, OFFLINE_REPLY_QUERY},
        {"no command id", R"(<X><command name="del_resp"/></X>)", OFFLINE_BAD_COMMAND, 0},
        {"no quote after it", "<X><command id=del_resp/></X>", OFFLINE_BAD_COMMAND, 0},
        {"no closing quote", R"(<X><command id="del_resp/></X>)", OFFLINE_BAD_COMMAND, 0},
        {"unknown command", R"(<X><command id="alltasklist_req"/></X>)", OFFLINE_BAD_COMMAND, 0},
        {"command of 32 characters", R"(<X><command id="del_respdel_respdel_respdel_respxx"/></X>)",
         OFFLINE_BAD_COMMAND, 0},
        {"empty", "", OFFLINE_BAD_COMMAND, 0},
        {"an HTML page", "<html><body>502 Bad Gateway</body></html>", OFFLINE_BAD_COMMAND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadReply r(c.text);
        EXPECT_EQ(r.status, c.status);
        // Refused rows have no record, so the 0 in their kind column is never compared.
        if (r.record != nullptr) {
            EXPECT_EQ(r.record->kind, c.kind);
        }
    }
    EXPECT_EQ(offline_reply_kind("alltasklist_resp"), OFFLINE_REPLY_LIST);
    // The command's name must match in exact case, unlike the words command and id around it,
    // which are found in any case. Kind 0 means no such reply, and null gives the same answer.
    EXPECT_EQ(offline_reply_kind("ALLTASKLIST_RESP"), 0u);
    EXPECT_EQ(offline_reply_kind(nullptr), 0u);
}

std::string tasks_xml(size_t count)
{
    std::string s = "<tasklist>";
    for (size_t i = 0; i < count; ++i)
        s += R"(<task id=")" + std::to_string(i + 1) + R"("/>)";
    return s + "</tasklist>";
}

// Makes sibling url elements with values of one repeated letter, running from a to z and then
// starting over. With a count up to 26 the values differ, so 17 of them are 17 distinct URLs.
std::string urls_xml(size_t count, size_t length = 20)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += R"(<url ostrem_url=")" + std::string(length, 'a' + char(i % 26)) + R"("/>)";
    return s;
}

// Every count and length a reply carries is bounded; breaking one refuses the whole reply.
TEST(OfflineReplies, BoundsRefuseTheReply)
{
    const std::string field_of_40(40, 'c');
    // Most bounds come as a pair, the largest value accepted and the next one refused, so that a
    // limit moved by one in either direction fails a row.
    struct {
        const char* what;
        std::string text;
        int32_t status;
    } cases[] = {
        {"64 tasks", reply("alltasklist_resp", tasks_xml(OFFLINE_MAX_ENTRIES)), 0},
        {"65 tasks", reply("alltasklist_resp", tasks_xml(OFFLINE_MAX_ENTRIES + 1)), OFFLINE_REPLY_MALFORMED},
        {"16 service URLs of a task",
         reply("alltasklist_resp", "<task id=\"1\"><ext_urllist>" + urls_xml(16) + "</ext_urllist></task>"), 0},
        {"17 service URLs of a task",
         reply("alltasklist_resp", "<task id=\"1\"><ext_urllist>" + urls_xml(17) + "</ext_urllist></task>"),
         OFFLINE_REPLY_MALFORMED},
        {"17 service URLs of a query", reply("taskquery_resp", "<task id=\"1\">" + urls_xml(17) + "</task>"),
         OFFLINE_REPLY_MALFORMED},
        {"a service URL of 511 bytes", reply("taskquery_resp", urls_xml(1, 511)), 0},
        {"a service URL of 512 bytes", reply("taskquery_resp", urls_xml(1, 512)), OFFLINE_REPLY_MALFORMED},
        {"a list cid of 40", reply("alltasklist_resp", "<task id=\"1\" cid=\"" + field_of_40 + "\"/>"), 0},
        {"a list cid of 41", reply("alltasklist_resp", "<task id=\"1\" cid=\"" + field_of_40 + "c\"/>"),
         OFFLINE_REPLY_MALFORMED},
        {"an expire date of 16", reply("alltasklist_resp", "<userinfo expire_date=\"2030-12-31T00:00\"/>"),
         OFFLINE_REPLY_MALFORMED},
        {"a cookie of 512", reply("taskquery_resp", "<task cookie=\"" + std::string(512, 'k') + "\"/>"),
         OFFLINE_REPLY_MALFORMED},
        {"a check task name of 256", reply("check_resp", "<taskinfo taskname=\"" + std::string(256, 'n') + "\"/>"),
         OFFLINE_REPLY_MALFORMED},
        {"a document cut short", reply("del_resp", "").substr(0, 120), OFFLINE_REPLY_MALFORMED},
        {"not XML after the command", R"(command id="del_resp" <<<)", OFFLINE_REPLY_MALFORMED},
        {"a second root", reply("del_resp", "") + "<again/>", 0},  // the first document ended whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadReply r(c.text);
        EXPECT_EQ(r.status, c.status);
    }
}

// The children of a task carry service URLs only: their other attributes are not the task's.
TEST(OfflineReplies, ChildrenGiveOnlyServiceUrls)
{
    // The children repeat names that the task uses, or could use: url, id and cookie. If a child's
    // attributes leaked into the entry, the id would become 9, the url "child" and the cookie "x".
    ReadReply r(reply("alltasklist_resp",
                      R"(<task id="5" url="mine"><url url="child" id="9" ostrem_url="s1"/>)"
                      R"(<ext_urllist cookie="x"><url ostrem_url="s2"/></ext_urllist></task>)"
                      R"(<command result="7"/>)"));
    ASSERT_EQ(r.status, 0);
    const auto& list = r.as<OfflineListReply>(OFFLINE_REPLY_LIST);
    auto* entries = const_cast<List*>(&list.entries);
    ASSERT_EQ(list_size(entries), 1u);
    auto* e = static_cast<OfflineListEntry*>(list_first(entries)->data);
    EXPECT_EQ(e->id, 5u);
    EXPECT_STREQ(e->url, "mine");
    // The task itself has no cookie, so an attribute that is absent must read as an empty string.
    EXPECT_STREQ(e->cookie, "");
    EXPECT_EQ(texts(&e->service_urls), (std::vector<std::string>{"s1", "s2"}));
    // The envelope's own Command said 0 first, so the reader takes the result from each command
    // element it meets and the last one stands.
    EXPECT_EQ(list.head.result, 7u);  // a later command element names the result again
}

// The fixtures above are documents xmllint accepts, so that what the reader refuses is refused
// for the bound it breaks.
TEST(OfflineReplies, FixturesAreWellFormed)
{
    EXPECT_EQ(xmllint_complaint(kListReply), "");
    // One task more than the reader takes, yet still valid XML, so the refusal in the bounds test
    // is due to the count. The next check does the same for the service URL of 512 bytes.
    EXPECT_EQ(xmllint_complaint(reply("alltasklist_resp", tasks_xml(OFFLINE_MAX_ENTRIES + 1))), "");
    EXPECT_EQ(xmllint_complaint(reply("taskquery_resp", urls_xml(1, 512))), "");
}

}  // namespace
