/*
 * Splits the script's first output line into listener ports and the public key, then writes them
 * out as client settings; before a successful start() the listener ports come out as 0 and the key
 * empty.
 */
#include "tests/manager/services/support/fake_member.h"

#include <sstream>

bool FakeMember::start()
{
    std::string line;
    if (!process.start("tests/manager/services/support/fake_member.py", "PORTS", &line))
        return false;
    std::istringstream words(line);
    std::string word;
    // A word such as "vip=4001" sets ports["vip"] to 4001, KEY takes the next two words, and other
    // words are passed over.
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            ports[word.substr(0, eq)] = static_cast<uint16_t>(std::stoi(word.substr(eq + 1)));
        else if (word == "KEY")
            words >> modulus >> exponent;
    }
    return true;
}

std::string FakeMember::settings(uint16_t main_port, const std::string& nl) const
{
    // Looks up with find, since operator[] would insert missing names and cannot be used in a
    // const method.
    auto port = [&](const char* name) {
        auto it = ports.find(name);
        return std::to_string(it != ports.end() ? it->second : 0);
    };
    return "member.main_server_host=127.0.0.1" + nl + "member.main_server_port=" + std::to_string(main_port) + nl +
           "member.portal_server_host=127.0.0.1" + nl + "member.portal_server_port=" + port("portal") + nl +
           "member.vip_main_server_host=127.0.0.1" + nl + "member.vip_main_server_port=" + port("vip") + nl +
           "member.vip_portal_server_host=127.0.0.1" + nl + "member.vip_portal_server_port=" + port("vip_portal") +
           nl + "member.cipher_modulus=" + modulus + nl + "member.cipher_exponent=" + exponent + nl;
}
