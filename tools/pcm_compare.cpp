// pcm_compare: how faithfully a recording holds a reference sound. For tests
// and benchmarks that play a track and record what the sound server played.
//
//   pcm_compare --channels C --rate R REFERENCE RECORDING
//
// Both files are raw signed 16-bit little-endian PCM with C interleaved
// channels at R Hz (the recording may begin and end with silence). Prints one
// "name value" line each:
//   lag            frames of the recording before the reference's first frame
//   sound-ms       from the first to the last sound in the recording
//   reference-ms   length of the reference
//   exact          1 when the reference appears unchanged at lag and every
//                  other frame of the recording is digital silence
//   The recording followed through the reference from lag on, lining up
//   again after each disagreement:
//   inserted-ms    digital silence put into the sound, moving what follows
//                  later (a gap, as when the player's next block came late)
//   lost-ms        reference frames that never play, what follows moving
//                  earlier
//   dropout-ms     digital silence in place of reference frames, what follows
//                  staying in place (a cycle that the sound server played as
//                  silence)
//   changed        frames of sound that do not continue the reference in
//                  order (repeated, reordered or altered sound, or sound
//                  before or after it)
//   gaps           runs of digital silence longer than 5 ms within the sound of
//                  the recording that the reference does not have at that place
//   longest-gap-ms the longest of them
//   snr-db         signal to error ratio of the recording against the
//                  reference, after the best 31-tap linear filter per channel
//                  (which absorbs a fractional delay and a different but
//                  clean resampler, never a gap, a repeat or a click); the
//                  lower of the channels. Runs of 16 or more frames of
//                  digital silence inside the recorded sound are left out.
//
// exact, inserted-ms, lost-ms, dropout-ms and changed compare frames, so they suit a recording at
// the reference's own rate; snr-db suits a resampled one.
// Exits 1 with a message when the files cannot be read or hold no sound.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kTaps = 31;
constexpr int kSoundThreshold = 8;  // |sample| above this is sound, not dither or filter ringing

std::vector<int16_t> ReadPcm(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return out;
}

struct Pcm {
    std::vector<int16_t> s;
    int ch = 2;
    long Frames() const { return static_cast<long>(s.size()) / ch; }
    int At(long frame, int c) const { return s[static_cast<size_t>(frame * ch + c)]; }
    bool Loud(long frame) const
    {
        for (int c = 0; c < ch; ++c)
            if (std::abs(At(frame, c)) > kSoundThreshold)
                return true;
        return false;
    }
    bool Zero(long frame) const
    {
        for (int c = 0; c < ch; ++c)
            if (At(frame, c) != 0)
                return false;
        return true;
    }
    long FirstSound() const
    {
        for (long f = 0; f < Frames(); ++f)
            if (Loud(f))
                return f;
        return -1;
    }
    long LastSound() const
    {
        for (long f = Frames() - 1; f >= 0; --f)
            if (Loud(f))
                return f;
        return -1;
    }
};

// The lag near `guess` that best lines up a second of the reference from
// `from` with the recording.
long BestLag(const Pcm& ref, const Pcm& rec, long from, long guess, long rate)
{
    const long n = std::min(rate, ref.Frames() - from);
    double best = -1e300;
    long bestLag = guess;
    for (long lag = guess - 256; lag <= guess + 256; ++lag) {
        if (from + lag < 0 || from + lag + n > rec.Frames())
            continue;
        double dot = 0, energy = 0;
        for (long f = from; f < from + n; ++f)
            for (int c = 0; c < ref.ch; ++c) {
                const double r = rec.At(f + lag, c);
                dot += r * ref.At(f, c);
                energy += r * r;
            }
        const double score = energy > 0 ? dot / std::sqrt(energy) : 0;
        if (score > best) {
            best = score;
            bestLag = lag;
        }
    }
    return bestLag;
}

// Solves a x = b in place (Gaussian elimination with partial pivoting).
std::vector<double> Solve(std::vector<std::vector<double>> a, std::vector<double> b)
{
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) {
        size_t p = i;
        for (size_t r = i + 1; r < n; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[p][i]))
                p = r;
        std::swap(a[i], a[p]);
        std::swap(b[i], b[p]);
        if (std::fabs(a[i][i]) < 1e-12)
            continue;
        for (size_t r = i + 1; r < n; ++r) {
            const double k = a[r][i] / a[i][i];
            for (size_t c = i; c < n; ++c)
                a[r][c] -= k * a[i][c];
            b[r] -= k * b[i];
        }
    }
    std::vector<double> x(n, 0);
    for (size_t i = n; i-- > 0;) {
        double v = b[i];
        for (size_t c = i + 1; c < n; ++c)
            v -= a[i][c] * x[c];
        x[i] = std::fabs(a[i][i]) < 1e-12 ? 0 : v / a[i][i];
    }
    return x;
}

