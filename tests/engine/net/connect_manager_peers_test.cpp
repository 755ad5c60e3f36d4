// The connect manager's peers with the scripted pipe kind: which peers are taken and in what
// order, the statistics by address and capability, adopting the pipes of peers that connected
// to this device (the incoming-peer check) and CDN peers.
#include "base/net/local_address.h"
#include "base/net/netconn.h"
#include "base/settings/settings.h"
#include "base/text/number.h"
#include "engine/net/connect_manager.h"
#include "engine/net/connect_manager_settings.h"
#include "engine/net/peer/peer_resource.h"
#include "engine/net/peer/ptl.h"
#include "engine/range.h"
#include "platform/sim_device.h"
#include "tests/base/support/pools.h"
#include "tests/engine/support/scripted_pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

const uint8_t kCid[20] = {7};

// Peer ids "PEER....0000000X" with the letter of i.
std::string peer_id(int i)
{
    std::string id = "PEER000000000000";
    id[15] = static_cast<char>('A' + i);
    return id;
}

class Peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_clock_set_manual(100000);
        netconn_stand_in_reset();
        netconn_stand_in_set_net_type(NETCONN_TYPE_UNKNOWN);
        vz_set_local_ip(ip_from_text("192.168.1.2"));
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(connect_manager_module_init(), 0);
        pipes_ = std::make_unique<ScriptedPipes>();
        ASSERT_EQ(peer_resource_module_init(), 0);
        ASSERT_EQ(connect_manager_init_p2sp(&cm_, this, nullptr), 0);
    }
    void TearDown() override
    {
        connect_manager_uninit(&cm_);
        peer_resource_module_uninit();
        pipes_.reset();
        connect_manager_module_uninit();
        range_module_uninit();
        settings_uninit();
        vz_set_local_ip(0);
        netconn_stand_in_reset();
        sim_clock_reset();
    }

    int32_t add(int i, uint8_t capability = PTL_CAP_PLAIN_TCP, uint8_t level = 0, uint32_t source = PEER_SOURCE_PEER_HUB,
                uint16_t port = 4000)
    {
        std::string id = peer_id(i);
        return connect_manager_add_peer_resource(&cm_, -1, reinterpret_cast<const uint8_t*>(id.data()), kCid, 100000,
                                                 ip_from_text("127.0.0.1"), port, 5000, capability, level, source);
    }
    // The idle peers' ids by their last letter, in list order.
    std::string idle()
    {
        std::string out;
        for (ListNode* n = list_first(&cm_.idle_peers); n != list_end(&cm_.idle_peers); n = n->next)
            out += peer_resource_of(static_cast<Resource*>(n->data))->peer_id[15];
        return out;
    }
    // A resource as the pipe module makes one for a peer that connected.
    PeerResource* incoming(int i)
    {
        std::string id = peer_id(i);
        PeerResource* r = nullptr;
        EXPECT_EQ(peer_resource_create(&r, reinterpret_cast<const uint8_t*>(id.data()), kCid, 100000, 0, 0, 0, 0, 0,
                                       PEER_SOURCE_INCOMING),
                  0);
        r->head.failure_limit = 0;
        return r;
    }

    std::unique_ptr<ScriptedPipes> pipes_;
    ConnectManager cm_{};
};

}  // namespace

