/*
 * Reads the system's interface list with getifaddrs and turns each IPv4 entry into a TLocalAddress
 * (dotted text, interface index, up and loopback flags), in list order; a failed read gives no
 * value rather than an empty list.
 */
#include "platform/localaddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace pellom {

std::optional<std::vector<TLocalAddress>> LocalIPv4Addresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<TLocalAddress> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Entries without an address and those of other families, such as IPv6, are skipped.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
            continue;
        TLocalAddress entry;
        entry.Address = text;
        entry.InterfaceIndex = ::if_nametoindex(a->ifa_name);
        entry.Up = (a->ifa_flags & IFF_UP) != 0;
        entry.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

} // namespace pellom
