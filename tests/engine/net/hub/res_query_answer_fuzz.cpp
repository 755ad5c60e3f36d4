// Feeds arbitrary bytes to the hub answer path as a channel does: the reply framing, the
// decipherment, then the reader the first byte picks (server hub with its server walk, peer hub
// and tracker with their peer walks, BT hub, announcement) or the CDN page scan. Whatever a
// reader hands out must lie inside the packet, and every walk must end.
#include "engine/net/hub/hub_packet.h"
#include "engine/net/hub/res_query_answer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

struct Span {
    const uint8_t* begin;
    const uint8_t* end;
    void inside(const void* p, size_t n) const
    {
        if (p == nullptr)
            return;
        auto* b = static_cast<const uint8_t*>(p);
        check(b >= begin && b + n <= end);
    }
};

void walk_servers(const ShubAnswer& a, const Span& packet)
{
    ServerWalk w;
    res_query_servers_begin(&a, &w);
    HubServer s;
    uint32_t steps = 0;
    while (res_query_next_server(&w, &s) == 1) {
        packet.inside(s.url, s.url_length);
        packet.inside(s.referer, s.referer_length);
        check(++steps <= a.server_count);
    }
}

void walk_peers(const PeerAnswer& a, const Span& packet)
{
    PeerWalk w;
    res_query_peers_begin(&a, &w);
    HubPeer p;
    uint32_t steps = 0;
    while (res_query_next_peer(&w, &p) == 1)
        check(++steps <= a.peer_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t pick = data[0] % 6;
    std::vector<uint8_t> bytes(data + 1, data + size);
    auto count = static_cast<uint32_t>(bytes.size());

    HubFrame f = hub_packet_frame(bytes.data(), count, HUB_REPLY_LIMIT);
    check(f.header_length <= count);
    if (f.state == HUB_FRAME_COMPLETE)
        check(f.total <= count && f.total >= f.header_length + HUB_PLAIN_PREFIX);

    if (pick == 5) {
        res_query_cdn_page_ready(reinterpret_cast<const char*>(bytes.data()), count);
        res_query_scan_cdn_page(reinterpret_cast<const char*>(bytes.data()), count,
                                [](void*, const char* address, uint16_t) { check(std::strlen(address) <= 128); },
                                nullptr);
        return 0;
    }

    // A framed reply: the packet after the HTTP header, as a channel hands it on; else the whole.
    uint8_t* start = bytes.data();
    uint32_t length = count;
    if (f.state == HUB_FRAME_COMPLETE) {
        start += f.header_length;
        length = f.total - f.header_length;
    }
    uint32_t framed = length;
    if (hub_packet_decrypt(start, &length) != 0)
        return 0;
    check(length <= framed);
    Span packet{start, start + length};
    switch (pick) {
    case 0: {
        ShubAnswer a;
        if (res_query_read_shub_answer(start, length, &a) == 0) {
            packet.inside(a.hashes, a.hash_length);
            packet.inside(a.servers, a.servers_length);
            check(a.suffix[HUB_SUFFIX_LIMIT - 1] == '\0');
            walk_servers(a, packet);
        }
        break;
    }
    case 1:
    case 2: {
        PeerAnswer a;
        int32_t rc = pick == 1 ? res_query_read_peer_answer(start, length, &a)
                               : res_query_read_tracker_answer(start, length, &a);
        if (rc == 0) {
            packet.inside(a.peers, a.peers_length);
            walk_peers(a, packet);
        }
        break;
    }
    case 3: {
        BtAnswer a;
        if (res_query_read_bt_answer(start, length, &a) == 0)
            packet.inside(a.trailing, a.d);
        break;
    }
    default:
        (void)res_query_read_announce_answer(start, length);
        break;
    }
    return 0;
}
