#pragma once

#include "platform/core/FileDescriptor.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the "Zandor Remote" device on a pseudo-terminal, for tests
// and demos. The program opens the pseudo-terminal's slave side (SlavePath, or
// a symbolic link made with LinkAs) as its serial port. The fake sends code
// lines and records every display frame it receives with the monotonic time
// at which its last byte arrived.
//
// Frames start A5 A6 A7 and a type byte; type 1 is 1284 bytes long, type 2
// 1156, types 3 and 4 are 8. Bytes outside a frame are counted as stray.
class TFakeRemote {
public:
    struct TFrame {
        uint8_t type = 0;
        std::vector<uint8_t> bytes;  // the whole frame, header included
        double timeMs = 0;           // CLOCK_MONOTONIC, milliseconds
    };

    // Throws std::runtime_error when no pseudo-terminal can be had.
    TFakeRemote();
    ~TFakeRemote();
    TFakeRemote(const TFakeRemote&) = delete;
    TFakeRemote& operator=(const TFakeRemote&) = delete;

    // Changes with Replug: read it on the thread that replugs.
    const std::string& SlavePath() const { return slavePath_; }
    // Makes path a symbolic link to the slave side (replacing what is there);
    // removed again on destruction.
    void LinkAs(const std::string& path);
    // Appends one line per frame to path: "<ms> <type> <length> <hex of up to
    // 16 payload bytes>"; stray bytes as "<ms> stray <count>".
    void RecordTo(const std::string& path);

    // Sends bytes as they are, waiting while the terminal's input buffer is
    // full; SendLine adds a CR.
    void Send(const std::string& bytes);
    // Sends what the terminal takes now; returns the number of bytes taken.
    size_t TrySend(const std::string& bytes);
    void SendLine(const std::string& text) { Send(text + "\r"); }

    // While reading is off, what the port writes piles up in the terminal's
    // buffers until they are full and the writer has to wait.
    void SetReading(bool on);
    // Closes the master side: the device goes away for whoever has the port open.
    void Hangup();
    // Hangs up (unless it has already) and comes back on a new pseudo-terminal,
    // as a device that was unplugged and plugged in again: SlavePath changes,
    // the link made with LinkAs is moved to the new slave side in one step, and
    // the old slave side is closed. Frames and bytes received so far are kept;
    // a frame cut off by the hang-up is dropped.
    void Replug();

    std::vector<TFrame> Frames() const;
    size_t FrameCount() const;
    size_t StrayBytes() const;
    size_t ReceivedBytes() const;
    // Every byte received so far, in order.
    std::string ReceivedData() const;
    // True when at least n frames (or bytes) have arrived within the time-out.
    bool WaitFrames(size_t n, std::chrono::milliseconds timeout) const;
    bool WaitBytes(size_t n, std::chrono::milliseconds timeout) const;

    static double NowMs();

private:
    // A new pseudo-terminal, raw, its master non-blocking; throws
    // std::runtime_error.
    static void OpenPseudoTerminal(int& master, int& slave, std::string& slavePath);
    void ReaderLoop();
    void Parse(double timeMs);
    void Wake();
    void Log(const std::string& line);

    // Closed by the reader thread on a hang-up; set again only by Replug, while
    // it is closed.
    std::atomic<int> master_{-1};
    int slave_ = -1;  // kept open so that the master never sees a hang-up
    TFileDescriptor wake_;  // eventfd that wakes the reader
    std::string slavePath_;
    std::string link_;
    std::string recordPath_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    bool reading_ = true;
    bool stop_ = false;
    bool hungUp_ = false;
    std::vector<uint8_t> pending_;
    std::vector<TFrame> frames_;
    size_t stray_ = 0;
    size_t received_ = 0;
    std::string all_;

    std::thread reader_;
};
