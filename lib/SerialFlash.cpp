#include "SerialFlash.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "DeviceLock.h"
#include "SignalHold.h"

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

// A descriptor closed at the end of the scope (close() may also be asked for, to check its result).
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Reads up to _n bytes at _offset: fewer only at the end of the data or on an error, which stops it
// and is told in *_failed when asked for.
size_t preadFully(int fd, char* _buf, size_t _n, off_t _offset, bool* _failed = nullptr) {
    size_t done = 0;
    bool failed = false;
    while (done < _n) {
        const ssize_t r = ::pread(fd, _buf + done, _n - done, _offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            failed = r < 0;
            break;
        }
        done += static_cast<size_t>(r);
    }
    if (_failed != nullptr) {
        *_failed = failed;
    }
    return done;
}

// Writes _n bytes at the file position; returns how many got there. A write that moves nothing
// counts as a failure, so a device that takes no byte cannot keep the loop going.
size_t writeFully(int fd, const char* _data, size_t _n) {
    size_t done = 0;
    while (done < _n) {
        const ssize_t r = ::write(fd, _data + done, _n - done);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        done += static_cast<size_t>(r);
    }
    return done;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether fstat tells of a change between two looks at one open file.
bool changed(const struct stat& before, const struct stat& after) {
    return before.st_dev != after.st_dev || before.st_ino != after.st_ino ||
           before.st_size != after.st_size || !sameTime(before.st_mtim, after.st_mtim) ||
           !sameTime(before.st_ctim, after.st_ctim);
}

// The bootstrap and the boot loader: an erased region of these leaves the board unable to start.
bool bootRegion(SectorSelection selection) { return selection == 0x01 || selection == 0x3E; }

// The folder of a path and the name in it ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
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
    // Nothing but a kill stops the erase between its unlock and its relock.
    SignalHold hold;
    _erase(0xFF);
}

void SerialFlash::readBootstrap(const std::string& path) { (void)_flashRead(path, 0x01); }
void SerialFlash::readUboot(const std::string& path) { (void)_flashRead(path, 0x3E); }
void SerialFlash::readEnvironment0(const std::string& path) { (void)_flashRead(path, 0x40); }
void SerialFlash::readEnvironment1(const std::string& path) { (void)_flashRead(path, 0x80); }

void SerialFlash::writeBootstrap(const std::string& path) { (void)_flashWrite(path, 0x01); }
void SerialFlash::writeUboot(const std::string& path) { (void)_flashWrite(path, 0x3E); }
void SerialFlash::writeEnvironment0(const std::string& path) { (void)_flashWrite(path, 0x40); }
void SerialFlash::writeEnvironment1(const std::string& path) { (void)_flashWrite(path, 0x80); }

SerialFlash::Result SerialFlash::tryReadBootstrap(const std::string& path) { return _flashRead(path, 0x01); }
SerialFlash::Result SerialFlash::tryReadUboot(const std::string& path) { return _flashRead(path, 0x3E); }
SerialFlash::Result SerialFlash::tryReadEnvironment0(const std::string& path) {
    return _flashRead(path, 0x40);
}
SerialFlash::Result SerialFlash::tryReadEnvironment1(const std::string& path) {
    return _flashRead(path, 0x80);
}

