// The machine's IPv4 addresses, read once from the interface list: the
// server's parts each take their own view of it (bindable, shown, first).
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace pellom {

struct TLocalAddress {
    std::string Address;         // dotted form
    unsigned InterfaceIndex = 0; // 0 when the interface has no index
    bool Up = false;
    bool Loopback = false;
};

// Every IPv4 address of every interface, in the system's order; nothing
// when the list could not be read.
std::optional<std::vector<TLocalAddress>> LocalIPv4Addresses();

} // namespace pellom