TEST_F(Peers, AddedByLevelRefusedWhenKnownOrUnreachable)
{
    EXPECT_EQ(add(0, PTL_CAP_PLAIN_TCP, 3), 0);
    EXPECT_EQ(add(1, PTL_CAP_PLAIN_TCP, 5), 0);
    EXPECT_EQ(add(2, PTL_CAP_PLAIN_TCP, 3), 0);
    EXPECT_EQ(add(3, PTL_CAP_PLAIN_TCP, 7), 0);
    EXPECT_EQ(add(4, PTL_CAP_PLAIN_TCP, 5), 0);
    EXPECT_EQ(idle(), "DBEAC") << "by level, equal levels in arrival order";
    EXPECT_EQ(cm_.resource_count, 5u);

    // The same id, address and port; another port is another peer.
    EXPECT_EQ(add(0), CONNECT_MANAGER_PEER_KNOWN);
    EXPECT_EQ(add(0, PTL_CAP_PLAIN_TCP, 0, PEER_SOURCE_PEER_HUB, 4001), 0);
    // Behind NAT without reliable UDP, from a private address: no way to reach it.
    EXPECT_EQ(add(5, PTL_CAP_BEHIND_NAT), 0);
    // Plain TCP switched off.
    EXPECT_EQ(settings_set_int("connect_manager.enable_p2p_tcp", 0), 0);
    connect_manager_settings_load();
    EXPECT_EQ(add(6, 0), 0);
    EXPECT_EQ(add(7, PTL_CAP_SAME_NAT), 0) << "the same NAT has its own switch";
    EXPECT_EQ(idle(), "DBEACAH");
    // Origin-only mode takes no peers.
    ASSERT_EQ(connect_manager_set_only_origin(&cm_, 1), 0);
    EXPECT_EQ(add(8), 0);
    EXPECT_EQ(cm_.resource_count, 7u);
}

TEST_F(Peers, StatisticsByAddressCapabilityAndSource)
{
    EXPECT_EQ(add(0, PTL_CAP_PLAIN_TCP, 0, PEER_SOURCE_PEER_HUB), 0);                               // private, bit 0 clear
    EXPECT_EQ(add(1, PTL_CAP_BEHIND_NAT | PTL_CAP_SAME_NAT, 0, PEER_SOURCE_TRACKER), 0);            // private, bits 0 and 2
    vz_set_local_ip(ip_from_text("8.8.4.4"));
    EXPECT_EQ(add(2, PTL_CAP_BEHIND_NAT | PTL_CAP_PLAIN_TCP, 0, PEER_SOURCE_PEER_HUB), 0);          // public, bit 0 set
    const ConnectManagerStats& s = cm_.stats;
    EXPECT_EQ(s.hub_peers_added, 2u);
    EXPECT_EQ(s.other_peers_added, 1u);
    uint32_t added[5] = {s.peers_by_address[0], s.peers_by_address[2], s.peers_by_address[4], s.peers_by_address[6],
                         s.peers_by_address[8]};
    EXPECT_EQ(std::vector<uint32_t>(added, added + 5), (std::vector<uint32_t>{1, 1, 1, 0, 1}));

    // The first working pipe counts its peer as connected, once.
    ASSERT_EQ(connect_manager_dispatch(&cm_), 0);
    ASSERT_EQ(pipes_->pipes.size(), 3u);
    for (ScriptedPipe* p : pipes_->pipes)
        p->head.state = PIPE_STATE_WAITING;
    ASSERT_EQ(connect_manager_dispatch(&cm_), 0);
    ASSERT_EQ(connect_manager_dispatch(&cm_), 0);
    EXPECT_EQ(s.hub_peers_connected, 2u);
    EXPECT_EQ(s.other_peers_connected, 1u);
    // Counted by the address at the time: public now (bit 0 clear, then set for two).
    EXPECT_EQ(s.peers_by_address[7], 1u);
    EXPECT_EQ(s.peers_by_address[9], 2u);
    EXPECT_EQ(connect_manager_count_working_peer_pipes(&cm_), 3u);
}

