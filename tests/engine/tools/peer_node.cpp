// engine_peer_node: one engine of the peer network, for tests in which two engines talk to
// each other. It runs a download by content id (so that the engine has that content and its
// listener adopts peers asking for it) and answers commands on stdin. Not installed.
//
//     engine_peer_node FOLDER IMEI CID_HEX GCID_HEX SIZE [NAT_PORT [LOCAL_IP]]
//
// FOLDER (a Linux folder) becomes the storage card; IMEI gives the engine its own peer id;
// NAT_PORT is the NAT server's UDP port on 127.0.0.1, LOCAL_IP the address the device believes
// it has (a private one makes it a device behind NAT). Once
// running it prints "READY port=P" (its listener's port), then reads commands, one a line:
//     add PORT [UDP_PORT CAPABILITY [PEER_ID]]
//                 a peer at 127.0.0.1 with that TCP port joins the task's sources; by default it
//                 takes plain TCP, else it has the UDP port and capability byte given (and the
//                 16-character peer id, which reliable UDP hashes into its connection key)
//     ports       "PORTS tcp=P udp=U": the transport's bound ports
//     pipes       one line per peer pipe of the task, "PIPE state=S version=V handshaken=H
//                 lists=L", then "END"
//     quit
// Exit status 0, or 2 for a bad call or an engine that does not start.

#include "base/net/local_address.h"
#include "base/settings/settings.h"
#include "base/text/number.h"
#include "engine/engine_api.h"
#include "engine/net/connect_manager.h"
#include "engine/net/peer/p2p_pipe.h"
#include "engine/net/peer/ptl.h"
#include "engine/task_manager.h"
#include "platform/sim_device.h"
#include "tests/engine/support/engine_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kFolder = "\\Storage Card\\";
constexpr const char* kName = "content.bin";

void print_pipes(uint32_t id)
{
    std::ostringstream out;
    run_on_engine_thread([&] {
        DownloadTask* task = nullptr;
        if (tm_find_task(id, &task) != 0)
            return;
        for (List* list : {&task->connect_manager.connecting_peer_pipes, &task->connect_manager.working_peer_pipes}) {
            for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
                auto* p = static_cast<P2pPipe*>(n->data);
                out << "PIPE state=" << p->head.state << " version=" << p->peer_version << " handshaken=" << p->handshaken
                    << " lists=" << p->range_lists << "\n";
            }
        }
    });
    std::printf("%sEND\n", out.str().c_str());
    std::fflush(stdout);
}

void add_peer(uint32_t id, uint16_t port, uint16_t udp_port, uint8_t capability, const std::string& peer_id,
              const uint8_t* gcid, uint64_t size)
{
    int32_t rc = -1;
    run_on_engine_thread([&] {
        DownloadTask* task = nullptr;
        if (tm_find_task(id, &task) != 0)
            return;
        uint8_t other[16] = {'O', 'T', 'H', 'E', 'R', 'E', 'N', 'G', 'I', 'N', 'E', '0', '0', '0', '0', 'V'};
        if (peer_id.size() == sizeof other)
            std::memcpy(other, peer_id.data(), sizeof other);
        rc = connect_manager_add_peer_resource(&task->connect_manager, -1, other, gcid, size, ip_from_text("127.0.0.1"),
                                               port, udp_port, capability, 0, PEER_SOURCE_PEER_HUB);
    });
    std::printf(rc == 0 ? "OK\n" : "FAILED %d\n", rc);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6 || argc > 8) {
        std::fprintf(stderr, "usage: engine_peer_node FOLDER IMEI CID_HEX GCID_HEX SIZE [NAT_PORT [LOCAL_IP]]\n");
        return 2;
    }
    uint8_t cid[20];
    uint8_t gcid[20];
    if (id20_from_hex(argv[3], cid) != 0 || id20_from_hex(argv[4], gcid) != 0)
        return 2;
    uint64_t size = std::strtoull(argv[5], nullptr, 10);
    sim_storage_cards_clear();
    sim_storage_card_add("Storage Card", argv[1]);
    sim_file_sync_set(false);
    sim_imei_set(argv[2]);
    if (argc >= 7) {
        (void)settings_preset_string("p2p_setting.net_server_addr", "127.0.0.1");
        (void)settings_preset_int("p2p_setting.net_server_port", std::atoi(argv[6]));
    }
    if (argc >= 8)
        vz_set_local_ip(ip_from_text(argv[7]));
    int32_t rc = qv_init_platform();
    if (rc == 0)
        rc = qv_init(nullptr);
    uint32_t id = 0;
    if (rc == 0)
        rc = qv_create_cid_gcid_task(cid, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32), gcid, kName,
                                     static_cast<uint32_t>(std::strlen(kName)), kFolder,
                                     static_cast<uint32_t>(std::strlen(kFolder)), &id);
    if (rc == 0)
        rc = qv_start_task(id);
    if (rc != 0) {
        std::fprintf(stderr, "engine or task did not start: %d\n", rc);
        return 2;
    }
    uint16_t port = 0;
    run_on_engine_thread([&] { port = ptl_tcp_port(); });
    std::printf("READY port=%u\n", port);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit")
            break;
        if (command == "add") {
            unsigned peer_port = 0;
            unsigned udp_port = 0;
            unsigned capability = PTL_CAP_PLAIN_TCP;
            words >> peer_port;
            std::string peer_id;
            if (words >> udp_port)
                words >> capability >> peer_id;
            add_peer(id, static_cast<uint16_t>(peer_port), static_cast<uint16_t>(udp_port),
                     static_cast<uint8_t>(capability), peer_id, gcid, size);
        } else if (command == "ports") {
            uint16_t tcp = 0;
            uint16_t udp = 0;
            run_on_engine_thread([&] {
                tcp = ptl_tcp_port();
                udp = ptl_udp_port();
            });
            std::printf("PORTS tcp=%u udp=%u\n", tcp, udp);
            std::fflush(stdout);
        } else if (command == "pipes") {
            print_pipes(id);
        } else {
            std::printf("FAILED unknown\n");
            std::fflush(stdout);
        }
    }
    (void)qv_stop_task(id);  // the run ends either way
    (void)qv_delete_task(id);
    qv_uninit();
    qv_uninit_platform();
    return 0;
}
