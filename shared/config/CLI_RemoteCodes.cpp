/*
 * Maps each remote command index to a fixed name and a standard infrared code, both read from one
 * constant table, and builds the empty per-command code list that the settings keep. Indexes
 * outside 0..40 give an empty name or code 0 instead of reading past the table.
 */
#include "shared/config/CLI_RemoteCodes.hpp"

#include <array>

namespace {

struct RemoteCommand {
    const char* Name;
    uint32_t Code;
};

// Row order is the command index, so moving a row changes which learned code and which name each
// settings row stands for.
constexpr std::array<RemoteCommand, kRemoteCommandCount> kCommands{{
    {"0", 0x76899867},
    {"1", 0x7689F00F},
    {"2", 0x768908F7},
    {"3", 0x76898877},
    {"4", 0x768948B7},
    {"5", 0x7689C837},
    {"6", 0x768928D7},
    {"7", 0x7689A857},
    {"8", 0x76896897},
    {"9", 0x7689E817},
    {"arrow down", 0x7689B04F},
    {"arrow left", 0x7689906F},
    {"arrow right", 0x7689D02F},
    {"arrow up", 0x7689E01F},
    {"volume down", 0x768900FF},
    {"volume up", 0x7689807F},
    {"power", 0x768940BF},
    {"rew", 0x7689C03F},
    {"pause", 0x768920DF},
    {"fwd", 0x7689A05F},
    {"add", 0x7689609F},
    {"play", 0x768910EF},
    {"search", 0x768958A7},
    {"shuffle", 0x7689D827},
    {"repeat", 0x768938C7},
    {"sleep", 0x7689B847},
    {"now playing", 0x76897887},
    {"size", 0x7689F807},
    {"brightness", 0x768904FB},
    {"favorites", 0x768918E7},
    {"browse", 0x7689708F},
    {"power on", 0x76898F70},
    {"power off", 0x76898778},
    {"home", 0x768922DD},
    {"menu browse album", 0x76897C83},
    {"menu browse artist", 0x7689748B},
    {"menu browse playlists", 0x76897A85},
    {"menu browse music", 0x7689728D},
    {"menu search artist", 0x768954AB},
    {"menu search album", 0x76895CA3},
    {"menu search song", 0x768952AD},
}};

bool InRange(int index)
{
    // Each table read goes through this check; negative indexes fail here too.
    return index >= 0 && index < kRemoteCommandCount;
}

}  // namespace

std::string RemoteCommandName(int index)
{
    return InRange(index) ? kCommands[static_cast<size_t>(index)].Name : std::string();
}

uint32_t RemoteCommandCode(int index)
{
    return InRange(index) ? kCommands[static_cast<size_t>(index)].Code : 0;
}

void InitRemoteCodeList(TStringList& list)
{
    // Each row stores its own index as its Object, so it keeps its command index. The texts start
    // empty, which means no code has been learned.
    list.assign(kRemoteCommandCount, TStringItem{});
    for (int i = 0; i < kRemoteCommandCount; ++i)
        list[static_cast<size_t>(i)].Object = i;
}
