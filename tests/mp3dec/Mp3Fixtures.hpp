#pragma once

// MP3 files for tests and benchmarks, encoded with lame from synthetic
// signals at run time, and their reference decoding by libmpg123 itself.

#include <cstdint>
#include <string>
#include <vector>

namespace mp3fixtures {

using Bytes = std::vector<uint8_t>;

struct TEncoding {
    int Rate;              // Hz
    int Channels;          // 1 or 2
    int Ms;                // length of the signal
    std::string LameArgs;  // bit-rate options, e.g. "-b 128" or "-V 2"
    bool Id3v2;            // lame writes an ID3v2 tag in front
};

// A deterministic signal of tones and a sweep, interleaved 16-bit samples.
std::vector<int16_t> SyntheticPcm(int rate, int channels, int ms);

// Encodes SyntheticPcm with lame into dir; returns the file's path.
std::string EncodeMp3(const TEncoding& e, const std::string& dir, const std::string& name);

// Whole-file decoding by libmpg123 (file mode, 16-bit, the file's own rate and
// channels); rate and channels are returned when asked for.
Bytes ReferenceDecode(const std::string& path, long* rate = nullptr, int* channels = nullptr);

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& data);

// An ID3v2.3 tag of exactly 10 + size bytes (syncsafe size, zero padding).
Bytes Id3v2Tag(uint32_t size);

}  // namespace mp3fixtures
