#include "SerialFlash.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>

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

void SerialFlash::bulkErase() { _erase(0xFF); }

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

void SerialFlash::_flashRead(const std::string& path, const SectorSelection selection) {
    const uint32_t size = getSelectionSize(selection);
    // Cleared, so that bytes the device does not deliver reach the file as 0x00, never as old heap data.
    std::unique_ptr<char[]> buffer(new char[size]);
    memset(buffer.get(), 0x00, size);

    _prepareDeviceStream();
    m_deviceStream.seekg(getSectorStart(selection));
    m_deviceStream.read(buffer.get(), size);

    std::ofstream outputStream(path, std::ios::binary);
    if (outputStream.is_open()) {
        outputStream.write(buffer.get(), size);
    } else {
        std::cout << "Couldn't open file " << path << std::endl;
    }
}

void SerialFlash::_flashWrite(const std::string& path, const SectorSelection selection) {
    const size_t size = min(static_cast<int>(getSelectionSize(selection)), _getFileSize(path));
    std::unique_ptr<char[]> buffer(new char[size]);

    std::ifstream inputStream(path, std::ios::binary);
    if (!inputStream.is_open()) {
        std::cout << "Couldn't open file: " << path << std::endl;
        return;
    }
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
            std::cout << "Can't write " << path << ": can't open " << devicePath << " for erasing" << std::endl;
            return;
        case EraseResult::Refused:
            // Programming flash that was not erased would AND the image into the old contents and
            // leave a scrambled region that looks written.
            std::cout << "Can't write " << path << ": erasing " << devicePath << " failed" << std::endl;
            return;
    }

    ScopedSectorUnprotect unprotect(selection);
    memset(buffer.get(), 0x00, size);
    inputStream.read(buffer.get(), static_cast<std::streamsize>(size));
    m_deviceStream.seekp(getSectorStart(selection));
    m_deviceStream.write(buffer.get(), static_cast<std::streamsize>(size));
    // The chip ignores programs of locked sectors: whatever the stream still buffers must reach the
    // device before the guard locks the region again.
    m_deviceStream.flush();
}