SerialFlash::Result SerialFlash::tryWriteBootstrap(const std::string& path) {
    return _flashWrite(path, 0x01);
}
SerialFlash::Result SerialFlash::tryWriteUboot(const std::string& path) { return _flashWrite(path, 0x3E); }
SerialFlash::Result SerialFlash::tryWriteEnvironment0(const std::string& path) {
    return _flashWrite(path, 0x40);
}
SerialFlash::Result SerialFlash::tryWriteEnvironment1(const std::string& path) {
    return _flashWrite(path, 0x80);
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

SerialFlash::Result SerialFlash::_flashRead(const std::string& path, const SectorSelection selection) {
    DeviceLock chipLock(devicePath);
    const uint32_t size = getSelectionSize(selection);
    std::unique_ptr<char[]> buffer(new char[size]);

    _prepareDeviceStream();
    m_deviceStream.seekg(getSectorStart(selection));
    m_deviceStream.read(buffer.get(), size);
    // A failed seek or read delivers nothing; a read that met an error or the end of the data,
    // fewer bytes than asked. Nothing is stored then: a backup that is not the whole region is no
    // backup, and an older one of the same name is worth more. A region of no bytes (the sector
    // size unset, as with the device missing) is no region either.
    const std::streamsize delivered = m_deviceStream.gcount();
    if (delivered == 0 || delivered < static_cast<std::streamsize>(size)) {
        std::cout << "Reading the " << _regionName(selection) << " region of " << devicePath
                  << " failed after " << delivered << " of " << size << " bytes" << std::endl;
        return Result::DeviceReadFailed;
    }
    return _store(path, buffer.get(), size, selection);
}

SerialFlash::Result SerialFlash::_store(const std::string& path, const char* _data, size_t _size,
                                        SectorSelection selection) const {
    auto notOpened = [&] {
        std::cout << "Couldn't open file " << path << std::endl;
        return Result::OutputNotOpened;
    };
    auto failed = [&](size_t stored) {
        std::cout << "Storing the " << _regionName(selection) << " region in " << path << " failed after "
                  << stored << " of " << _size << " bytes" << std::endl;
        return Result::OutputWriteFailed;
    };
    struct stat target;
    const bool exists = stat(path.c_str(), &target) == 0;
    if (exists && !S_ISREG(target.st_mode)) {
        // A device or a FIFO cannot be replaced by a file: it is written as it is, every write checked.
        Descriptor out(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (out.get() < 0) {
            return notOpened();
        }
        const size_t written = writeFully(out.get(), _data, _size);
        if (!out.close() || written < _size) {
            return failed(written);
        }
        return Result::Done;
    }

    // A regular file is replaced only by a complete image: the new file is written beside it and
    // renamed over it once it is whole and on the disk. Through a symbolic link, its target is.
    std::string finalPath = path;
    if (exists) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            finalPath = real;
            free(real);
        }
    }
    const std::pair<std::string, std::string> place = splitPath(finalPath);
    if (place.second.empty()) {
        return notOpened();  // "" or a path ending in "/" names no file
    }
    std::string newPath;
    int fd = -1;
    // O_EXCL: never write into a file that something else left under the same name.
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        newPath = place.first + "/." + place.second + "." + std::to_string(getpid()) + "." +
                  std::to_string(attempt);
        fd = open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return notOpened();
    }
    Descriptor out(fd);
    if (exists) {
        // The replacement keeps the permissions of the file it replaces; the mode of a new file
        // follows the umask, as the created file always did.
        (void)fchmod(out.get(), target.st_mode & 07777);
    }
    const size_t written = writeFully(out.get(), _data, _size);
    bool whole = written == _size && fsync(out.get()) == 0;
    whole = out.close() && whole;
    whole = whole && rename(newPath.c_str(), finalPath.c_str()) == 0;
    if (!whole) {
        unlink(newPath.c_str());
        return failed(written);
    }
    // The rename lasts a power cut only once the folder is on the disk too. A file system that
    // cannot flush a folder (EINVAL) keeps it by other means.
    Descriptor folder(open(place.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || (fsync(folder.get()) != 0 && errno != EINVAL)) {
        return failed(_size);
    }
    return Result::Done;
}

SerialFlash::Result SerialFlash::_readImage(const std::string& path, SectorSelection selection,
                                            std::unique_ptr<char[]>& _image, size_t& _size) const {
    // Only a regular file has a length to cut the image to: a pipe would leave the region erased
    // and empty, a directory filled with zeros. Checked before the file is opened, since opening a
    // FIFO waits for a writer. A path that does not exist is left to the open below.
    struct stat status;
    const bool statted = stat(path.c_str(), &status) == 0;
    if (statted && !S_ISREG(status.st_mode)) {
        std::cout << "Can't write " << path << ": not a regular file" << std::endl;
        return Result::InputNotRegular;
    }
    Descriptor in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        std::cout << "Couldn't open file: " << path << std::endl;
        return Result::InputNotOpened;
    }
    struct stat before;
    if (fstat(in.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
        std::cout << "Can't write " << path << ": not a regular file" << std::endl;
        return Result::InputNotRegular;
    }
    // Files of /proc are regular but cannot be sought to their end.
    const off_t end = lseek(in.get(), 0, SEEK_END);
    if (!statted || end < 0) {
        std::cout << "Can't write " << path << ": its length cannot be determined" << std::endl;
        return Result::InputLengthUnknown;
    }
    const std::streampos fileSize = end;
    const uint32_t regionSize = getSelectionSize(selection);
    const size_t size = min(static_cast<int>(regionSize), fileSize);

    // The whole file, and one byte more than the image needs: a file that grew shows as one that
    // delivers more than its length, a file longer than the region as one that fills the buffer.
    const size_t capacity = size + 1;
    const size_t expected =
        static_cast<std::streamoff>(fileSize) > static_cast<std::streamoff>(size) ? capacity : size;
    std::unique_ptr<char[]> buffer(new char[capacity]);
    bool failed = false;
    const size_t count = preadFully(in.get(), buffer.get(), capacity, 0, &failed);
    if (failed) {
        std::cout << "Can't write " << path << ": reading it failed after " << count << " bytes" << std::endl;
        return Result::InputReadFailed;
    }
    struct stat after;
    if (count != expected || fstat(in.get(), &after) != 0 || changed(before, after)) {
        std::cout << "Can't write " << path << ": it changed while it was read" << std::endl;
        return Result::InputChanged;
    }
    if (count == 0 && bootRegion(selection)) {
        std::cout << "Can't write " << path << ": it is empty" << std::endl;
        return Result::InputEmpty;
    }
    _image = std::move(buffer);
    _size = size;
    return Result::Done;
}

