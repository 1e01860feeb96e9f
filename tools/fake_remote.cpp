// fake_remote: a "Zandor Remote" on a pseudo-terminal, driven by commands.
//
//   fake_remote [--link PATH] [--record FILE] [--stay]
//
// Prints "slave <path>" once the device is ready. With --link, PATH becomes a
// symbolic link to it (for instance $ZANDORPLAY_PORT_DIR/COM3). Every frame
// received is appended to FILE (see TFakeRemote::RecordTo). Commands, one a
// line, from standard input:
//   send TEXT      send TEXT followed by CR (a button press)
//   raw HEX...     send bytes given as hex pairs, e.g. "raw 37 36 38 39 0d"
//   sleep MS       wait
//   pause, resume  stop or resume reading from the port
//   wait N MS      wait up to MS for N frames in all; prints "frames <count>"
//   frames         print "frames <count>"
//   hangup         the device goes away
//   replug         the device comes back on a new pseudo-terminal (after a
//                  hang-up, or hanging up first); the --link PATH follows it;
//                  prints "slave <path>"
//   quit           end
// At the end of input the program ends, unless --stay is given: then it runs
// until SIGINT or SIGTERM.
#include "tools/FakeRemote.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

int Usage()
{
    std::cerr << "usage: fake_remote [--link PATH] [--record FILE] [--stay]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string link;
    std::string record;
    bool stay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--link" && i + 1 < argc)
            link = argv[++i];
        else if (a == "--record" && i + 1 < argc)
            record = argv[++i];
        else if (a == "--stay")
            stay = true;
        else
            return Usage();
    }

    try {
        TFakeRemote remote;
        if (!record.empty())
            remote.RecordTo(record);
        if (!link.empty())
            remote.LinkAs(link);
        std::cout << "slave " << remote.SlavePath() << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string cmd;
            in >> cmd;
            if (cmd.empty() || cmd[0] == '#') {
                continue;
            } else if (cmd == "send") {
                std::string text;
                std::getline(in >> std::ws, text);
                remote.SendLine(text);
            } else if (cmd == "raw") {
                std::string bytes;
                std::string hex;
                while (in >> hex)
                    bytes += static_cast<char>(std::strtoul(hex.c_str(), nullptr, 16));
                remote.Send(bytes);
            } else if (cmd == "sleep") {
                unsigned ms = 0;
                in >> ms;
                usleep(ms * 1000u);
            } else if (cmd == "pause" || cmd == "resume") {
                remote.SetReading(cmd == "resume");
            } else if (cmd == "wait") {
                size_t n = 0;
                unsigned ms = 0;
                in >> n >> ms;
                remote.WaitFrames(n, std::chrono::milliseconds(ms));
                std::cout << "frames " << remote.FrameCount() << std::endl;
            } else if (cmd == "frames") {
                std::cout << "frames " << remote.FrameCount() << std::endl;
            } else if (cmd == "hangup") {
                remote.Hangup();
            } else if (cmd == "replug") {
                remote.Replug();
                std::cout << "slave " << remote.SlavePath() << std::endl;
            } else if (cmd == "quit") {
                return 0;
            } else {
                std::cerr << "fake_remote: unknown command \"" << cmd << "\"\n";
            }
        }
        if (stay) {
            std::signal(SIGINT, OnSignal);
            std::signal(SIGTERM, OnSignal);
            while (!g_stop)
                pause();
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
