/*
 * Checks GetAdapterHardwareAddresses against the kernel's interface list under /sys/class/net.
 * Both must give the non-loopback interfaces with a nonzero hardware address, as address bytes, in
 * ascending interface index order.
 */
#include "platform/netif/NetIf.hpp"
#include "tests/support/TestSupport.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace {

// The kernel's own view, from sysfs: non-loopback interfaces by index, with
// their addresses in "aa:bb:..." form.
std::vector<std::vector<uint8_t>> AddressesFromSysfs()
{
    // A map keyed by ifindex gives the addresses back in index order.
    std::map<int, std::vector<uint8_t>> byIndex;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        const std::string dir = entry.path().string();
        if (std::stoi(testsupport::ReadFile(dir + "/type")) == 772)  // ARPHRD_LOOPBACK
            continue;
        std::vector<uint8_t> bytes;
        const std::string text = testsupport::ReadFile(dir + "/address");
        // Each byte takes two hex digits and a colon, hence the step of 3: "aa:bb:cc\n" gives
        // bytes at offsets 0, 3 and 6, and the trailing newline is skipped.
        for (size_t i = 0; i + 1 < text.size(); i += 3)
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        // Interfaces whose address bytes are all zero are left out.
        if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }))
            byIndex[std::stoi(testsupport::ReadFile(dir + "/ifindex"))] = bytes;
    }
    std::vector<std::vector<uint8_t>> out;
    for (auto& [index, bytes] : byIndex)
        out.push_back(bytes);
    return out;
}

TEST(NetIf, MatchesTheKernelsInterfaceTable)
{
    if (!std::filesystem::exists("/sys/class/net"))
        GTEST_SKIP() << "no /sys/class/net";
    EXPECT_EQ(AddressesFromSysfs(), GetAdapterHardwareAddresses());
}

}  // namespace
