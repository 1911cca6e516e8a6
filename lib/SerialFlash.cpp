#include "SerialFlash.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "DeviceLock.h"

namespace {

constexpr unsigned kSectors = 8;

unsigned lowestSector(SectorSelection mask) {
    unsigned n = 0;
    while (n + 1 < kSectors && !(mask & (1u << n))) {
        ++n;
    }
    return n;
}

unsigned highestSector(SectorSelection mask) {
    unsigned n = kSectors - 1;
    while (n > 0 && !(mask & (1u << n))) {
        --n;
    }
    return n;
}

// The sectors first to last.
SectorSelection sectorRun(unsigned first, unsigned last) {
    return static_cast<SectorSelection>(((1u << (last + 1)) - 1) & ~((1u << first) - 1));
}

// The sectors that the selection's byte range covers: as many as it selects, from its lowest one
// (a selection with a gap stands for such a run).
SectorSelection rangeSectors(SectorSelection selection) {
    if (selection == 0) {
        return 0;
    }
    unsigned count = 0;
    for (unsigned n = 0; n < kSectors; ++n) {
        count += (selection >> n) & 1u;
    }
    const unsigned first = lowestSector(selection);
    return sectorRun(first, first + count - 1);
}

erase_info_user byteRange(SectorSelection run) {
    erase_info_user range;
    range.start = static_cast<uint32_t>(getSectorStart(run));
    range.length = getSelectionSize(run);
    return range;
}

}  // namespace

ScopedSectorUnprotect::ScopedSectorUnprotect(SectorSelection selection)
    : m_fd(open(devicePath, O_RDWR)), m_selection(selection), m_lockedBefore(0), m_checked(false) {
    if (m_fd < 0) {
        std::cout << "Could not open device to remove sector protection!" << std::endl;
        return;
    }
    if (!isSectorSizeSet()) {
        setSectorSize(65536);
    }
    const SectorSelection range = rangeSectors(selection);
    if (range != 0) {
        // Which sectors are locked now, so that the end locks them again whatever a wider unlock
        // below releases. The first refused query means the device cannot tell: no checks then.
        m_checked = true;
        for (unsigned n = 0; n < kSectors && m_checked; ++n) {
            const int locked = _queryLocked(static_cast<SectorSelection>(1u << n));
            m_checked = locked >= 0;
            if (locked > 0) {
                m_lockedBefore = static_cast<SectorSelection>(m_lockedBefore | (1u << n));
            }
        }
    }
    erase_info_user unlock = byteRange(selection);
    (void)ioctl(m_fd, MEMUNLOCK, &unlock);
    if (m_checked && !_allUnlocked(range)) {
        _widenUnlock(range);
    }
}

ScopedSectorUnprotect::~ScopedSectorUnprotect() {
    if (m_fd < 0) {
        std::cout << "Could not open device to enable sector protection!" << std::endl;
        return;
    }
    erase_info_user lock = byteRange(m_selection);
    (void)ioctl(m_fd, MEMLOCK, &lock);
    if (m_checked && isSectorSizeSet()) {
        const SectorSelection target =
            static_cast<SectorSelection>(m_lockedBefore | rangeSectors(m_selection));
        if (!_allLocked(target)) {
            _widenLock(target);
        }
    }
    close(m_fd);
}

