// Decoding speed of the compression layer against sox, per codec: files that
// sox writes are decoded through the acm calls as the decoding stage makes
// them (a quarter second of source per conversion, BLOCKALIGN, then END), and
// by sox to raw 16-bit samples. Figures are MB (10^6 bytes) of PCM a second;
// sox's figure has its start-up, timed on a file of a tenth of a second,
// taken off. Usage: bench_acm_decode [seconds of audio, default 60]

#include "platform/acm/Acm.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Makes a directory from a mkdtemp template under TMPDIR, or /tmp when that is unset, and removes
// it with all its contents on destruction. Path stays empty when creation fails, and main then
// exits with 1.
struct TempDir {
    std::string Path;
    TempDir()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
        // std::string passed as data().
        std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/acmbench.XXXXXX");
        if (::mkdtemp(tmpl.data()))
            Path = tmpl;
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!Path.empty())
            std::filesystem::remove_all(Path, ec);
    }
};

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file. A missing or unreadable file gives an empty vector, which ParseWave
    // then rejects because it is shorter than 12 bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t U32(const uint8_t* p)
{
    // Little-endian read. The top byte is widened to uint32_t before the 24-bit shift so the
    // result cannot land in an int's sign bit; for example, bytes 10 00 00 00 give 16.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The fmt record and data chunk of a WAVE file.
bool ParseWave(const Bytes& file, Bytes& format, Bytes& data)
{
    // Chunks begin at offset 12, after the 4-byte RIFF tag, the 4-byte total size and the 4-byte
    // form type.
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0)
        return false;
    // Each chunk has a 4-byte id, a 4-byte little-endian size and then a body. The walk stops when
    // fewer than 8 bytes remain for another header.
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const uint32_t size = U32(file.data() + pos + 4);
        const auto body = file.begin() + static_cast<ptrdiff_t>(pos + 8);
        // A body whose declared size runs past the end of the file is cut at the file's end.
        const auto end = file.begin() + static_cast<ptrdiff_t>(std::min<size_t>(file.size(), pos + 8 + size));
        if (std::memcmp(file.data() + pos, "fmt ", 4) == 0)
            format.assign(body, end);
        else if (std::memcmp(file.data() + pos, "data", 4) == 0)
            data.assign(body, end);
        // Bodies of odd size carry one pad byte, so a size of 5 advances the position by 8 + 5 + 1
        // = 14.
        pos += 8 + size + (size & 1);
    }
    // A short fmt record, such as 16 bytes with no cbSize, is zero-padded to WAVEFORMATEX size so
    // that main's cast reads only owned bytes, with cbSize then reading 0.
    if (format.size() < sizeof(WAVEFORMATEX))
        format.resize(sizeof(WAVEFORMATEX), 0);
    // Success depends only on a non-empty data chunk. The fmt record may have been missing and is
    // then all zeros.
    return !data.empty();
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

bool Run(const std::string& command)
{
    // std::system returns 0 only when the shell ran and the command exited with status 0.
    return std::system(command.c_str()) == 0;
}

