#include "service/ZandorPlayUnit1.hpp"

#include <malloc.h>

int main(int argc, char** argv)
{
    // Every track brings short-lived threads (player, reader, device) that
    // allocate megabytes of blocks. With an arena per thread, and the mmap
    // threshold rising after each large free, the memory freed at the end of a
    // track stays with the process; two arenas and a fixed threshold keep the
    // service's footprint near what is in use.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return RunServiceApplication(argc, argv, [] { return std::make_unique<TZandorPlay>(); });
}
