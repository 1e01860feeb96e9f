/*
 * Builds MP3 test material at run time. SyntheticPcm makes a deterministic tone-and-sweep signal,
 * and EncodeMp3 writes it as raw samples and runs the lame command line on them. ReferenceDecode
 * decodes a file with libmpg123 into 16-bit samples for comparison. The byte-file helpers and the
 * ID3v2 tag builder serve the tests directly, and no state is kept between calls.
 */
#include "tests/mp3dec/Mp3Fixtures.hpp"

#include <mpg123.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace mp3fixtures {

std::vector<int16_t> SyntheticPcm(int rate, int channels, int ms)
{
    // 64-bit so that rate times ms cannot overflow; 44100 Hz for 2500 ms gives 110250 frames.
    const int64_t frames = int64_t{rate} * ms / 1000;
    std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
    const double pi = std::acos(-1.0);
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase 200t + 900t² sweeps the frequency upward from 200 Hz at 1800 Hz per second.
        const double sweep = std::sin(2 * pi * (200.0 * t + 900.0 * t * t));
        for (int c = 0; c < channels; ++c) {
            const double tone = std::sin(2 * pi * (440.0 + 220.0 * c) * t);
            // Peaks stay within 9000 + 7000 = 16000, so lrint stays in int16 range. The second
            // channel has a 660 Hz tone and the sweep inverted at half strength.
            const double v = 9000.0 * tone + 7000.0 * sweep * (c == 0 ? 1.0 : -0.5);
            pcm[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>(std::lrint(v));
        }
    }
    return pcm;
}

std::string EncodeMp3(const TEncoding& e, const std::string& dir, const std::string& name)
{
    const auto pcm = SyntheticPcm(e.Rate, e.Channels, e.Ms);
    const std::string raw = dir + "/" + name + ".raw";
    const std::string mp3 = dir + "/" + name;
    Bytes bytes(reinterpret_cast<const uint8_t*>(pcm.data()),
                reinterpret_cast<const uint8_t*>(pcm.data()) + pcm.size() * 2);
    WriteBytes(raw, bytes);
    char rate[32];
    // lame takes the raw rate in kHz: 44100 prints as 44.1, 32000 as 32.
    std::snprintf(rate, sizeof rate, "%g", e.Rate / 1000.0);
    const std::string cmd = std::string("lame --quiet -r --signed --little-endian --bitwidth 16 -s ") + rate +
                            (e.Channels == 1 ? " -m m " : " -m j ") + e.LameArgs +
                            (e.Id3v2 ? " --add-id3v2 --tt Fixture --ta ZandorPlay" : "") + " '" + raw + "' '" +
                            mp3 + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("lame failed: " + cmd);
    // The raw file is needed only by lame and is removed once the MP3 exists.
    std::remove(raw.c_str());
    return mp3;
}

Bytes ReferenceDecode(const std::string& path, long* rateOut, int* channelsOut)
{
    mpg123_init();
    int err = 0;
    std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> h(mpg123_new(nullptr, &err), mpg123_delete);
    if (!h || mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK ||
        mpg123_open(h.get(), path.c_str()) != MPG123_OK)
        throw std::runtime_error("mpg123 cannot open " + path);
    long rate = 0;
    int channels = 0, enc = 0;
    if (mpg123_getformat(h.get(), &rate, &channels, &enc) != MPG123_OK)
        throw std::runtime_error("mpg123 finds no format in " + path);
    mpg123_format_none(h.get());
    // Only the file's own rate and channels in signed 16-bit are allowed, so no resampling or
    // mixing enters the reference.
    mpg123_format(h.get(), rate, channels, MPG123_ENC_SIGNED_16);
    Bytes out;
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        size_t done = 0;
        const int r = mpg123_read(h.get(), buf.data(), buf.size(), &done);
        // The bytes of every read are kept before its result is looked at.
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(done));
        if (r == MPG123_DONE)
            break;
        // A format notice is not an error; reading goes on.
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
            throw std::runtime_error("mpg123 fails on " + path);
    }
    if (rateOut)
        *rateOut = rate;
    if (channelsOut)
        *channelsOut = channels;
    return out;
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes Id3v2Tag(uint32_t size)
{
    Bytes tag = {'I', 'D', '3', 3, 0, 0};
    // Syncsafe size, seven bits per byte, high bits first: 300 gives 0, 0, 2, 44.
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<uint8_t>((size >> shift) & 0x7F));
    tag.resize(10 + size, 0);
    return tag;
}

}  // namespace mp3fixtures