TEST_F(Peers, IncomingPipesAreAdoptedOncePerPeer)
{
    // A peer known from the hub, never opened: the incoming resource takes its details over.
    ASSERT_EQ(add(0, PTL_CAP_PLAIN_TCP, 9), 0);
    Resource* known = static_cast<Resource*>(list_first(&cm_.idle_peers)->data);
    known->failure_limit = 6;
    PeerResource* in = incoming(0);
    ScriptedPipe* pipe = pipes_->make('i', PIPE_KIND_PEER, &in->head, nullptr);
    ASSERT_EQ(connect_manager_add_passive_pipe(&cm_, -1, &in->head, &pipe->head), 0);
    EXPECT_EQ(list_size(&cm_.idle_peers), 0u);
    EXPECT_EQ(in->address, ip_from_text("127.0.0.1"));
    EXPECT_EQ(in->tcp_port, 4000);
    EXPECT_EQ(in->level, 9);
    EXPECT_EQ(in->head.failure_limit, 6u);
    EXPECT_EQ(pipe->head.binding, &cm_.binding);
    EXPECT_EQ(pipe->head.owner, this);
    EXPECT_EQ(connect_manager_count_working_peer_pipes(&cm_), 1u);
    EXPECT_EQ(cm_.pipe_count, 1u);
    // A second connection of that peer while the first is up: refused; a waiting one gets a
    // short random wait before its next retry.
    pipe->head.state = PIPE_STATE_WAITING;
    in->head.retry_wait = 100;
    PeerResource* again = incoming(0);
    ScriptedPipe* second = pipes_->make('j', PIPE_KIND_PEER, &again->head, nullptr);
    EXPECT_EQ(connect_manager_add_passive_pipe(&cm_, -1, &again->head, &second->head),
              CONNECT_MANAGER_PEER_PIPE_EXISTS);
    EXPECT_LE(in->head.retry_wait, 8u);
    Resource* gone = &again->head;
    EXPECT_EQ(peer_resource_destroy(&gone), 0);
    // Another peer is welcome; none in origin-only mode, and none for a missing file.
    PeerResource* other = incoming(1);
    ScriptedPipe* third = pipes_->make('k', PIPE_KIND_PEER, &other->head, nullptr);
    EXPECT_EQ(connect_manager_add_passive_pipe(&cm_, 3, &other->head, &third->head), CONNECT_MANAGER_NO_MANAGER);
    ASSERT_EQ(connect_manager_set_only_origin(&cm_, 1), 0);
    EXPECT_EQ(connect_manager_add_passive_pipe(&cm_, -1, &other->head, &third->head), CONNECT_MANAGER_PIPE_REFUSED);
    ASSERT_EQ(connect_manager_set_only_origin(&cm_, 0), 0);
    EXPECT_EQ(connect_manager_add_passive_pipe(&cm_, -1, &other->head, &third->head), 0);
    EXPECT_EQ(connect_manager_count_working_peer_pipes(&cm_), 2u);
}

TEST_F(Peers, CdnPeers)
{
    const uint32_t node = PEER_SOURCE_CDN_NODE;
    std::string id = peer_id(0);
    auto add_cdn = [&](uint16_t port, uint32_t source) {
        return connect_manager_add_cdn_peer_resource(&cm_, -1, reinterpret_cast<const uint8_t*>(id.data()), kCid, 100000,
                                                     ip_from_text("127.0.0.1"), port, 0, 0, 0, source);
    };
    EXPECT_EQ(add_cdn(80, node), 0);
    ASSERT_EQ(list_size(&cm_.cdn_resources), 1u);
    const PeerResource* r = peer_resource_of(static_cast<Resource*>(list_first(&cm_.cdn_resources)->data));
    EXPECT_EQ(std::string(r->peer_id), "0000000000000000");
    EXPECT_EQ(r->capability, 0x1A);
    EXPECT_EQ(cm_.stats.cdn_node_peers_added, 1u);
    EXPECT_EQ(add_cdn(80, node), CONNECT_MANAGER_PEER_KNOWN);
    EXPECT_EQ(pipes_->creates, 0);
    // A partner-CDN peer gets its pipe at once; a third is over the limit of two.
    EXPECT_EQ(add(1, PTL_CAP_PLAIN_TCP, 0, PEER_SOURCE_PARTNER_CDN, 81), 0);
    EXPECT_EQ(pipes_->creates, 1);
    EXPECT_EQ(cm_.stats.partner_peers_added, 1u);
    EXPECT_EQ(add_cdn(82, node), 0);
    EXPECT_EQ(list_size(&cm_.cdn_resources), 2u);
    EXPECT_EQ(cm_.stats.most_cdn_resources, 2u);
    EXPECT_EQ(cm_.resource_count, 0u) << "CDN sources count apart";
}
