#pragma once

#include "platform/core/Stream.hpp"
#include "service/control/StreamPlan.hpp"

#include <chrono>
#include <memory>

// Fetches the audio of a track. The cue thread makes the stream, keeps it
// where a stop can abort it, then connects it on its own thread.
class IAudioStreamOpener {
public:
    virtual ~IAudioStreamOpener() = default;
    // A stream for the request, not yet connected.
    virtual std::unique_ptr<TStream> Create(const TAudioRequest& request) = 0;
    // Sends the request and reads the answer's head; true when the body can
    // be read. The stream's Abort, from any thread, ends it at once (false).
    virtual bool Connect(TStream& stream, const TAudioRequest& request) = 0;
};

// Over HTTP: a 32768-byte receive buffer, the body read to the close, 10 s for
// each read and for the whole answer's head.
class THttpAudioStreamOpener : public IAudioStreamOpener {
public:
    static constexpr std::chrono::seconds ReadTimeout{10};
    static constexpr std::chrono::seconds HeadTimeout{10};

    std::unique_ptr<TStream> Create(const TAudioRequest& request) override;
    bool Connect(TStream& stream, const TAudioRequest& request) override;
};
