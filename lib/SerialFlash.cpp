#include "SerialFlash.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

ScopedSectorUnprotect::ScopedSectorUnprotect(SectorSelection selection)
    : m_fd(open(devicePath, O_RDWR)), m_selection(selection) {
    if (m_fd < 0) {
        std::cout << "Could not open device to remove sector protection!" << std::endl;
        return;
    }
    if (!isSectorSizeSet()) {
        setSectorSize(65536);
    }
    erase_info_user range;
    range.start = static_cast<uint32_t>(getSectorStart(selection));
    range.length = getSelectionSize(selection);
    // A refused unlock shows up later as an erase or write that the chip ignored.
    (void)ioctl(m_fd, MEMUNLOCK, &range);
}

ScopedSectorUnprotect::~ScopedSectorUnprotect() {
    if (m_fd < 0) {
        std::cout << "Could not open device to enable sector protection!" << std::endl;
        return;
    }
    erase_info_user range;
    range.start = static_cast<uint32_t>(getSectorStart(m_selection));
    range.length = getSelectionSize(m_selection);
    (void)ioctl(m_fd, MEMLOCK, &range);
    close(m_fd);
}
