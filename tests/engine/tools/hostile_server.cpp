// engine_hostile_server: the tests' hostile server (tests/engine/net/support/hostile_server.h) as
// a program, to try the engine's driver or the manager's against it by hand.
//
//     engine_hostile_server FILE...
//
// Serves each FILE under its base name on 127.0.0.1, prints the two ports and a URL of each
// behaviour for the first file, and runs until its standard input ends.
#include "tests/engine/net/support/hostile_server.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: engine_hostile_server FILE...\n");
        return 2;
    }
    HostileServer server;
    std::string first;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::string path = argv[i];
        std::string name = path.substr(path.rfind('/') + 1);
        server.put(name, bytes.str());
        if (first.empty())
            first = name;
    }
    if (!server.start()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("http=%u ftp=%u\n", server.http_port(), server.ftp_port());
    for (const std::string& b : HostileServer::http_behaviours())
        std::printf("%s\n", server.http_url(b, first).c_str());
    for (const std::string& b : HostileServer::ftp_behaviours())
        std::printf("%s\n", server.ftp_url(b, first).c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}