// Decodes `data` once through the calls; returns the PCM bytes, 0 on failure.
size_t AcmDecode(const WAVEFORMATEX& src, const Bytes& data)
{
    // Only the format tag is set. With ACM_FORMATSUGGESTF_WFORMATTAG, the suggestion fills in the
    // rest of a PCM format to match the source.
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    if (acmFormatSuggest(nullptr, &src, &pcm, sizeof pcm, ACM_FORMATSUGGESTF_WFORMATTAG) != MMSYSERR_NOERROR)
        return 0;
    HACMSTREAM h = nullptr;
    if (acmStreamOpen(&h, nullptr, &src, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR)
        return 0;
    // A quarter second of source: for example, nAvgBytesPerSec 176400 gives 44100 bytes. Below 4
    // bytes a second, the block falls back to 2048 bytes.
    const uint32_t srcBlock = src.nAvgBytesPerSec >= 4 ? src.nAvgBytesPerSec / 4 : 2048;
    uint32_t dstBlock = 0;
    // dstBlock becomes the PCM size the stream reports for srcBlock source bytes, and it sizes the
    // output buffer.
    acmStreamSize(h, srcBlock, &dstBlock, ACM_STREAMSIZEF_SOURCE);
    // Both buffers hold two blocks, so bytes left over from a BLOCKALIGN conversion plus a newly
    // copied block still fit, and the output has room for them.
    Bytes in(2 * size_t{srcBlock}), out(2 * size_t{dstBlock});
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    hdr.pbSrc = in.data();
    hdr.cbSrcLength = static_cast<uint32_t>(in.size());
    hdr.pbDst = out.data();
    hdr.cbDstLength = static_cast<uint32_t>(out.size());
    // The header is prepared once with the full buffer lengths and reused for every conversion;
    // only cbSrcLength changes between calls.
    acmStreamPrepareHeader(h, &hdr, 0);
    size_t pos = 0, pending = 0, total = 0;
    // The guard caps the loop at 2^24 conversions.
    for (int guard = 0; guard < 1 << 24; ++guard) {
        // Tops the input buffer up to its capacity from the rest of data. pending counts the bytes
        // in the buffer that the codec has not yet consumed.
        const size_t n = std::min(data.size() - pos, in.size() - pending);
        std::memcpy(in.data() + pending, data.data() + pos, n);
        pos += n;
        pending += n;
        // Once all of data has been copied in, the END flag lets the codec flush a trailing
        // partial block that BLOCKALIGN would hold back.
        const bool last = pos == data.size();
        hdr.cbSrcLength = static_cast<uint32_t>(pending);
        if (acmStreamConvert(h, &hdr, last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN) !=
            MMSYSERR_NOERROR)
            break;
        total += hdr.cbDstLengthUsed;
        // Moves the unconsumed tail to the front, so the next copy appends after it and the codec
        // sees contiguous input.
        std::memmove(in.data(), in.data() + hdr.cbSrcLengthUsed, pending - hdr.cbSrcLengthUsed);
        pending -= hdr.cbSrcLengthUsed;
        // Ends after a final conversion once everything is consumed, or once the codec consumes
        // nothing; in the second case repeating the call could not make progress.
        if (last && (pending == 0 || hdr.cbSrcLengthUsed == 0))
            break;
    }
    // The prepared length is restored before unpreparing, so the header carries the lengths it was
    // prepared with.
    hdr.cbSrcLength = static_cast<uint32_t>(in.size());
    acmStreamUnprepareHeader(h, &hdr, 0);
    acmStreamClose(h, 0);
    return total;
}

// The fastest of `runs` runs of a shell command, in seconds.
double TimeCommand(const std::string& command, int runs)
{
    // 1e9 is the starting value for the minimum. Any failed run makes the whole measurement -1,
    // which main reports as failed.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        if (!Run(command))
            return -1;
        best = std::min(best, Seconds(t0, Clock::now()));
    }
    return best;
}

