#pragma once

#include "tests/support/TestSupport.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A private, headless PipeWire graph for tests of the ALSA backend: one
// timer-driven null sink ("zp-sink", paced in real time, mixing its clients),
// a dummy driver and WirePlumber with its device monitors and the flatpak
// portal switched off, so that it runs without D-Bus. Everything lives in a
// temporary directory (XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_STATE_HOME).
//
// While the graph exists, this process's XDG_RUNTIME_DIR points at it, so the
// ALSA device "pipewire" plays into its sink. The destructor stops exactly
// the processes it started (by pid) and restores the environment.
class PipeWireGraph {
public:
    PipeWireGraph();
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Empty when the graph runs; otherwise why it could not be started.
    const std::string& Error() const { return error_; }
    static constexpr const char* kAlsaDevice = "pipewire";
    static constexpr const char* kSinkName = "zp-sink";

    // Records what the sink plays, bit-exactly at the stream's own rate, into
    // a WAV file (signed 16-bit). Returns when the recorder is linked and
    // receiving. The recording begins with silence.
    class Recording {
    public:
        ~Recording();
        Recording(Recording&& other) noexcept;
        Recording(const Recording&) = delete;
        // Stops the recorder and returns the recorded samples (the WAV data).
        std::string Stop();
        bool Running() const { return pid_ > 0; }
        const std::string& Error() const { return error_; }

    private:
        friend class PipeWireGraph;
        Recording() = default;
        pid_t pid_ = -1;
        std::string path_;
        std::string error_;
    };
    Recording Record(unsigned rate, unsigned channels);

private:
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& log);
    bool WaitSocket();
    bool WaitReady();
    std::vector<std::string> Environment() const;

    TempDir dir_;
    std::string error_;
    pid_t pipewire_ = -1;
    pid_t wireplumber_ = -1;
    std::string oldRuntimeDir_;
    bool hadRuntimeDir_ = false;
    unsigned recordings_ = 0;
};

// Stops a child process that this process started: SIGTERM (or the given
// signal), a wait of up to 3 s, then SIGKILL. Only for pids of our own children.
void StopChild(pid_t pid, int signal);

}  // namespace testsupport
