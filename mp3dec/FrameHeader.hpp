#pragma once

#include <cstdint>

namespace mp3dec {

// One MPEG audio Layer-III frame header.
struct FrameHeader {
    int Version = 0;       // 10 = MPEG-1, 20 = MPEG-2, 25 = MPEG-2.5
    int BitRate = 0;       // bits per second
    int SampleRate = 0;    // Hz
    int Channels = 0;      // 1 or 2
    int FrameBytes = 0;    // whole frame, padding included
    int SamplesPerFrame = 0;
    bool Padding = false;
};

// Parses the four bytes at p. False for anything but a Layer-III header with a
// listed bit rate (free format is refused) and sample rate.
bool ParseFrameHeader(const uint8_t* p, FrameHeader& h);

// The smallest frame, in bytes, that a stream of this sample rate can have.
int MinFrameBytes(int sampleRate);

// Average bytes per second from the "Xing" tag of a variable bit rate stream in the frame at p
// (FrameBytes long), 0 when the frame carries none with frame and byte counts.
uint32_t TagAverageBytesPerSec(const uint8_t* p, const FrameHeader& h);

}  // namespace mp3dec