// One codec row: the sox options that encode it, the sample rate and channel count of its test
// audio, and Scale, which multiplies the requested length.
struct Codec {
    const char* Name;
    const char* SoxOptions;
    int Rate;
    int Channels;
    double Scale;  // times the audio length: slow codecs at low rates get longer files
};

}  // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument reads as 0 seconds.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    TempDir dir;
    if (dir.Path.empty())
        return 1;
    const Codec codecs[] = {
        {"A-law", "-e a-law", 44100, 2, 1},
        {"mu-law", "-e u-law", 44100, 2, 1},
        {"IMA ADPCM", "-e ima-adpcm", 44100, 2, 1},
        {"MS ADPCM", "-e ms-adpcm", 44100, 2, 1},
        {"GSM 6.10", "-e gsm-full-rate", 8000, 1, 5},
    };
    // Only the GSM row has a Scale of 5, which matches the "seconds * 5" printed here.
    std::printf("%.0f s of audio (GSM: %.0f s at 8 kHz mono; the others 44.1 kHz stereo)\n", seconds, seconds * 5);
    std::printf("%-10s %12s %12s %12s %8s\n", "codec", "PCM MB", "ours MB/s", "sox MB/s", "ours/sox");
    int status = 0;
    for (const Codec& c : codecs) {
        // Each codec's files share a base named by its index in the array; for example, the third
        // row writes 2src.wav, 2.wav, 2tiny_src.wav and 2_tiny.wav in the directory.
        const std::string base = dir.Path + "/" + std::to_string(&c - codecs);
        // Stereo files get two sine tones, mono files one. gain -6 keeps the tones below full
        // scale.
        const std::string tones = std::string(c.Channels == 2 ? " sine 440 sine 1234" : " sine 440") + " gain -6";
        const std::string head = "sox -D -n -r " + std::to_string(c.Rate) + " -c " + std::to_string(c.Channels) +
                                 " -b 16 ";
        char length[32];
        // For example, 60 seconds with Scale 5 gives "300.000".
        std::snprintf(length, sizeof length, "%.3f", seconds * c.Scale);
        // Makes a full-length 16-bit source and encodes it, then does the same for a 0.1 s source.
        // If any of the four sox runs fails, the codec is skipped and the exit status becomes 1.
        if (!Run(head + base + "src.wav synth " + length + tones) ||
            !Run("sox -D " + base + "src.wav " + c.SoxOptions + " " + base + ".wav") ||
            !Run(head + base + "tiny_src.wav synth 0.1" + tones) ||
            !Run("sox -D " + base + "tiny_src.wav " + c.SoxOptions + " " + base + "_tiny.wav")) {
            std::printf("%-10s could not make the files\n", c.Name);
            status = 1;
            continue;
        }
        Bytes format, data;
        if (!ParseWave(ReadBytes(base + ".wav"), format, data)) {
            std::printf("%-10s no data\n", c.Name);
            status = 1;
            continue;
        }
        // ParseWave has padded format to at least sizeof(WAVEFORMATEX), so this view reads only
        // bytes the vector owns.
        const auto& src = *reinterpret_cast<const WAVEFORMATEX*>(format.data());

        // Ours: repeated until a second has passed, the fastest run counts.
        double best = 1e9;
        size_t pcm = 0;
        const auto start = Clock::now();
        // At least 3 runs and at most 20; after the third, runs continue only while less than a
        // second has passed since the first.
        for (int i = 0; i < 20 && (i < 3 || Seconds(start, Clock::now()) < 1.0); ++i) {
            const auto t0 = Clock::now();
            // pcm keeps the byte count of the last run. A failed decode returns 0, which fails the
            // codec below.
            pcm = AcmDecode(src, data);
            best = std::min(best, Seconds(t0, Clock::now()));
        }
        const std::string soxArgs = " -t raw -e signed -b 16 /dev/null";
        // The full file is timed 3 times and the tiny file 5 times, and the best of each is used.
        // The tiny time stands for sox's start-up and is subtracted below.
        const double soxFull = TimeCommand("sox -D " + base + ".wav" + soxArgs, 3);
        const double soxTiny = TimeCommand("sox -D " + base + "_tiny.wav" + soxArgs, 5);
        // The full-file time must be positive, while the tiny-file time may be 0.
        if (pcm == 0 || soxFull <= 0 || soxTiny < 0) {
            std::printf("%-10s failed\n", c.Name);
            status = 1;
            continue;
        }
        const double mb = static_cast<double>(pcm) / 1e6;
        const double ours = mb / best;
        // The difference is floored at 1 µs so that it never divides by zero or a negative. For
        // example, 60 s of 44.1 kHz stereo gives 10.584 MB; with soxFull 0.05 and soxTiny 0.02 the
        // rate is 10.584 / 0.03 ≈ 352.8 MB/s.
        const double sox = mb / std::max(1e-6, soxFull - soxTiny);
        std::printf("%-10s %12.1f %12.1f %12.1f %8.2f\n", c.Name, mb, ours, sox, ours / sox);
    }
    return status;
}