SerialFlash::Result SerialFlash::_flashWrite(const std::string& path, const SectorSelection selection) {
    std::unique_ptr<char[]> image;
    size_t size = 0;
    const Result input = _readImage(path, selection, image, size);
    if (input != Result::Done) {
        return input;
    }

    DeviceLock chipLock(devicePath);
    // What can be checked beforehand is checked before the erase: an erased bootstrap or boot
    // loader region that is never written leaves the board unable to start.
    if (!_prepareDeviceStream() || !isSectorSizeSet()) {
        std::cout << "Can't write " << path << ": " << devicePath << " not usable" << std::endl;
        return Result::DeviceNotUsable;
    }
    // From before the erase's unlock until the region is written, relocked and read back, nothing
    // but a kill stops the transfer; a signal meanwhile takes effect when the hold ends.
    SignalHold hold;
    switch (_erase(selection)) {
        case EraseResult::Erased:
            break;
        case EraseResult::NoDevice:
            std::cout << "Can't write " << path << ": can't open " << devicePath << " for erasing"
                      << std::endl;
            return Result::DeviceNotOpened;
        case EraseResult::Refused:
            // Programming flash that was not erased would AND the image into the old contents and
            // leave a scrambled region that looks written.
            std::cout << "Can't write " << path << ": erasing " << devicePath << " failed" << std::endl;
            return Result::EraseFailed;
    }
    {
        ScopedSectorUnprotect unprotect(selection);
        m_deviceStream.seekp(getSectorStart(selection));
        m_deviceStream.write(image.get(), static_cast<std::streamsize>(size));
        // The chip ignores programs of locked sectors: whatever the stream still buffers must reach
        // the device before the guard locks the region again.
        m_deviceStream.flush();
        if (!m_deviceStream) {
            std::cout << "Can't write " << path << ": writing the " << _regionName(selection) << " region of "
                      << devicePath << " failed" << std::endl;
            return Result::DeviceWriteFailed;
        }
    }
    return _verify(image.get(), size, selection);
}

SerialFlash::Result SerialFlash::_verify(const char* _image, size_t _size, SectorSelection selection) const {
    if (_size == 0) {
        return Result::Done;
    }
    // A descriptor of its own: the device stream's buffer may still hold the bytes just written,
    // and would hand them back without asking the chip. A sector at a time, so that the check needs
    // no second copy of a whole boot loader.
    const off_t start = getSectorStart(selection);
    const size_t chunk = std::min<size_t>(_size, 65536);
    std::unique_ptr<char[]> back(new char[chunk]);
    Descriptor device(open(devicePath, O_RDONLY | O_CLOEXEC));
    size_t confirmed = 0;
    while (device.get() >= 0 && confirmed < _size) {
        const size_t want = std::min(chunk, _size - confirmed);
        // A read that fails or ends early confirms nothing past the bytes it delivered.
        const size_t got = preadFully(device.get(), back.get(), want, start + static_cast<off_t>(confirmed));
        const size_t same = static_cast<size_t>(
            std::mismatch(back.get(), back.get() + got, _image + confirmed).first - back.get());
        confirmed += same;
        if (same < want) {
            break;
        }
    }
    if (confirmed < _size) {
        std::cout << "Verifying the " << _regionName(selection) << " region of " << devicePath
                  << " failed at byte " << confirmed << std::endl;
        return Result::VerifyFailed;
    }
    return Result::Done;
}
