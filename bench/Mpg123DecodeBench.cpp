// A plain libmpg123 decode of one file, as the yardstick for the player's CPU
// cost. Prints the CPU seconds (user plus system) of the decode.
#include <cstdio>
#include <mpg123.h>
#include <sys/resource.h>
#include <vector>

// CPU time of the whole process, user plus system. Seconds and microseconds are summed separately;
// for example, 900000 µs + 300000 µs adds 1.2 s.
static double Cpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_mpg123_decode FILE.mp3\n");
        return 2;
    }
    // The first reading is taken before mpg123_init, so library set-up counts toward the figure.
    const double before = Cpu();
    mpg123_init();
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h || mpg123_open(h, argv[1]) != MPG123_OK) {
        std::fprintf(stderr, "bench_mpg123_decode: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> buf(65536);
    size_t done = 0, total = 0;
    for (;;) {
        // done is added on every return, including the one that reports MPG123_DONE, so the final
        // bytes are counted.
        const int r = mpg123_read(h, buf.data(), buf.size(), &done);
        total += done;
        // A new format is read through with no other handling; no output format is fixed, so
        // decoding takes whatever the stream gives.
        if (r == MPG123_OK || r == MPG123_NEW_FORMAT)
            continue;
        if (r != MPG123_DONE) {
            std::fprintf(stderr, "bench_mpg123_decode: %s\n", mpg123_strerror(h));
            return 1;
        }
        break;
    }
    mpg123_close(h);
    mpg123_delete(h);
    std::printf("decoded-bytes %zu\ndecode-cpu-seconds %.4f\n", total, Cpu() - before);
    return 0;
}
