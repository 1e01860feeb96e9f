// The fake_remote program as a demo script drives it: through its standard
// input, with the port reached through a link in an alias directory.
#include "shared/serial/ComRx.hpp"

#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class TChild {
public:
    // The child's standard input and output are pipes to this process: commands go through
    // toChild_, replies come back through fromChild_.
    explicit TChild(const std::vector<std::string>& args)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe");
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = fdopen(in[1], "w");
        fromChild_ = fdopen(out[0], "r");
    }
    ~TChild()
    {
        // Closing the child's input first gives it end of input; SIGTERM and waitpid then end and
        // reap a child not yet reaped by Wait.
        if (toChild_)
            fclose(toChild_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fromChild_)
            fclose(fromChild_);
    }
    void Say(const std::string& line)
    {
        fputs((line + "\n").c_str(), toChild_);
        fflush(toChild_);
    }
    std::string Line()
    {
        std::array<char, 512> buf{};
        // An empty string means the child's output ended.
        if (!fgets(buf.data(), buf.size(), fromChild_))
            return std::string();
        std::string s(buf.data());
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        // A child ended by a signal gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    FILE* toChild_ = nullptr;
    FILE* fromChild_ = nullptr;
};

}  // namespace

TEST(FakeRemoteTool, SendsCodeLinesAndRecordsFrames)
{
    testsupport::TempDir dir;
    TChild tool({testsupport::BinDir() + "fake_remote", "--link", dir.File("COM2"), "--record", dir.File("frames.txt")});
    // The tool prints "slave /dev/pts/N" only once the device is ready and the --link has been
    // made, so the port may be opened after this line.
    const std::string ready = tool.Line();
    ASSERT_EQ(ready.rfind("slave /dev/pts/", 0), 0u) << ready;

    // The port name COM2 is to be found in the temporary directory, where --link put the link; the
    // variable is unset right after activation, so it does not leak into other tests.
    setenv("ZANDORPLAY_PORT_DIR", dir.Path().c_str(), 1);
    TComRx port;
    TComOptions& o = port.Options();
    o.SetBaudRate(Com_br115200);
    o.SetDataBits(Com_dbEight);
    port.SyncCallbacks = false;
    port.PortName = "COM2";
    std::mutex m;
    std::condition_variable c;
    std::string got;
    // got is shared with OnData, so it is guarded by m, and c lets the test wait until all
    // expected bytes are there.
    port.OnData = [&](void*, uint8_t b) {
        std::lock_guard lock(m);
        got += static_cast<char>(b);
        c.notify_all();
    };
    port.SetActive(true);
    unsetenv("ZANDORPLAY_PORT_DIR");

    // "send" adds a CR and "raw" sends its hex pairs as they are: "7689\r" plus "a\n\r" make the 8
    // bytes awaited below.
    tool.Say("send 7689");
    tool.Say("raw 61 0a 0d");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(c.wait_for(lock, 5s, [&] { return got.size() >= 8; }));
        EXPECT_EQ(got, "7689\ra\n\r");
    }

    // The header A5 A6 A7 with type 4 makes an 8-byte frame whose payload is 01 20 30 00; the "zz"
    // that follows belongs to no frame.
    const uint8_t level[8] = {0xA5, 0xA6, 0xA7, 0x04, 0x01, 0x20, 0x30, 0x00};
    ASSERT_TRUE(port.Write(level, sizeof level, 1000));
    ASSERT_TRUE(port.Write("zz", 2, 1000));
    tool.Say("wait 1 5000");
    EXPECT_EQ(tool.Line(), "frames 1");
    tool.Say("quit");
    EXPECT_EQ(tool.Wait(), 0);

    const std::string record = testsupport::ReadFile(dir.File("frames.txt"));
    // Type 4, length 8, then the hex of the 4 payload bytes.
    EXPECT_NE(record.find(" 4 8 01203000\n"), std::string::npos) << record;
    EXPECT_FALSE(testsupport::FileExists(dir.File("COM2")));  // link removed at the end
}
