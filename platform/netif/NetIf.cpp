/*
 * Lists link-layer addresses by walking the getifaddrs list. It keeps AF_PACKET entries of
 * non-loopback interfaces whose address is not all zero, then orders them by interface index. A
 * unique_ptr with a freeifaddrs deleter releases the list on every return path.
 */
#include "platform/netif/NetIf.hpp"

#include <algorithm>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <sys/socket.h>

namespace {

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

std::vector<std::vector<uint8_t>> GetAdapterHardwareAddresses()
{
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return {};
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

    struct Entry {
        int Index;
        std::vector<uint8_t> Address;
    };
    std::vector<Entry> entries;
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET)
            continue;
        if (ifa->ifa_flags & IFF_LOOPBACK)
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        // The reported length is capped at the size of sll_addr (8 bytes) before copying.
        const size_t length = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
        std::vector<uint8_t> address(ll->sll_addr, ll->sll_addr + length);
        if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; }))
            continue;  // also drops empty addresses
        entries.push_back({ll->sll_ifindex, std::move(address)});
    }
    // stable_sort keeps getifaddrs order among entries with the same index.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.Index < b.Index; });

    std::vector<std::vector<uint8_t>> result;
    result.reserve(entries.size());
    for (auto& e : entries)
        result.push_back(std::move(e.Address));
    return result;
}
