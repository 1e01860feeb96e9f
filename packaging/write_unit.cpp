// Writes the systemd unit that the package ships: the text that
// "ZandorPlaySvc INSTALL" writes for the same executable and account.
#include "platform/service/ServiceManager.hpp"
#include "service/ZandorPlayUnit1.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVICE-EXECUTABLE UNIT-FILE\n", argv[0]);
        return 2;
    }
    const TServiceConfig config{TZandorPlay::kServiceName, TZandorPlay::kDisplayName, argv[1], SERVICE_AUTO_START,
                                TZandorPlay::kServiceAccount};
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << SystemdUnitText(config);
    out.close();
    if (!out) {
        std::fprintf(stderr, "Cannot write the unit file \"%s\". Check that the build directory is writable.\n",
                     argv[2]);
        return 1;
    }
    return 0;
}
