// Rates without a Bxxx constant go through the kernel's termios2 interface.
// Its header declares a struct termios of its own, so it lives apart from the
// code that uses glibc's <termios.h>.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

bool ComSetCustomBaudRate(int fd, uint32_t rate)
{
    struct termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0;
}
