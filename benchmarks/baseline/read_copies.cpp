// The reads every command on /dev/env needs, and nothing else: for each of its two 64 KiB copies
// (offsets 0 and 0x10000), open the device read-write, ask its geometry (MEMGETINFO), read the copy
// and close the device, the requests a print on /dev/env makes; then write one line to std::cerr.
// scripts/perf-report.sh builds it like the tool and measures its peak RSS beside that of the
// one-line program, so that the memory those reads take (on the simulated board, together with the
// simulator's own) can be told apart from the tool's.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <vector>

int main() {
    constexpr size_t copySize = 0x10000;
    std::vector<unsigned char> copies(2 * copySize);
    for (size_t i = 0; i < 2; ++i) {
        const int fd = ::open("/dev/env", O_RDWR);
        if (fd < 0) {
            std::cerr << "read_copies: cannot open /dev/env" << std::endl;
            return 1;
        }
        mtd_info_user info;
        std::memset(&info, 0, sizeof info);
        const bool ok = ::ioctl(fd, MEMGETINFO, &info) == 0 &&
                        ::pread(fd, copies.data() + i * copySize, copySize,
                                static_cast<off_t>(i * copySize)) == static_cast<ssize_t>(copySize);
        ::close(fd);
        if (!ok) {
            std::cerr << "read_copies: cannot read copy " << i << " of /dev/env" << std::endl;
            return 1;
        }
    }
    // The header bytes of both copies, so that the reads cannot be optimised away.
    std::cerr << "read_copies: " << static_cast<unsigned>(copies[4]) << " "
              << static_cast<unsigned>(copies[copySize + 4]) << std::endl;
    return 0;
}