int ScopedSectorUnprotect::_queryLocked(SectorSelection run) const {
    erase_info_user range = byteRange(run);
    const int result = ioctl(m_fd, MEMISLOCKED, &range);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

bool ScopedSectorUnprotect::_allUnlocked(SectorSelection mask) const {
    // Per sector: MEMISLOCKED over a range says "locked" only when all of it is.
    for (unsigned n = 0; n < kSectors; ++n) {
        if ((mask & (1u << n)) && _queryLocked(static_cast<SectorSelection>(1u << n)) != 0) {
            return false;
        }
    }
    return true;
}

bool ScopedSectorUnprotect::_allLocked(SectorSelection mask) const {
    unsigned n = 0;
    while (n < kSectors) {
        if (!(mask & (1u << n))) {
            ++n;
            continue;
        }
        unsigned last = n;
        while (last + 1 < kSectors && (mask & (1u << (last + 1)))) {
            ++last;
        }
        if (_queryLocked(sectorRun(n, last)) != 1) {
            return false;
        }
        n = last + 1;
    }
    return true;
}

void ScopedSectorUnprotect::_request(unsigned long request, SectorSelection run) const {
    erase_info_user range = byteRange(run);
    (void)ioctl(m_fd, request, &range);
}

void ScopedSectorUnprotect::_widenUnlock(SectorSelection range) const {
    // A block-protect chip unlocks a range only together with every locked sector on one side of it:
    // the wider ranges end at the selection, at the locked sectors' edge or at the chip's edge.
    const unsigned first = lowestSector(range), last = highestSector(range);
    unsigned starts[] = {first, first, 0};
    unsigned ends[] = {last, last, kSectors - 1};
    if (m_lockedBefore != 0) {
        starts[1] = std::min(first, lowestSector(m_lockedBefore));
        ends[1] = std::max(last, highestSector(m_lockedBefore));
    }
    std::vector<std::pair<unsigned, unsigned>> wider;  // (first, last), smallest first
    for (unsigned a : starts) {
        for (unsigned b : ends) {
            if (!(a == first && b == last)) {
                wider.emplace_back(a, b);
            }
        }
    }
    // Shorter first; of two of a length, the one reaching lower, as the chip's protected region
    // lies at its top.
    std::sort(wider.begin(), wider.end(),
              [](const std::pair<unsigned, unsigned>& x, const std::pair<unsigned, unsigned>& y) {
                  return x.second - x.first != y.second - y.first ? x.second - x.first < y.second - y.first
                                                                  : x.first < y.first;
              });
    wider.erase(std::unique(wider.begin(), wider.end()), wider.end());
    for (const auto& run : wider) {
        _request(MEMUNLOCK, sectorRun(run.first, run.second));
        if (_allUnlocked(range)) {
            return;
        }
    }
}

void ScopedSectorUnprotect::_widenLock(SectorSelection target) const {
    // A block-protect chip locks only regions that end at sector 7, and rounds others down to one
    // of the sizes it has: grow the region downwards until it covers the target.
    for (int first = static_cast<int>(lowestSector(target)); first >= 0; --first) {
        _request(MEMLOCK, sectorRun(static_cast<unsigned>(first), kSectors - 1));
        if (_allLocked(target)) {
            return;
        }
    }
}

namespace {

// The smaller of a region length and a file length, compared as signed 64-bit values, as a byte count.
size_t min(int s0, std::streampos s1) {
    const int64_t a = s0;
    const int64_t b = static_cast<std::streamoff>(s1);
    return a < b ? static_cast<size_t>(a) : static_cast<size_t>(b);
}

}  // namespace

SerialFlash::SerialFlash() : m_deviceStream(devicePath, std::ios::in | std::ios::out | std::ios::binary) {
    if (!m_deviceStream.is_open()) {
        const std::ios::iostate state = m_deviceStream.rdstate();
        const int flags = ((state & std::ios::badbit) ? 1 : 0) | ((state & std::ios::eofbit) ? 2 : 0) |
                          ((state & std::ios::failbit) ? 4 : 0);
        std::cout << "Can't open " << devicePath << ": " << flags << std::endl;
        return;
    }
    setSectorSize(65536);
    m_deviceStream.rdbuf()->pubsetbuf(m_buffer, sizeof m_buffer);
}

SerialFlash::~SerialFlash() = default;

void SerialFlash::bulkErase() {
    DeviceLock chipLock(devicePath);
    _erase(0xFF);
}

void SerialFlash::readBootstrap(const std::string& path) { _flashRead(path, 0x01); }
void SerialFlash::readUboot(const std::string& path) { _flashRead(path, 0x3E); }
void SerialFlash::readEnvironment0(const std::string& path) { _flashRead(path, 0x40); }
void SerialFlash::readEnvironment1(const std::string& path) { _flashRead(path, 0x80); }

void SerialFlash::writeBootstrap(const std::string& path) { _flashWrite(path, 0x01); }
void SerialFlash::writeUboot(const std::string& path) { _flashWrite(path, 0x3E); }
void SerialFlash::writeEnvironment0(const std::string& path) { _flashWrite(path, 0x40); }
void SerialFlash::writeEnvironment1(const std::string& path) { _flashWrite(path, 0x80); }

std::streampos SerialFlash::_getFileSize(const std::string& path) const {
    std::ifstream file(path, std::ios::binary);
    // On a file that cannot be opened both positions read back as the failure position, giving 0.
    std::streampos size = file.tellg();
    file.seekg(0, std::ios::end);
    size = file.tellg() - size;
    file.close();
    return size;
}

SerialFlash::EraseResult SerialFlash::_erase(SectorSelection selection) {
    const int fd = open(devicePath, O_RDWR);
    if (fd < 0) {
        return EraseResult::NoDevice;
    }
    ScopedSectorUnprotect unprotect(selection);
    erase_info_user eraseInfo;
    eraseInfo.start = static_cast<uint32_t>(getSectorStart(selection));
    eraseInfo.length = getSelectionSize(selection);
    // One request over the whole selection, not one per sector.
    const int result = ioctl(fd, MEMERASE, &eraseInfo);
    close(fd);
    return result < 0 ? EraseResult::Refused : EraseResult::Erased;
}

bool SerialFlash::_prepareDeviceStream() {
    // A read that met the end of the data leaves eofbit and failbit set, and a stream in that state
    // ignores every later seek, read and write. A bad state (a failed device read or write) is kept.
    m_deviceStream.clear(m_deviceStream.rdstate() & std::ios::badbit);
    return m_deviceStream.is_open() && !m_deviceStream.bad();
}

const char* SerialFlash::_regionName(SectorSelection selection) {
    switch (selection) {
        case 0x01:
            return "bootstrap";
        case 0x3E:
            return "U-Boot";
        case 0x40:
            return "environment 0";
        case 0x80:
            return "environment 1";
        default:
            return "selected";
    }
}

void SerialFlash::_flashRead(const std::string& path, const SectorSelection selection) {
    DeviceLock chipLock(devicePath);
    const uint32_t size = getSelectionSize(selection);
    std::unique_ptr<char[]> buffer(new char[size]);

    _prepareDeviceStream();
    m_deviceStream.seekg(getSectorStart(selection));
    m_deviceStream.read(buffer.get(), size);
    // A failed seek or read delivers nothing; a read that met an error or the end of the data,
    // fewer bytes than asked.
    const std::streamsize delivered = m_deviceStream.gcount();
    if (delivered < static_cast<std::streamsize>(size)) {
        std::cout << "Reading the " << _regionName(selection) << " region of " << devicePath
                  << " failed after " << delivered << " of " << size << " bytes" << std::endl;
    }

    std::ofstream outputStream(path, std::ios::binary);
    if (outputStream.is_open()) {
        // Only what the device delivered: a backup that is shorter than its region is plainly
        // incomplete, one padded to full length would look good.
        outputStream.write(buffer.get(), delivered);
    } else {
        std::cout << "Couldn't open file " << path << std::endl;
    }
}

void SerialFlash::_flashWrite(const std::string& path, const SectorSelection selection) {
    // Only a regular file has a length to cut the image to: a pipe would leave the region erased
    // and empty, a directory filled with zeros. Checked before the file is opened, since opening a
    // FIFO waits for a writer. A path that does not exist is left to the open below.
    struct stat status;
    const bool statted = stat(path.c_str(), &status) == 0;
    if (statted && !S_ISREG(status.st_mode)) {
        std::cout << "Can't write " << path << ": not a regular file" << std::endl;
        return;
    }
    std::ifstream inputStream(path, std::ios::binary);
    if (!inputStream.is_open()) {
        std::cout << "Couldn't open file: " << path << std::endl;
        return;
    }
    // Files of /proc are regular but cannot be sought to their end.
    const std::streampos fileSize = _getFileSize(path);
    if (!statted || fileSize < 0) {
        std::cout << "Can't write " << path << ": its length cannot be determined" << std::endl;
        return;
    }
    const size_t size = min(static_cast<int>(getSelectionSize(selection)), fileSize);

    DeviceLock chipLock(devicePath);
    // What can be checked beforehand is checked before the erase: an erased bootstrap or boot
    // loader region that is never written leaves the board unable to start.
    if (!_prepareDeviceStream()) {
        std::cout << "Can't write " << path << ": " << devicePath << " not usable" << std::endl;
        return;
    }
    switch (_erase(selection)) {
        case EraseResult::Erased:
            break;
        case EraseResult::NoDevice:
            std::cout << "Can't write " << path << ": can't open " << devicePath << " for erasing"
                      << std::endl;
            return;
        case EraseResult::Refused:
            // Programming flash that was not erased would AND the image into the old contents and
            // leave a scrambled region that looks written.
            std::cout << "Can't write " << path << ": erasing " << devicePath << " failed" << std::endl;
            return;
    }

    ScopedSectorUnprotect unprotect(selection);
    // Cleared, so that a file that shrank since it was sized gives zeros, never old heap data.
    std::unique_ptr<char[]> buffer(new char[size]());
    inputStream.read(buffer.get(), static_cast<std::streamsize>(size));
    m_deviceStream.seekp(getSectorStart(selection));
    m_deviceStream.write(buffer.get(), static_cast<std::streamsize>(size));
    // The chip ignores programs of locked sectors: whatever the stream still buffers must reach the
    // device before the guard locks the region again.
    m_deviceStream.flush();
    if (!m_deviceStream) {
        std::cout << "Can't write " << path << ": writing the " << _regionName(selection) << " region of "
                  << devicePath << " failed" << std::endl;
    }
}
