// Which clients a server admits, by their IPv4 address: everyone, or only
// those inside one of the networks it was given (ADDRESS[/BITS],...).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CAddressFilter {
public:
    // Admits everyone.
    CAddressFilter() = default;

    // Adds the networks of `text`: addresses and networks (`10.0.0.7`,
    // `192.168.1.0/24`) separated by commas, blanks around each allowed.
    // Host bits below the prefix are ignored. False, with the reason and the
    // filter unchanged, when `text` holds anything else.
    bool Add(std::string_view text, std::string& reason);

    // `address` in host order (0x7F000001 is 127.0.0.1).
    bool Admits(uint32_t address) const;
    bool AdmitsEveryone() const { return m_networks.empty(); }
    // The networks as Add takes them back, `a.b.c.d/bits` each; empty for everyone.
    std::string Text() const;

private:
    struct SNetwork {
        uint32_t address; // host bits cleared
        uint32_t mask;
    };
    std::vector<SNetwork> m_networks;
};
