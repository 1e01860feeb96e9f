// Bytes from the "Zandor Remote" on the serial line, as its receive thread
// hands them to the bridge, with a code map filled as the player control fills
// it from learned codes.

#include "fuzz/FuzzSupport.hpp"
#include "service/remote/RmtDisplayMod.hpp"
#include "shared/config/CLI_RemoteCodes.hpp"

#include <algorithm>
#include <set>

namespace {

TRemoteCodeLists LearnedCodes()
{
    TRemoteCodeLists lists{std::vector<std::string>(41), std::vector<std::string>(41)};
    for (int i = 0; i < 41; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "00FF%02X%02X", i * 6, 255 - i * 6);
        lists.Primary[static_cast<size_t>(i)] = text;
        if (i % 3 == 0) {
            std::snprintf(text, sizeof text, "rc5 %d", i);
            lists.Secondary[static_cast<size_t>(i)] = text;
        }
    }
    lists.Secondary[7] = "00ff0000";  // the primary entry of command 0 in other letters: that one wins
    lists.Secondary[8] = " ";
    return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return -1;
    static const TRemoteCodeLists lists = LearnedCodes();
    static const std::set<uint32_t> known = [] {
        std::set<uint32_t> codes;
        for (int i = 0; i < 41; ++i)
            codes.insert(RemoteCommandCode(i));
        return codes;
    }();

    TRemoteDisplayMod bridge;
    bridge.SetCodeMap(lists, RemoteCommandCode);
    size_t reported = 0;
    bridge.OnIrCode = [&](TRemoteDisplayMod* sender, uint32_t code) {
        FUZZ_CHECK(sender == &bridge && code != 0 && known.count(code) == 1);
        ++reported;
    };
    bridge.ReceiveBytes(std::span<const uint8_t>(data, size));
    // At most one command a line, and a line ends only at a CR.
    FUZZ_CHECK(reported <= static_cast<size_t>(std::count(data, data + size, uint8_t{13})));
    return 0;
}