// Signal to error ratio of one channel after the best kTaps filter on the
// reference, over reference frames [from, to).
double ChannelSnr(const Pcm& ref, const Pcm& rec, const std::vector<bool>& skip, int c, long lag, long from,
                  long to)
{
    const int half = kTaps / 2;
    // The reference from `from - kTaps` to `to + kTaps`, zero outside it.
    std::vector<double> x(static_cast<size_t>(to - from + 2 * kTaps));
    for (long f = from - kTaps; f < to + kTaps; ++f)
        x[static_cast<size_t>(f - from + kTaps)] = (f >= 0 && f < ref.Frames()) ? ref.At(f, c) : 0;
    auto R = [&](long f) { return x[static_cast<size_t>(f - from + kTaps)]; };
    auto X = [&](long f, int k) { return R(f - k); };
    auto used = [&](long f) { return !skip[static_cast<size_t>(f + lag)]; };
    std::vector<double> auto_(kTaps, 0);
    for (int d = 0; d < kTaps; ++d)
        for (long f = from; f < to; ++f)
            if (used(f))
                auto_[static_cast<size_t>(d)] += R(f) * R(f - d);
    std::vector<std::vector<double>> a(kTaps, std::vector<double>(kTaps));
    std::vector<double> b(kTaps, 0);
    for (int i = 0; i < kTaps; ++i)
        for (int j = 0; j < kTaps; ++j)
            a[static_cast<size_t>(i)][static_cast<size_t>(j)] = auto_[static_cast<size_t>(std::abs(i - j))];
    for (int i = 0; i < kTaps; ++i)
        for (long f = from; f < to; ++f)
            if (used(f))
                b[static_cast<size_t>(i)] += rec.At(f + lag, c) * X(f, i - half);
    const auto h = Solve(a, b);
    double signal = 0, error = 0;
    for (long f = from; f < to; ++f) {
        if (!used(f))
            continue;
        double y = 0;
        for (int i = 0; i < kTaps; ++i)
            y += h[static_cast<size_t>(i)] * X(f, i - half);
        const double r = rec.At(f + lag, c);
        signal += r * r;
        error += (r - y) * (r - y);
    }
    if (error <= 0)
        return 200;
    return 10 * std::log10(signal / error);
}

bool SameFrame(const Pcm& a, long fa, const Pcm& b, long fb)
{
    for (int c = 0; c < a.ch; ++c)
        if (a.At(fa, c) != b.At(fb, c))
            return false;
    return true;
}

// Whether the recording from frame f goes on as the reference from r, for
// the next 32 frames (or as many as both have).
bool GoesOnAs(const Pcm& rec, long f, const Pcm& ref, long r)
{
    const long n = std::min({32L, rec.Frames() - f, ref.Frames() - r});
    if (n <= 0)
        return false;
    for (long k = 0; k < n; ++k)
        if (!SameFrame(rec, f + k, ref, r + k))
            return false;
    return true;
}

struct Follow {
    long Inserted = 0, Lost = 0, Dropout = 0, Changed = 0;
};

// Walks the recording through the reference (see the notes at the top). After
// a disagreement it looks up to a second ahead in the reference for where the
// recording goes on, then up to a second back (repeated sound, counted as
// changed frames).
Follow FollowReference(const Pcm& ref, const Pcm& rec, long lag, long rate)
{
    Follow out;
    long f = std::max(lag, 0L);
    long r = std::max(-lag, 0L);
    for (long g = 0; g < f && g < rec.Frames(); ++g)
        out.Changed += rec.Zero(g) ? 0 : 1;
    // Past this many changed frames the recording is not this reference (or
    // is a resampled one): the rest counts as changed without a search.
    constexpr long kGiveUp = 1000;
    while (f < rec.Frames() && r < ref.Frames() && out.Changed <= kGiveUp) {
        if (SameFrame(rec, f, ref, r)) {
            ++f, ++r;
            continue;
        }
        if (rec.Zero(f)) {
            long z = 0;
            while (f + z < rec.Frames() && rec.Zero(f + z))
                ++z;
            if (f + z >= rec.Frames())
                break;  // silence to the end: the rest is lost
            // Where the sound after the silence goes on, nearest to "in place".
            long best = -1;
            for (long d = 0; d <= z + rate && best < 0; ++d) {
                for (const long cand : {r + z - d, r + z + d}) {
                    if (cand >= r && cand <= r + z + rate && GoesOnAs(rec, f + z, ref, cand)) {
                        best = cand;
                        break;
                    }
                }
            }
            if (best < 0) {
                ++out.Changed;
                ++f, ++r;
                continue;
            }
            const long skipped = best - r;
            out.Dropout += std::min(z, skipped);
            out.Inserted += std::max(z - skipped, 0L);
            out.Lost += std::max(skipped - z, 0L);
            f += z;
            r = best;
            continue;
        }
        long found = -1;
        for (long cand = r + 1; cand <= r + rate && cand < ref.Frames(); ++cand)
            if (GoesOnAs(rec, f, ref, cand)) {
                found = cand;
                break;
            }
        if (found < 0) {
            // Sound heard before: a repeat, changed frames all of it.
            for (long cand = r - 1; cand >= std::max(0L, r - rate); --cand)
                if (GoesOnAs(rec, f, ref, cand)) {
                    found = cand;
                    break;
                }
            if (found < 0) {
                ++out.Changed;
                ++f, ++r;
            } else {
                out.Changed += r - found;
                r = found;
            }
            continue;
        }
        out.Lost += found - r;
        r = found;
    }
    out.Lost += ref.Frames() - std::min(r, ref.Frames());
    for (; f < rec.Frames(); ++f)
        out.Changed += rec.Zero(f) ? 0 : 1;
    return out;
}

