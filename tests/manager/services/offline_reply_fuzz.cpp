// Fuzz target: arbitrary bytes as an offline service reply. A reply the reader takes must keep
// every bound: a known kind, every text terminated inside its field, at most OFFLINE_MAX_ENTRIES
// task entries and at most OFFLINE_MAX_SERVICE_URLS non-empty service URLs shorter than a URL
// field per task (or per query reply); a refused reply leaves no record. Any breach traps, and
// the record is freed whole (the leak checker watches).
#include "manager/services/offline_protocol.h"
#include "manager/services/offline_status.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

template <size_t N>
void check_text(const char (&field)[N])
{
    require(memchr(field, '\0', N) != nullptr);
}

void check_urls(List* urls)
{
    require(list_size(urls) <= OFFLINE_MAX_SERVICE_URLS);
    for (ListNode* n = list_first(urls); n != list_end(urls); n = n->next) {
        size_t length = strlen(static_cast<const char*>(n->data));
        require(length > 0 && length < OFFLINE_URL_SIZE);
    }
}

void check_reply(OfflineReplyHead* reply)
{
    switch (reply->kind) {
    case OFFLINE_REPLY_LIST: {
        auto* list = reinterpret_cast<OfflineListReply*>(reply);
        check_text(list->expire_date);
        require(list_size(&list->entries) <= OFFLINE_MAX_ENTRIES);
        for (ListNode* n = list_first(&list->entries); n != list_end(&list->entries); n = n->next) {
            auto* e = static_cast<OfflineListEntry*>(n->data);
            check_text(e->cid);
            check_text(e->gcid);
            check_text(e->taskname);
            check_text(e->url);
            check_text(e->cookie);
            check_urls(&e->service_urls);
        }
        break;
    }
    case OFFLINE_REPLY_CHECK: {
        auto* check = reinterpret_cast<OfflineCheckReply*>(reply);
        check_text(check->url);
        check_text(check->taskname);
        check_text(check->cid);
        check_text(check->gcid);
        break;
    }
    case OFFLINE_REPLY_COMMIT:
        check_text(reinterpret_cast<OfflineCommitReply*>(reply)->url);
        break;
    case OFFLINE_REPLY_QUERY: {
        auto* query = reinterpret_cast<OfflineQueryReply*>(reply);
        check_text(query->cid);
        check_text(query->gcid);
        check_text(query->taskname);
        check_text(query->url);
        check_text(query->cookie);
        check_urls(&query->service_urls);
        break;
    }
    case OFFLINE_REPLY_DELETE:
        break;
    default:
        require(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OfflineReplyHead* reply = reinterpret_cast<OfflineReplyHead*>(uintptr_t(1));
    int32_t status = offline_read_reply(data, size, &reply);
    if (status != 0) {
        require(reply == nullptr);
        require(status == OFFLINE_BAD_COMMAND || status == OFFLINE_REPLY_MALFORMED || status == OFFLINE_NO_MEMORY);
        return 0;
    }
    require(reply != nullptr);
    check_reply(reply);
    offline_free_reply(reply);
    return 0;
}
