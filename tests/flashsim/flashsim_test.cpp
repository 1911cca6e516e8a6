// The flash simulator as a stand-in for the board: geometry, flash programming rules, locks, faults,
// the operation log and power cuts, driven in-process with the simulator preloaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "SimBoard.h"

namespace {

const uint32_t kBlock = 128 * 1024;  // NAND erase block
const uint32_t kPage = 2048;         // NAND page
const uint32_t kSector = 64 * 1024;  // NOR sector

std::vector<uint8_t> bytes(size_t _n, uint8_t _value) { return std::vector<uint8_t>(_n, _value); }

// A descriptor on a simulated node, closed at the end of the scope.
class Dev {
public:
    explicit Dev(const std::string& _path, int _flags = O_RDWR) : m_fd(::open(_path.c_str(), _flags)) {}
    ~Dev() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Dev(const Dev&) = delete;
    Dev& operator=(const Dev&) = delete;
    int fd() const { return m_fd; }

    // Result of the request, and errno when it failed (0 otherwise).
    std::pair<int, int> request(unsigned long _request, uint32_t _start, uint32_t _length) const {
        erase_info_user e{_start, _length};
        errno = 0;
        const int r = ::ioctl(m_fd, _request, &e);
        return {r, r < 0 ? errno : 0};
    }
    ssize_t pwrite(const std::vector<uint8_t>& _data, off_t _offset) const {
        return ::pwrite(m_fd, _data.data(), _data.size(), _offset);
    }
    std::vector<uint8_t> pread(size_t _n, off_t _offset, ssize_t* _result = nullptr) const {
        std::vector<uint8_t> buf(_n, 0xA5);
        const ssize_t r = ::pread(m_fd, buf.data(), _n, _offset);
        if (_result != nullptr) *_result = r;
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return buf;
    }

private:
    int m_fd;
};

class FlashSim : public testing::Test {
protected:
    void SetUp() override {
        board.addExtra("/dev/mtd3", "nand");
        board.addExtra("/dev/mtd4", "nor");
        board.activate();
    }
    SimBoard board;
};

struct GeometryCase {
    const char* path;
    uint8_t type;
    uint32_t flags, size, erasesize, writesize, oobsize;
};

TEST_F(FlashSim, EachNodeReportsItsGeometry) {
    const GeometryCase cases[] = {
        {"/dev/environment", MTD_NANDFLASH, MTD_CAP_NANDFLASH, 1u << 20, kBlock, kPage, 64},
        {"/dev/mtd1", MTD_NANDFLASH, MTD_CAP_NANDFLASH, 1u << 20, kBlock, kPage, 64},
        {"/dev/mtd7", MTD_NANDFLASH, MTD_CAP_NANDFLASH, 1u << 20, kBlock, kPage, 64},
        {"/dev/spi_m25p40", MTD_NORFLASH, MTD_CAP_NORFLASH, 512 * 1024, kSector, 1, 0},
        {"/dev/env", MTD_NORFLASH, MTD_CAP_NORFLASH, 128 * 1024, kSector, 1, 0},
        {"/dev/mtd3", MTD_NANDFLASH, MTD_CAP_NANDFLASH, 1u << 20, kBlock, kPage, 64},
        {"/dev/mtd4", MTD_NORFLASH, MTD_CAP_NORFLASH, 512 * 1024, kSector, 1, 0},
        {"/dev//env", MTD_NORFLASH, MTD_CAP_NORFLASH, 128 * 1024, kSector, 1,
         0},  // resolved as the kernel does
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.path);
        Dev dev(c.path);
        ASSERT_GE(dev.fd(), 0) << strerror(errno);
        mtd_info_user info{};
        ASSERT_EQ(::ioctl(dev.fd(), MEMGETINFO, &info), 0);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.erasesize, c.erasesize);
        EXPECT_EQ(info.writesize, c.writesize);
        EXPECT_EQ(info.oobsize, c.oobsize);
        // Reads end at the device's end; seeks stay inside it.
        ssize_t r = 0;
        EXPECT_EQ(dev.pread(16, c.size - 4, &r), bytes(4, 0xFF));
        EXPECT_EQ(dev.pread(16, c.size, &r).size(), 0u);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(::lseek(dev.fd(), 0, SEEK_END), static_cast<off_t>(c.size));
        EXPECT_EQ(::lseek(dev.fd(), 1, SEEK_END), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(board.locked(), 0xFF) << "the SPI flash comes up with every sector locked";
}

TEST_F(FlashSim, PathsThatAreNotFlashBehaveAsOnTheBoard) {
    errno = 0;
    EXPECT_EQ(::open("/dev/mtd2", O_RDWR), -1);  // no such node on the board
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(::open("/dev/env/", O_RDWR), -1);
    EXPECT_EQ(errno, ENOTDIR);

    const std::string plain = board.dir() + "/plain-file";
    std::ofstream(plain) << "not a flash device";
    Dev file(plain);
    ASSERT_GE(file.fd(), 0);
    mtd_info_user info{};
    errno = 0;
    EXPECT_EQ(::ioctl(file.fd(), MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);

    // A read-only node refuses to open for writing, as the kernel's mtdNro does, and reads.
    board.addExtra("/dev/mtd7ro", "nand-ro");
    board.activate();
    errno = 0;
    EXPECT_EQ(::open("/dev/mtd7ro", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    Dev readOnly("/dev/mtd7ro", O_RDONLY);
    ASSERT_GE(readOnly.fd(), 0);
    EXPECT_EQ(::ioctl(readOnly.fd(), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);

    // Without a board folder nothing is simulated.
    board.deactivate();
    unsetenv("FLASHSIM_DIR");
    errno = 0;
    EXPECT_EQ(::open("/dev/env", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FlashSim, EraseTakesWholeBlocksInsideTheDevice) {
    board.write("/dev/mtd1", 0, bytes(3 * kBlock, 0x00));
    Dev dev("/dev/mtd1");
    EXPECT_EQ(dev.request(MEMERASE, kBlock, kBlock), std::make_pair(0, 0));
    EXPECT_EQ(board.read("/dev/mtd1", 0, kBlock), bytes(kBlock, 0x00));
    EXPECT_EQ(board.read("/dev/mtd1", kBlock, kBlock), bytes(kBlock, 0xFF));
    EXPECT_EQ(board.read("/dev/mtd1", 2 * kBlock, kBlock), bytes(kBlock, 0x00));
    EXPECT_EQ(board.eraseCounts("nand-mtd1"), (std::vector<unsigned>{0, 1, 0, 0, 0, 0, 0, 0}));

    struct BadErase {
        uint32_t start, length;
    };
    const BadErase bad[] = {
        {kPage, kBlock}, {0, kBlock + kPage}, {0, kPage}, {7 * kBlock, 2 * kBlock}, {8 * kBlock, kBlock},
    };
    for (const BadErase& b : bad) {
        SCOPED_TRACE(testing::Message() << b.start << "+" << b.length);
        EXPECT_EQ(dev.request(MEMERASE, b.start, b.length), std::make_pair(-1, EINVAL));
    }
    EXPECT_EQ(board.read("/dev/mtd1", 0, kBlock), bytes(kBlock, 0x00)) << "a refused erase changes nothing";

    Dev readOnly("/dev/mtd1", O_RDONLY);
    EXPECT_EQ(readOnly.request(MEMERASE, 0, kBlock), std::make_pair(-1, EPERM));
}

TEST_F(FlashSim, NorProgramsByAndingAndCutsWritesAtTheEnd) {
    Dev dev("/dev/mtd4");  // an unlocked NOR chip
    EXPECT_EQ(dev.pwrite({0x0F, 0xF0}, 100), 2);
    EXPECT_EQ(dev.pwrite({0xF1, 0x3C}, 100), 2);
    EXPECT_EQ(dev.pread(2, 100), (std::vector<uint8_t>{0x01, 0x30})) << "bits only go from 1 to 0";

    const off_t end = 512 * 1024;
    EXPECT_EQ(dev.pwrite(bytes(8, 0x00), end - 3), 3) << "the part inside the device";
    EXPECT_EQ(board.read("/dev/mtd4", end - 4, 4), (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0x00}));
    errno = 0;
    EXPECT_EQ(dev.pwrite(bytes(1, 0x00), end), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(FlashSim, LockedSectorsIgnoreEraseAndProgramAndEnvSharesTheChip) {
    Dev chip("/dev/spi_m25p40");
    Dev env("/dev/env");
    EXPECT_EQ(env.pwrite({0x12, 0x34}, 0), 2) << "the chip ignores the program, the driver reports success";
    EXPECT_EQ(env.request(MEMERASE, 0, kSector), std::make_pair(0, 0));
    EXPECT_EQ(board.read("/dev/env", 0, 2), bytes(2, 0xFF));
    EXPECT_EQ(board.eraseCounts("spi")[6], 0u);

    // Sector 6 of the chip is the first sector of /dev/env.
    EXPECT_EQ(chip.request(MEMUNLOCK, 6 * kSector, kSector), std::make_pair(0, 0));
    EXPECT_EQ(board.locked(), 0xBF);
    EXPECT_EQ(env.pwrite({0x12, 0x34}, 0), 2);
    EXPECT_EQ(chip.pread(2, 6 * kSector), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(env.request(MEMERASE, 0, 2 * kSector), std::make_pair(0, 0)) << "sector 7 stays locked";
    EXPECT_EQ(board.eraseCounts("spi"), (std::vector<unsigned>{0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(chip.pread(2, 6 * kSector), bytes(2, 0xFF));

    EXPECT_EQ(env.request(MEMLOCK, 0, kSector), std::make_pair(0, 0));
    EXPECT_EQ(env.request(MEMUNLOCK, kSector, kSector), std::make_pair(0, 0));
    EXPECT_EQ(board.locked(), 0x7F);
    EXPECT_EQ(env.request(MEMUNLOCK, 0, 0), std::make_pair(0, 0)) << "an empty range changes nothing";
    EXPECT_EQ(board.locked(), 0x7F);
    EXPECT_EQ(env.request(MEMUNLOCK, 1, kSector), std::make_pair(-1, EINVAL));
    EXPECT_EQ(env.request(MEMUNLOCK, kSector, 2 * kSector), std::make_pair(-1, EINVAL));
    Dev readOnly("/dev/env", O_RDONLY);
    EXPECT_EQ(readOnly.request(MEMUNLOCK, 0, kSector), std::make_pair(-1, EPERM));
    Dev nand("/dev/mtd7");
    // NAND has no locking: the kernel checks the range, accepts an empty one and refuses the rest
    // with its internal ENOTSUPP (524).
    EXPECT_EQ(nand.request(MEMUNLOCK, 0, kBlock), std::make_pair(-1, 524));
    EXPECT_EQ(nand.request(MEMLOCK, 1, 7), std::make_pair(-1, 524));
    EXPECT_EQ(nand.request(MEMLOCK, 0, 0), std::make_pair(0, 0));
    EXPECT_EQ(nand.request(MEMLOCK, 0x100000, kBlock), std::make_pair(-1, EINVAL));

    const std::vector<std::string> log = board.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "write /dev/env 0x0+0x2 = 2 locked"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "erase /dev/env 0x0+0x10000 = 0 locked"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "erase /dev/env 0x0+0x20000 = 0 locked"), log.end());
}

// One lock request on the SPI chip from a given lock state, in one locking mode.
struct LockCase {
    const char* mode;  // spi.lockmode
    uint8_t before;    // lock mask before the request
    const char* node;
    unsigned long request;
    uint32_t start, length;
    int result, error;  // of the request; errno when it failed
    uint8_t after;      // lock mask afterwards
};

const char* const kBp = "block-protect";
const char* const kBpEio = "block-protect lock-eio";
const char* const kPs = "per-sector";
const char* const kChip = "/dev/spi_m25p40";
const char* const kEnv = "/dev/env";

TEST_F(FlashSim, LockRequestsFollowTheChipsLockingMode) {
    const uint32_t s = kSector;
    const LockCase cases[] = {
        // Block protect: a region ending at sector 7 only, rounded down when locking...
        {kBp, 0x00, kChip, MEMLOCK, 7 * s, s, 0, 0, 0x80},
        {kBp, 0x00, kChip, MEMLOCK, 6 * s, 2 * s, 0, 0, 0xC0},
        {kBp, 0x00, kChip, MEMLOCK, 4 * s, 4 * s, 0, 0, 0xF0},
        {kBp, 0x00, kChip, MEMLOCK, 0, 8 * s, 0, 0, 0xFF},
        {kBp, 0x00, kChip, MEMLOCK, 5 * s, 3 * s, 0, 0, 0xC0},
        {kBp, 0xC0, kChip, MEMLOCK, 3 * s, 5 * s, 0, 0, 0xF0},
        {kBp, 0x00, kChip, MEMLOCK, 6 * s, s, -1, EINVAL, 0x00},
        {kBp, 0x00, kEnv, MEMLOCK, 0, s, -1, EINVAL, 0x00},  // /dev/env's sector 6
        {kBp, 0x00, kEnv, MEMLOCK, s, s, 0, 0, 0x80},
        {kBp, 0x80, kEnv, MEMLOCK, 0, s, 0, 0, 0xC0},  // sector 6 below a locked 7: 6-7
        {kBp, 0xF0, kChip, MEMLOCK, 6 * s, 2 * s, 0, 0, 0xF0},
        {kBp, 0xF0, kChip, MEMLOCK, 7 * s, 1, 0, 0, 0xF0},  // no alignment asked
        {kBp, 0x00, kEnv, MEMLOCK, 0, 0, 0, 0, 0x00},
        {kBp, 0x00, kEnv, MEMLOCK, 0, 3 * s, -1, EINVAL, 0x00},
        // ... and rounded up when unlocking: all locked.
        {kBp, 0xFF, kChip, MEMUNLOCK, 6 * s, s, -1, EINVAL, 0xFF},
        {kBp, 0xFF, kEnv, MEMUNLOCK, s, s, -1, EINVAL, 0xFF},
        {kBp, 0xFF, kEnv, MEMUNLOCK, 0, 2 * s, -1, EINVAL, 0xFF},
        {kBp, 0xFF, kChip, MEMUNLOCK, 0, 7 * s, 0, 0, 0x80},
        {kBp, 0xFF, kChip, MEMUNLOCK, 0, 5 * s, 0, 0, 0xC0},
        {kBp, 0xFF, kChip, MEMUNLOCK, 0, 3 * s, 0, 0, 0xF0},
        {kBp, 0xFF, kChip, MEMUNLOCK, 0, 6 * s + s / 2, 0, 0, 0x80},
        {kBp, 0xFF, kChip, MEMUNLOCK, 0, 8 * s, 0, 0, 0x00},
        // 6-7 locked.
        {kBp, 0xC0, kEnv, MEMUNLOCK, s, s, -1, EINVAL, 0xC0},
        {kBp, 0xC0, kEnv, MEMUNLOCK, 0, s, 0, 0, 0x80},
        {kBp, 0xC0, kChip, MEMUNLOCK, 0, 7 * s, 0, 0, 0x80},
        {kBp, 0xC0, kEnv, MEMUNLOCK, 0, 2 * s, 0, 0, 0x00},
        {kBp, 0xC0, kChip, MEMUNLOCK, 0, 6 * s, 0, 0, 0xC0},  // nothing of it is locked
        // A mask that is no region (set from outside) acts as the region it contains.
        {kBp, 0xBF, kEnv, MEMISLOCKED, 0, s, 0, 0, 0xBF},
        {kBp, 0xBF, kEnv, MEMUNLOCK, 0, s, 0, 0, 0x80},
        {kBp, 0xBF, kEnv, MEMLOCK, 0, s, 0, 0, 0xC0},
        // The emulated chip's quirk: the change is made, the answer is EIO.
        {kBpEio, 0x00, kEnv, MEMLOCK, 0, 2 * s, -1, EIO, 0xC0},
        {kBpEio, 0xC0, kEnv, MEMLOCK, 0, 2 * s, 0, 0, 0xC0},
        {kBpEio, 0xC0, kEnv, MEMUNLOCK, 0, 2 * s, -1, EIO, 0x00},
        // MEMISLOCKED: 1 only when all of the range is locked.
        {kBp, 0xC0, kEnv, MEMISLOCKED, 0, 2 * s, 1, 0, 0xC0},
        {kBp, 0xC0, kChip, MEMISLOCKED, 5 * s, 3 * s, 0, 0, 0xC0},
        {kBp, 0xC0, kChip, MEMISLOCKED, 6 * s + 1, 1, 1, 0, 0xC0},
        {kBp, 0xFF, kEnv, MEMISLOCKED, 0, 0, 0, 0, 0xFF},
        {kBp, 0xFF, kEnv, MEMISLOCKED, 2 * s, 0, -1, EINVAL, 0xFF},
        {kBp, 0xFF, kChip, MEMISLOCKED, 6 * s, 3 * s, -1, EINVAL, 0xFF},
        {kPs, 0xBF, kChip, MEMISLOCKED, 6 * s, s, 0, 0, 0xBF},
        {kPs, 0xBF, kEnv, MEMISLOCKED, s, s, 1, 0, 0xBF},
        {kPs, 0xBF, kEnv, MEMISLOCKED, 0, 2 * s, 0, 0, 0xBF},
        {kPs, 0xBF, kChip, MEMISLOCKED, 0, 6 * s, 1, 0, 0xBF},
        {kPs, 0xBF, kEnv, MEMISLOCKED, 0, 0, 0, 0, 0xBF},
        {kPs, 0xBF, kEnv, MEMISLOCKED, 1, s, -1, EINVAL, 0xBF},
        {kPs, 0xBF, kEnv, MEMISLOCKED, s, 2 * s, -1, EINVAL, 0xBF},
        // Per sector, with the quirk: a lock that changes the mask answers EIO.
        {"per-sector lock-eio", 0x00, kEnv, MEMLOCK, 0, s, -1, EIO, 0x40},
        {"lock-eio", 0x40, kEnv, MEMLOCK, 0, s, 0, 0, 0x40},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.mode << " from 0x" << std::hex << unsigned(c.before) << ": " << c.node << " 0x"
                     << c.request << " 0x" << c.start << "+0x" << c.length);
        std::ofstream(board.dir() + "/spi.lockmode") << c.mode << "\n";
        board.setLocked(c.before);
        Dev dev(c.node);
        EXPECT_EQ(dev.request(c.request, c.start, c.length), std::make_pair(c.result, c.error));
        EXPECT_EQ(board.locked(), c.after);
    }
}

TEST_F(FlashSim, BlockProtectedSectorsIgnoreProgramsAndErases) {
    std::ofstream(board.dir() + "/spi.lockmode") << "block-protect\n";
    board.setLocked(0x00);
    board.write(kEnv, 0, bytes(2 * kSector, 0x00));
    Dev env(kEnv);
    EXPECT_EQ(env.request(MEMLOCK, kSector, kSector), std::make_pair(0, 0));
    EXPECT_EQ(env.pwrite({0x12}, 0), 1);
    EXPECT_EQ(env.pwrite(bytes(2, 0x12), kSector - 1), 2);
    EXPECT_EQ(env.request(MEMERASE, 0, 2 * kSector), std::make_pair(0, 0));
    EXPECT_EQ(board.read(kEnv, 0, 2), bytes(2, 0xFF)) << "sector 6 is erased";
    EXPECT_EQ(board.read(kEnv, kSector, 1), bytes(1, 0x00))
        << "sector 7 took neither the program nor the erase";
    EXPECT_EQ(board.eraseCounts("spi"), (std::vector<unsigned>{0, 0, 0, 0, 0, 0, 1, 0}));

    // MEMISLOCKED needs no write access, is logged, and NAND does not answer it.
    Dev readOnly(kEnv, O_RDONLY);
    EXPECT_EQ(readOnly.request(MEMISLOCKED, 0, 2 * kSector), std::make_pair(0, 0));
    EXPECT_EQ(readOnly.request(MEMISLOCKED, kSector, kSector), std::make_pair(1, 0));
    Dev nand("/dev/mtd7", O_RDONLY);
    EXPECT_EQ(nand.request(MEMISLOCKED, 0, kBlock), std::make_pair(-1, EOPNOTSUPP));
    EXPECT_EQ(nand.request(MEMISLOCKED, 0x100000, kBlock), std::make_pair(-1, EOPNOTSUPP));
    const std::vector<std::string> log = board.log();
    const std::vector<std::string> tail = {
        "open /dev/env",
        "islocked /dev/env 0x0+0x20000 = 0",
        "islocked /dev/env 0x10000+0x10000 = 1",
        "open /dev/mtd7",
        "islocked /dev/mtd7 0x0+0x20000 = -1 EOPNOTSUPP",
        "islocked /dev/mtd7 0x100000+0x20000 = -1 EOPNOTSUPP",
    };
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(tail.size()), log.end()), tail);
}

TEST_F(FlashSim, NandTakesWholePagesAndFlagsReprogramming) {
    Dev dev("/dev/mtd7");
    struct BadWrite {
        off_t offset;
        size_t length;
    };
    for (const BadWrite& b : {BadWrite{1, kPage}, BadWrite{0, kPage + 1}, BadWrite{0, 100}}) {
        SCOPED_TRACE(testing::Message() << b.offset << "+" << b.length);
        errno = 0;
        EXPECT_EQ(dev.pwrite(bytes(b.length, 0x00), b.offset), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(board.read("/dev/mtd7", 0, 2 * kPage), bytes(2 * kPage, 0xFF));

    EXPECT_EQ(dev.pwrite(bytes(kPage, 0x0F), kPage), static_cast<ssize_t>(kPage));
    EXPECT_EQ(dev.pwrite(bytes(kPage, 0xF1), kPage), static_cast<ssize_t>(kPage));
    EXPECT_EQ(board.read("/dev/mtd7", kPage, kPage), bytes(kPage, 0x01));
    const std::vector<std::string> log = board.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "write /dev/mtd7 0x800+0x800 = 2048");
    EXPECT_EQ(log.back(), "write /dev/mtd7 0x800+0x800 = 2048 reprogram");
}

// One operation per fault kind, and its result.
struct FaultCase {
    const char* faults;
    const char* path;
    enum Op { Open, Info, Read, Erase, Write } op;
    ssize_t result;     // of the operation
    int error;          // errno when it failed
    size_t programmed;  // bytes of 0x00 found from offset 0 afterwards (writes)
};

TEST_F(FlashSim, EachFaultKindFailsItsOperation) {
    const FaultCase cases[] = {
        {"open:/dev/mtd1", "/dev/mtd1", FaultCase::Open, -1, EIO, 0},
        {"info:*", "/dev/env", FaultCase::Info, -1, EIO, 0},
        {"shortread:/dev/mtd4", "/dev/mtd4", FaultCase::Read, 50, 0, 0},
        {"readfail:/dev/mtd4", "/dev/mtd4", FaultCase::Read, -1, EIO, 0},
        {"erasefail:/dev/mtd4", "/dev/mtd4", FaultCase::Erase, -1, EIO, 0},
        {"writeshort:/dev/mtd4", "/dev/mtd4", FaultCase::Write, 50, 0, 50},
        {"writeshort:/dev/mtd3", "/dev/mtd3", FaultCase::Write, 2 * kPage, 0, 2 * kPage},
        {"writefail:/dev/mtd4", "/dev/mtd4", FaultCase::Write, -1, EIO, 0},
        {"writefail:/dev/mtd1", "/dev/mtd4", FaultCase::Write, 100, 0, 100},  // another device's fault
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.faults);
        SimBoard fresh;
        fresh.addExtra("/dev/mtd3", "nand");
        fresh.addExtra("/dev/mtd4", "nor");
        fresh.activate(c.faults);
        const bool nand = std::string(c.path) == "/dev/mtd3";
        const size_t length = nand ? 4 * kPage : 100;
        // Reads and erases start from data (an erase shows as 0xFF), writes of 0x00 from erased flash.
        fresh.write(c.path, 0, bytes(length, c.op == FaultCase::Write ? 0xFF : 0x5A));
        errno = 0;
        const int fd = ::open(c.path, O_RDWR);
        if (c.op == FaultCase::Open) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(fresh.log(), std::vector<std::string>{std::string("open ") + c.path + " = -1 EIO"});
            continue;
        }
        ASSERT_GE(fd, 0);
        ssize_t r = 0;
        std::vector<uint8_t> buf(length, 0);
        mtd_info_user info{};
        erase_info_user e{0, nand ? kBlock : kSector};
        errno = 0;
        switch (c.op) {
            case FaultCase::Info:
                r = ::ioctl(fd, MEMGETINFO, &info);
                break;
            case FaultCase::Read:
                r = ::pread(fd, buf.data(), 100, 0);
                break;
            case FaultCase::Erase:
                r = ::ioctl(fd, MEMERASE, &e);
                break;
            case FaultCase::Write:
                r = ::pwrite(fd, buf.data(), length, 0);
                break;
            case FaultCase::Open:
                break;
        }
        const int error = r < 0 ? errno : 0;
        ::close(fd);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(error, c.error);
        if (c.op == FaultCase::Read && r > 0) {
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r),
                      bytes(static_cast<size_t>(r), 0x5A));
        }
        if (c.op == FaultCase::Erase) {
            EXPECT_EQ(fresh.read(c.path, 0, length), bytes(length, 0x5A));
        }
        if (c.op == FaultCase::Write) {
            std::vector<uint8_t> expected(length, 0xFF);
            std::fill(expected.begin(), expected.begin() + static_cast<long>(c.programmed), 0x00);
            EXPECT_EQ(fresh.read(c.path, 0, length), expected);
        }
    }
}

TEST_F(FlashSim, NumberedFaultsHitOnlyTheirOperationAndRestartWithNewFaults) {
    Dev dev("/dev/env");
    auto readResult = [&] {
        ssize_t r = 0;
        dev.pread(10, 0, &r);
        return r;
    };
    board.activate("readfail:/dev/env#2");
    EXPECT_EQ(readResult(), 10);
    EXPECT_EQ(readResult(), -1);
    EXPECT_EQ(readResult(), 10);
    board.activate("shortread:/dev/spi_m25p40#1;readfail:*#1");
    EXPECT_EQ(readResult(), -1) << "counters start again with the new value";
    EXPECT_EQ(readResult(), 10);
}

TEST_F(FlashSim, LogRecordsEveryRequestRelativeToTheNodeAsOpened) {
    board.setLocked(0x00);
    {
        Dev env("/dev//env");
        mtd_info_user info{};
        ::ioctl(env.fd(), MEMGETINFO, &info);
        env.pread(16, 0x10000);
        env.pread(16, 0x20000);
        env.request(MEMERASE, 0x10000, 0x10000);
        env.pwrite(bytes(6, 0), 0x10000);
        env.request(MEMLOCK, 0x10000, 0x10000);
        env.request(MEMUNLOCK, 0x10000, 0x10000);
        env.request(MEMERASE, 0x8000, 0x10000);
        errno = 0;
        EXPECT_EQ(::write(env.fd(), "x", 1), 1);  // at the file position, still 0
    }
    Dev nand("/dev/environment", O_RDONLY);
    EXPECT_EQ(::write(nand.fd(), "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    const std::vector<std::string> expected = {
        "open /dev//env",
        "info /dev//env",
        "read /dev//env 0x10000+0x10 = 16",
        "read /dev//env 0x20000+0x10 = 0",
        "erase /dev//env 0x10000+0x10000 = 0",
        "write /dev//env 0x10000+0x6 = 6",
        "lock /dev//env 0x10000+0x10000 = 0",
        "unlock /dev//env 0x10000+0x10000 = 0",
        "erase /dev//env 0x8000+0x10000 = -1 EINVAL",
        "write /dev//env 0x0+0x1 = 1",
        "close /dev//env",
        "open /dev/environment",
        "write /dev/environment 0x0+0x1 = -1 EBADF",
    };
    EXPECT_EQ(board.log(), expected);
}

// Runs _body in a child process (the simulator's power cut kills the process) and returns how
// it ended: 128 + signal, or the exit code.
template <typename Body>
int inChild(Body _body) {
    const pid_t pid = fork();
    if (pid == 0) {
        _body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Each FLASHSIM_FAULTS value of _entries ends a process at its first simulated open, with status
// 125: a mistyped fault never passes silently.
void expectRefusedFaults(std::initializer_list<const char*> _entries) {
    for (const char* bad : _entries) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(inChild([&] {
                      setenv("FLASHSIM_FAULTS", bad, 1);
                      ::open("/dev/env", O_RDONLY);
                      _exit(0);
                  }),
                  125);
    }
}

TEST_F(FlashSim, PowerCutLeavesExactlyWhatWasProgrammed) {
    board.setLocked(0x00);
    const int status = inChild([] {
        setenv("FLASHSIM_FAULTS", "cutbytes:10", 1);
        const int fd = ::open("/dev/spi_m25p40", O_RDWR);
        const std::vector<uint8_t> zeros(16, 0);
        if (::pwrite(fd, zeros.data(), 4, 0) != 4) _exit(1);
        ::pwrite(fd, zeros.data(), 16, 4);
        _exit(2);  // not reached: the cut comes inside the second write
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    std::vector<uint8_t> expected(32, 0xFF);
    std::fill(expected.begin(), expected.begin() + 10, 0x00);
    EXPECT_EQ(board.read("/dev/spi_m25p40", 0, 32), expected);
    EXPECT_EQ(board.log().back(), "write /dev/spi_m25p40 0x4+0x10 = cut after 6");

    board.write("/dev/mtd1", 0, bytes(2 * kBlock, 0x00));
    const int eraseStatus = inChild([] {
        setenv("FLASHSIM_FAULTS", "cuterase:2", 1);
        const int fd = ::open("/dev/mtd1", O_RDWR);
        erase_info_user e{0, kBlock};
        if (::ioctl(fd, MEMERASE, &e) != 0) _exit(1);
        e = {0, 2 * kBlock};
        ::ioctl(fd, MEMERASE, &e);
        _exit(2);
    });
    EXPECT_EQ(eraseStatus, 128 + SIGKILL);
    const std::vector<uint8_t> block0 = board.read("/dev/mtd1", 0, kBlock);
    EXPECT_EQ(std::vector<uint8_t>(block0.begin(), block0.begin() + kBlock / 2), bytes(kBlock / 2, 0xFF));
    EXPECT_NE(std::vector<uint8_t>(block0.begin() + kBlock / 2, block0.end()), bytes(kBlock / 2, 0xFF));
    EXPECT_EQ(board.read("/dev/mtd1", kBlock, kBlock), bytes(kBlock, 0x00)) << "the cut came in block 0";
    EXPECT_EQ(board.eraseCounts("nand-mtd1")[0], 2u);
}

TEST_F(FlashSim, AMistypedLockModeEndsTheProcess) {
    std::ofstream(board.dir() + "/spi.lockmode") << "block-protect lock-EIO\n";
    const int status = inChild([] {
        const int fd = ::open("/dev/env", O_RDWR);
        erase_info_user e{0, kSector};
        ::ioctl(fd, MEMISLOCKED, &e);
        _exit(0);
    });
    EXPECT_EQ(status, 125);
}

TEST_F(FlashSim, ClosedStandardDescriptorsGoToTheCallerNotToTheSimulator) {
    // The simulator keeps its image open behind the node; with a standard descriptor closed, the
    // caller must still get that number for the node, and the next one for its next open.
    for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(closed);
        const int status = inChild([closed] {
            ::close(closed);
            if (closed != STDERR_FILENO) ::close(STDERR_FILENO);
            const int fd = ::open("/dev/env", O_RDWR);
            if (fd != closed) _exit(10 + fd);
            erase_info_user e{0, kSector};
            if (::ioctl(fd, MEMUNLOCK, &e) != 0 || ::ioctl(fd, MEMISLOCKED, &e) != 0) _exit(3);
            if (::pwrite(fd, "\x5A", 1, 0) != 1) _exit(4);
            if (closed != STDERR_FILENO && ::open("/dev/null", O_RDONLY) != STDERR_FILENO) _exit(5);
            _exit(0);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(board.read("/dev/env", 0, 1), bytes(1, 0x5A));
        board.write("/dev/env", 0, bytes(1, 0xFF));
    }
}

// flock of a fresh open of _node in a child process with _operation: 0, or the errno.
int flockInChild(const char* _node, int _operation) {
    return inChild([_node, _operation] {
        const int fd = ::open(_node, O_RDONLY);
        if (fd < 0) _exit(100);
        _exit(::flock(fd, _operation) == 0 ? 0 : errno);
    });
}

void noAlarm(int) {}

TEST_F(FlashSim, FlockLocksEachNodeOnItsOwnPerOpenFileDescription) {
    Dev env("/dev/env");
    Dev chip("/dev/spi_m25p40");
    ASSERT_EQ(::flock(env.fd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::flock(chip.fd(), LOCK_EX | LOCK_NB), 0) << "the partition and its chip are two nodes";
    EXPECT_EQ(flockInChild("/dev/env", LOCK_EX | LOCK_NB), EWOULDBLOCK);
    EXPECT_EQ(flockInChild("/dev//env", LOCK_SH | LOCK_NB), EWOULDBLOCK) << "the node, however spelt";
    EXPECT_EQ(flockInChild("/dev/spi_m25p40", LOCK_SH | LOCK_NB), EWOULDBLOCK);
    EXPECT_EQ(flockInChild("/dev/mtd7", LOCK_EX | LOCK_NB), 0) << "unrelated nodes do not exclude each other";
    {
        Dev again("/dev/env");
        errno = 0;
        EXPECT_EQ(::flock(again.fd(), LOCK_EX | LOCK_NB), -1) << "a second open is another description";
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    EXPECT_EQ(::flock(env.fd(), LOCK_EX | LOCK_NB), 0) << "closing another description leaves the lock";
    EXPECT_EQ(flockInChild("/dev/env", LOCK_EX | LOCK_NB), EWOULDBLOCK);

    // Shared locks coexist; LOCK_UN and closing, also by dup2 onto the descriptor, release.
    EXPECT_EQ(::flock(env.fd(), LOCK_SH), 0);
    EXPECT_EQ(flockInChild("/dev/env", LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(flockInChild("/dev/env", LOCK_EX | LOCK_NB), EWOULDBLOCK);
    EXPECT_EQ(::flock(env.fd(), LOCK_UN), 0);
    EXPECT_EQ(flockInChild("/dev/env", LOCK_EX | LOCK_NB), 0);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(flockInChild("/dev/spi_m25p40", LOCK_EX | LOCK_NB), EWOULDBLOCK);
    ASSERT_EQ(::dup2(nullFd, chip.fd()), chip.fd());
    EXPECT_EQ(flockInChild("/dev/spi_m25p40", LOCK_EX | LOCK_NB), 0);
    ::close(nullFd);
    errno = 0;
    EXPECT_EQ(::flock(-1, LOCK_EX), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FlashSim, FlockDiesWithItsProcessAndAWaitIsInterruptible) {
    // A child takes the lock and is killed holding it.
    const int killed = inChild([] {
        const int fd = ::open("/dev/env", O_RDWR);
        if (::flock(fd, LOCK_EX) != 0) _exit(1);
        raise(SIGKILL);
    });
    ASSERT_EQ(killed, 128 + SIGKILL);
    Dev env("/dev/env");
    ASSERT_EQ(::flock(env.fd(), LOCK_EX | LOCK_NB), 0);

    // A child waiting for the lock is interrupted by a signal whose handler does not restart. The
    // alarm comes again every 0.1 s, so one comes during the wait however late the child gets to
    // it (a single alarm that came before would leave it waiting for ever).
    const int waited = inChild([] {
        struct sigaction sa {};
        sa.sa_handler = noAlarm;
        sigaction(SIGALRM, &sa, nullptr);
        const itimerval every = {{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        const int fd = ::open("/dev/env", O_RDONLY);
        _exit(::flock(fd, LOCK_EX) == 0 ? 0 : errno);
    });
    EXPECT_EQ(waited, EINTR);
    // A child forked while the lock is held shares the description and so the lock.
    const int fd = env.fd();
    EXPECT_EQ(inChild([fd] { _exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno); }), 0);
}

TEST_F(FlashSim, DelaySlowsEveryChangingRequestEvenWhenASignalComesIn) {
    board.setLocked(0x00);
    Dev env("/dev/env");
    using Clock = std::chrono::steady_clock;
    auto millis = [](Clock::time_point _from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _from).count();
    };
    // A slowed request takes at least the delay, however fast the machine. One that is not slowed
    // is timed against a delay of 30 s, which it would take if it were slowed, and which a request
    // of microseconds does not reach on however loaded a machine: the verdict never depends on
    // the machine's speed.
    struct Timed {
        const char* what;
        std::function<bool()> request;
        bool slowed;
    };
    const Timed requests[] = {
        {"erase", [&] { return env.request(MEMERASE, 0, kSector).first == 0; }, true},
        {"write", [&] { return env.pwrite({0x00}, 0) == 1; }, true},
        {"lock", [&] { return env.request(MEMLOCK, kSector, kSector).first == 0; }, true},
        {"unlock", [&] { return env.request(MEMUNLOCK, kSector, kSector).first == 0; }, true},
        {"read", [&] { return env.pread(1, 0).size() == 1; }, false},
        {"islocked", [&] { return env.request(MEMISLOCKED, 0, kSector).first == 0; }, false},
    };
    for (const Timed& t : requests) {
        SCOPED_TRACE(t.what);
        board.activate(t.slowed ? "delay:60" : "delay:30000");
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(t.request());
        if (t.slowed) {
            EXPECT_GE(millis(start), 60);
        } else {
            EXPECT_LT(millis(start), 30000);
        }
    }

    // A signal handled during the wait neither shortens it nor fails the request. The alarm comes
    // every 10 ms, so several come during the wait whenever it begins.
    const int status = inChild([&] {
        struct sigaction sa {};
        sa.sa_handler = noAlarm;
        sigaction(SIGALRM, &sa, nullptr);
        setenv("FLASHSIM_FAULTS", "delay:300", 1);
        const Clock::time_point start = Clock::now();
        const itimerval every = {{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        const bool written = ::pwrite(env.fd(), "\x12", 1, 1) == 1;
        const itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (!written) _exit(1);
        _exit(millis(start) >= 300 ? 0 : 2);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(board.read("/dev/env", 0, 2), (std::vector<uint8_t>{0x00, 0x12}));
    expectRefusedFaults({"delay:", "delay:5ms", "delay:/dev/env"});
}

TEST_F(FlashSim, FileStreamReadsAndWritesThroughTheSimulator) {
    board.setLocked(0x00);
    {
        std::fstream stream("/dev/spi_m25p40", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(stream.is_open());
        stream.seekp(0x60000);
        stream.write("\x0F\xF0hello", 7);
        stream.flush();
        stream.seekg(0x60000);
        char back[7] = {};
        stream.read(back, 7);
        EXPECT_EQ(std::string(back, 7), std::string("\x0F\xF0hello", 7));
        stream.seekg(0, std::ios::end);
        EXPECT_EQ(stream.tellg(), std::streampos(512 * 1024));
    }
    EXPECT_EQ(board.read("/dev/env", 0, 7), (std::vector<uint8_t>{0x0F, 0xF0, 'h', 'e', 'l', 'l', 'o'}));
    const std::vector<std::string> log = board.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "open /dev/spi_m25p40");
    EXPECT_EQ(log.back(), "close /dev/spi_m25p40");
    // Missing device: the stream fails to open as on a board without the node.
    std::fstream missing("/dev/mtd2", std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_FALSE(missing.is_open());
}

// A signal fault sends the signal before the counted request, which is then carried out; a broken
// pipe makes the next write to the descriptor fail with EPIPE and raise SIGPIPE. Counted per path
// over erase, write, lock and unlock requests, not over reads.
TEST_F(FlashSim, SignalAndBrokenPipeFaultsFireBeforeTheCountedRequest) {
    board.setLocked(0x00);
    Dev env("/dev/env");
    const int signalled = inChild([&] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        setenv("FLASHSIM_FAULTS", "signal:USR1:/dev/env#2", 1);
        auto pending = [&] {
            sigset_t set;
            sigpending(&set);
            return sigismember(&set, SIGUSR1) == 1;
        };
        if (env.pread(1, 0).size() != 1 || env.request(MEMUNLOCK, 0, kSector).first != 0 || pending())
            _exit(1);
        if (env.pwrite({0x5A}, 0) != 1 || !pending()) _exit(2);  // the second request: written, signalled
        _exit(0);
    });
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(board.read("/dev/env", 0, 1), std::vector<uint8_t>{0x5A});
    // Unblocked, the signal takes its usual action as the request begins.
    EXPECT_EQ(inChild([&] {
                  setenv("FLASHSIM_FAULTS", "signal:TERM:/dev/env", 1);
                  env.request(MEMLOCK, 0, kSector);
                  _exit(0);
              }),
              128 + SIGTERM);

    const int broken = inChild([&] {
        signal(SIGPIPE, SIG_IGN);
        setenv("FLASHSIM_FAULTS", "breakpipe:2:/dev/env#1", 1);
        if (::write(2, "", 0) != 0) _exit(1);
        env.request(MEMERASE, 0, kSector);
        _exit(::write(2, "x", 1) < 0 && errno == EPIPE ? 0 : 2);
    });
    EXPECT_EQ(broken, 0);
    expectRefusedFaults(
        {"signal:KILLME:/dev/env", "signal::/dev/env", "breakpipe:x:/dev/env", "signal:TERM"});
}

// --- Faults of named regular files and a termination signal during an erase -----------------------

std::vector<uint8_t> fileBytes(const std::string& _path) {
    std::ifstream in(_path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void putFile(const std::string& _path, const std::vector<uint8_t>& _bytes) {
    std::ofstream(_path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
}

// The result of one read call, and errno when it failed (0 otherwise).
std::pair<ssize_t, int> readCall(int _fd, size_t _n, long long _offset = -1) {
    std::vector<uint8_t> buf(_n);
    errno = 0;
    const ssize_t r = _offset < 0 ? ::read(_fd, buf.data(), _n) : ::pread(_fd, buf.data(), _n, _offset);
    return {r, r < 0 ? errno : 0};
}

TEST_F(FlashSim, AFileReadErrorAtByteNCutsTheReadsBeforeItAndFailsTheRest) {
    const std::string path = board.dir() + "/image.bin", other = board.dir() + "/other.bin";
    putFile(path, bytes(40000, 0x11));
    putFile(other, bytes(40000, 0x22));
    board.activate("filereadfail:" + path + "@8192");
    board.clearLog();
    const int fd = ::open(path.c_str(), O_RDONLY);
    const int otherFd = ::open(other.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readCall(fd, 40000), std::make_pair(ssize_t{8192}, 0)) << "up to the byte that fails";
    EXPECT_EQ(readCall(fd, 100), std::make_pair(ssize_t{-1}, EIO));
    EXPECT_EQ(readCall(fd, 1000, 8000), std::make_pair(ssize_t{192}, 0));
    EXPECT_EQ(readCall(fd, 10, 8192), std::make_pair(ssize_t{-1}, EIO));
    EXPECT_EQ(readCall(fd, 10, 0), std::make_pair(ssize_t{10}, 0));
    EXPECT_EQ(readCall(otherFd, 40000), std::make_pair(ssize_t{40000}, 0)) << "another file reads whole";
    ::close(fd);
    ::close(otherFd);
    const std::string p = "read " + path;
    EXPECT_EQ(board.log(), (std::vector<std::string>{p + " 0x0+0x9c40 = 8192", p + " 0x2000+0x64 = -1 EIO",
                                                     p + " 0x1f40+0x3e8 = 192", p + " 0x2000+0xa = -1 EIO",
                                                     p + " 0x0+0xa = 10"}));
    // A file stream meets the error too; once the fault is gone the file reads whole, unchanged.
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buf(40000);
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        EXPECT_TRUE(in.bad());
    }
    board.activate();
    EXPECT_EQ(fileBytes(path), bytes(40000, 0x11));
}

TEST_F(FlashSim, ANamedFileShrinksOrGrowsAtTheKthEraseOrRead) {
    const std::string path = board.dir() + "/image.bin";
    board.setLocked(0x00);
    Dev nor("/dev/mtd4");
    std::vector<uint8_t> grown(200000, 0x5A);
    std::fill(grown.begin(), grown.begin() + 1000, 0x33);

    // At the second accepted erase: the first (and a refused one) leave the file alone.
    putFile(path, bytes(65536, 0x33));
    board.activate("erasefail:/dev/mtd4#2;resizeaterase:" + path + "=100#2");
    board.clearLog();
    EXPECT_EQ(nor.request(MEMERASE, 0, kSector).first, 0);
    EXPECT_EQ(nor.request(MEMERASE, 0, kSector).first, -1);
    EXPECT_EQ(fileBytes(path).size(), 65536u);
    EXPECT_EQ(nor.request(MEMERASE, 0, kSector).first, 0);
    EXPECT_EQ(fileBytes(path), bytes(100, 0x33));
    EXPECT_EQ(board.log(), (std::vector<std::string>{
                               "erase /dev/mtd4 0x0+0x10000 = 0", "erase /dev/mtd4 0x0+0x10000 = -1 EIO",
                               "resize " + path + " 100", "erase /dev/mtd4 0x0+0x10000 = 0"}));
    putFile(path, bytes(1000, 0x33));
    board.activate("resizeaterase:" + path + "=200000");
    EXPECT_EQ(nor.request(MEMERASE, 0, kSector).first, 0);
    EXPECT_EQ(fileBytes(path), grown) << "appended in place";

    // Before the second read of the file: the first reads it as it was, the second sees the change.
    putFile(path, bytes(1000, 0x33));
    board.activate("resizeatread:" + path + "=200000#2");
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(readCall(fd, 300000), std::make_pair(ssize_t{1000}, 0));
    EXPECT_EQ(readCall(fd, 300000), std::make_pair(ssize_t{199000}, 0));
    ::close(fd);
    EXPECT_EQ(fileBytes(path), grown);
    putFile(path, bytes(65536, 0x33));
    board.activate("resizeatread:" + path + "=100#1");
    fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(readCall(fd, 65536, 0), std::make_pair(ssize_t{100}, 0));
    ::close(fd);

    expectRefusedFaults({"filereadfail:/x", "filereadfail:@5", "filereadfail:/x@", "resizeaterase:/x",
                         "resizeaterase:/x=", "resizeatread:/x=5#0", "resizeatread:=5"});
}

TEST_F(FlashSim, TermEraseSendsSigtermOnceTheKthEraseIsCarriedOut) {
    board.setLocked(0x00);
    board.write("/dev/mtd4", 0, bytes(2 * kSector, 0x00));
    // Unblocked, the signal ends the process as the second erase returns: the first erase and the
    // second are done, nothing after them.
    const int ended = inChild([] {
        setenv("FLASHSIM_FAULTS", "termerase:2", 1);
        Dev nor("/dev/mtd4");
        nor.request(MEMERASE, 0, kSector);
        nor.request(MEMERASE, kSector, kSector);
        _exit(nor.pwrite(bytes(1, 0x00), 0) == 1 ? 3 : 4);
    });
    EXPECT_EQ(ended, 128 + SIGTERM);
    EXPECT_EQ(board.read("/dev/mtd4", 0, 2 * kSector), bytes(2 * kSector, 0xFF));
    // Blocked, it stays pending and the process goes on.
    const int held = inChild([] {
        sigset_t term, pending;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        setenv("FLASHSIM_FAULTS", "termerase:1", 1);
        Dev nor("/dev/mtd4");
        if (nor.request(MEMERASE, 0, kSector).first != 0) _exit(1);
        sigpending(&pending);
        _exit(sigismember(&pending, SIGTERM) == 1 ? 0 : 2);
    });
    EXPECT_EQ(held, 0);
    EXPECT_EQ(inChild([] {
                  setenv("FLASHSIM_FAULTS", "termerase:0", 1);
                  ::open("/dev/env", O_RDONLY);
                  _exit(0);
              }),
              125);
}

TEST_F(FlashSim, UnlockFailLeavesTheLockStateAsItWas) {
    for (const char* mode : {"per-sector", "block-protect"}) {
        SCOPED_TRACE(mode);
        std::ofstream(board.dir() + "/spi.lockmode") << mode << "\n";
        board.setLocked(0xFF);
        board.activate("unlockfail:/dev/spi_m25p40#2");
        board.clearLog();
        Dev chip("/dev/spi_m25p40");
        EXPECT_EQ(chip.request(MEMUNLOCK, 0, 8 * kSector), std::make_pair(0, 0));
        EXPECT_EQ(chip.request(MEMLOCK, 0, 8 * kSector), std::make_pair(0, 0));
        EXPECT_EQ(chip.request(MEMUNLOCK, 0, 8 * kSector), std::make_pair(-1, EIO));
        EXPECT_EQ(board.locked(), 0xFF);
        EXPECT_EQ(chip.request(MEMLOCK, 0, 8 * kSector), std::make_pair(0, 0)) << "locks are not affected";
        EXPECT_EQ(board.log()[3], "unlock /dev/spi_m25p40 0x0+0x80000 = -1 EIO");
        board.activate();
    }
}

}  // namespace