int Fail(const std::string& what)
{
    std::fprintf(stderr, "pcm_compare: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int channels = 2;
    long rate = 44100;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--channels") == 0 && i + 1 < argc)
            channels = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = std::atol(argv[++i]);
        else
            files.push_back(argv[i]);
    }
    if (files.size() != 2 || channels < 1 || rate < 1000)
        return Fail("usage: pcm_compare --channels C --rate R REFERENCE RECORDING");
    Pcm ref{ReadPcm(files[0]), channels};
    Pcm rec{ReadPcm(files[1]), channels};
    const long refOn = ref.FirstSound();
    const long recOn = rec.FirstSound();
    if (refOn < 0)
        return Fail(std::string("no sound in the reference ") + files[0]);
    if (recOn < 0)
        return Fail(std::string("no sound in the recording ") + files[1]);
    const long recOff = rec.LastSound();
    const long lag = BestLag(ref, rec, refOn, recOn - refOn, rate);

    bool exact = lag >= 0 && lag + ref.Frames() <= rec.Frames();
    for (long f = 0; exact && f < rec.Frames(); ++f) {
        const bool inside = f >= lag && f < lag + ref.Frames();
        for (int c = 0; exact && c < channels; ++c)
            exact = rec.At(f, c) == (inside ? ref.At(f - lag, c) : 0);
    }
    const Follow follow = FollowReference(ref, rec, lag, rate);
    // Frames left out of the ratio: runs of digital silence inside the sound.
    std::vector<bool> skip(static_cast<size_t>(rec.Frames()), false);
    for (long f = recOn, run = 0; f <= recOff + 1; ++f) {
        if (f <= recOff && rec.Zero(f)) {
            ++run;
            continue;
        }
        if (run >= 16)
            for (long g = std::max(0L, f - run - kTaps); g < std::min(rec.Frames(), f + kTaps); ++g)
                skip[static_cast<size_t>(g)] = true;
        run = 0;
    }

    // Runs of digital silence inside the recorded sound where the reference
    // has sound.
    const long minGap = rate / 200;
    long gaps = 0, longest = 0, run = 0;
    for (long f = recOn; f <= recOff + 1; ++f) {
        const long rf = f - lag;
        const bool refSilent = rf < 0 || rf >= ref.Frames() || ref.Zero(rf);
        if (f <= recOff && rec.Zero(f) && !refSilent) {
            ++run;
            continue;
        }
        if (run > minGap) {
            ++gaps;
            longest = std::max(longest, run);
        }
        run = 0;
    }

    const long from = std::max<long>({refOn, kTaps, -lag});
    const long to = std::min(ref.Frames() - kTaps, rec.Frames() - lag);
    double snr = 0;
    if (to > from) {
        snr = 1e9;
        for (int c = 0; c < channels; ++c)
            snr = std::min(snr, ChannelSnr(ref, rec, skip, c, lag, from, to));
    }

    std::printf("lag %ld\n", lag);
    std::printf("sound-ms %.1f\n", (recOff - recOn + 1) * 1000.0 / rate);
    std::printf("reference-ms %.1f\n", ref.Frames() * 1000.0 / rate);
    std::printf("exact %d\n", exact ? 1 : 0);
    std::printf("inserted-ms %.1f\n", follow.Inserted * 1000.0 / rate);
    std::printf("lost-ms %.1f\n", follow.Lost * 1000.0 / rate);
    std::printf("dropout-ms %.1f\n", follow.Dropout * 1000.0 / rate);
    std::printf("changed %ld\n", follow.Changed);
    std::printf("gaps %ld\n", gaps);
    std::printf("longest-gap-ms %.1f\n", longest * 1000.0 / rate);
    std::printf("snr-db %.1f\n", snr);
    return 0;
}
