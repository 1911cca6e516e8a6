// The SPI flash's two kinds of locking, as the simulator models them: sectors locked each on its own,
// and the M25P40's block-protect bits under the kernel's SPI NOR driver, which lock only a region
// that ends at sector 7 (7, 6-7, 4-7 or all), refuse an unlock that would leave a locked sector
// below the range, and round other requests; also in the variant whose lock requests answer EIO
// although they took effect. From each lock state a board meets (all unlocked, 7, 6-7, all locked):
// the sector guard's requests, the tool's changing commands on /dev/env, and every SerialFlash
// transfer. Each must do its work and leave at least the sectors locked that were locked before,
// plus the ones it touched. Runs with the simulator preloaded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Image.h"
#include "SaveChecks.h"
#include "SerialFlash.h"
#include "SimBoard.h"

using namespace savechecks;

namespace {

constexpr uint32_t kSector = 0x10000;
constexpr uint32_t kFlashSize = 8 * kSector;

enum class Mode { PerSector, BlockProtect, BlockProtectEio };
const Mode kModes[] = {Mode::PerSector, Mode::BlockProtect, Mode::BlockProtectEio};

const char* modeName(Mode _mode) {
    switch (_mode) {
        case Mode::PerSector:
            return "per-sector";
        case Mode::BlockProtect:
            return "block-protect";
        case Mode::BlockProtectEio:
            return "block-protect lock-eio";
    }
    return "";
}

// The lock states a board meets: power-on and a save's end on a block-protect chip lock from sector
// 7 upwards.
const uint8_t kStates[] = {0x00, 0x80, 0xC0, 0xFF};

void setMode(const SimBoard& _board, Mode _mode) {
    std::ofstream(_board.dir() + "/spi.lockmode") << modeName(_mode) << "\n";
}

std::string hexByte(unsigned _value) {
    char text[8];
    snprintf(text, sizeof text, "0x%02x", _value);
    return text;
}

// The sector mask of a [start, start + length) byte range of the chip.
uint8_t sectorsOf(uint32_t _start, uint32_t _length) {
    uint8_t mask = 0;
    for (uint32_t s = _start / kSector; s < (_start + _length) / kSector; ++s) {
        mask = static_cast<uint8_t>(mask | (1u << s));
    }
    return mask;
}

// The log without the guard's MEMISLOCKED queries.
std::vector<std::string> withoutQueries(const std::vector<std::string>& _log) {
    std::vector<std::string> lines;
    for (const std::string& line : _log) {
        if (line.rfind("islocked ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

class BlockProtect : public testing::Test {
protected:
    void SetUp() override { setSectorSize(0); }
    void TearDown() override { setSectorSize(0); }
};

// On a per-sector chip the guard issues exactly the unlock and the lock it always did, adds only
// read-only queries, and leaves the chip locked as before plus the selection.
TEST_F(BlockProtect, PerSectorGuardIssuesItsTwoRequestsAndOnlyQueriesBesides) {
    const SectorSelection selections[] = {0x01, 0x3E, 0x40, 0x80, 0xFF};
    SimBoard board;
    board.activate();
    for (const uint8_t state : kStates) {
        for (const SectorSelection selection : selections) {
            SCOPED_TRACE("locked " + hexByte(state) + ", selection " + hexByte(selection));
            board.setLocked(state);
            board.clearLog();
            setSectorSize(kSector);
            const uint32_t start = static_cast<uint32_t>(getSectorStart(selection));
            const uint32_t length = getSelectionSize(selection);
            char range[32];
            snprintf(range, sizeof range, "0x%x+0x%x", start, length);
            {
                ScopedSectorUnprotect unprotect(selection);
                EXPECT_EQ(board.locked(), state & ~selection);
            }
            EXPECT_EQ(withoutQueries(board.log()),
                      (std::vector<std::string>{
                          "open /dev/spi_m25p40", std::string("unlock /dev/spi_m25p40 ") + range + " = 0",
                          std::string("lock /dev/spi_m25p40 ") + range + " = 0", "close /dev/spi_m25p40"}));
            for (const std::string& line : board.log()) {
                if (line.rfind("islocked ", 0) == 0) {
                    const std::string result = line.substr(line.rfind(" = ") + 3);
                    EXPECT_TRUE(result == "0" || result == "1") << line;
                }
            }
            EXPECT_EQ(board.locked(), state | selection);
        }
    }
}

// The guard's unlock and lock requests (queries left out) on the block-protect chip, for the two
// sectors of the serial environment, and the lock state they leave.
TEST_F(BlockProtect, GuardRequestsFromEachLockState) {
    struct Case {
        uint8_t state;
        SectorSelection selection;
        std::vector<std::string> requests;  // after "open", before "close"
        uint8_t after;
    };
    const std::string u6 = "unlock /dev/spi_m25p40 0x60000+0x10000",
                      l6 = "lock /dev/spi_m25p40 0x60000+0x10000";
    const std::string u7 = "unlock /dev/spi_m25p40 0x70000+0x10000",
                      l7 = "lock /dev/spi_m25p40 0x70000+0x10000";
    const std::string u67 = "unlock /dev/spi_m25p40 0x60000+0x20000",
                      l67 = "lock /dev/spi_m25p40 0x60000+0x20000";
    const std::string u06 = "unlock /dev/spi_m25p40 0x0+0x70000";
    const std::string u07 = "unlock /dev/spi_m25p40 0x0+0x80000", l07 = "lock /dev/spi_m25p40 0x0+0x80000";
    const Case cases[] = {
        // Sector 6 alone can be locked only with 7 locked: the lock widens to 6-7.
        {0x00, 0x40, {u6 + " = 0", l6 + " = -1 EINVAL", l67 + " = 0"}, 0xC0},
        {0x80, 0x40, {u6 + " = 0", l6 + " = 0"}, 0xC0},
        {0xC0, 0x40, {u6 + " = 0", l6 + " = 0"}, 0xC0},
        // Nothing above sector 0 unlocks while sector 0 is locked: 0-6 is the smallest unlock that
        // works; the lock of 6 then covers 6-7 and the whole chip is locked again.
        {0xFF,
         0x40,
         {u6 + " = -1 EINVAL", u67 + " = -1 EINVAL", u06 + " = 0", l6 + " = 0", l07 + " = 0"},
         0xFF},
        {0x00, 0x80, {u7 + " = 0", l7 + " = 0"}, 0x80},
        {0x80, 0x80, {u7 + " = 0", l7 + " = 0"}, 0x80},
        // Sector 7 unlocks only together with 6; the lock of 7 alone is not what was there before.
        {0xC0, 0x80, {u7 + " = -1 EINVAL", u67 + " = 0", l7 + " = 0", l67 + " = 0"}, 0xC0},
        {0xFF, 0x80, {u7 + " = -1 EINVAL", u07 + " = 0", l7 + " = 0", l07 + " = 0"}, 0xFF},
    };
    SimBoard board;
    setMode(board, Mode::BlockProtect);
    board.activate();
    for (const Case& c : cases) {
        SCOPED_TRACE("locked " + hexByte(c.state) + ", selection " + hexByte(c.selection));
        board.setLocked(c.state);
        board.clearLog();
        testing::internal::CaptureStdout();
        {
            ScopedSectorUnprotect unprotect(c.selection);
            EXPECT_EQ(board.locked() & c.selection, 0);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::vector<std::string> expected = {"open /dev/spi_m25p40"};
        expected.insert(expected.end(), c.requests.begin(), c.requests.end());
        expected.push_back("close /dev/spi_m25p40");
        EXPECT_EQ(withoutQueries(board.log()), expected);
        EXPECT_EQ(board.locked(), c.after);
    }
}

// A lock request that answers EIO although it took effect is checked, not trusted: the guard ends
// with the same lock states as on a chip that answers 0.
TEST_F(BlockProtect, LockAnsweredWithEioIsCheckedNotTrusted) {
    const SectorSelection selections[] = {0x01, 0x3E, 0x40, 0x80, 0xFF};
    SimBoard board;
    board.activate();
    for (const uint8_t state : kStates) {
        for (const SectorSelection selection : selections) {
            SCOPED_TRACE("locked " + hexByte(state) + ", selection " + hexByte(selection));
            uint8_t inside[2], after[2];
            for (int eio = 0; eio < 2; ++eio) {
                setMode(board, eio ? Mode::BlockProtectEio : Mode::BlockProtect);
                board.setLocked(state);
                {
                    ScopedSectorUnprotect unprotect(selection);
                    inside[eio] = board.locked();
                }
                after[eio] = board.locked();
            }
            EXPECT_EQ(inside[0] & selection, 0);
            EXPECT_EQ(inside[1], inside[0]);
            EXPECT_EQ(after[0] & (state | selection), state | selection);
            EXPECT_EQ(after[1], after[0]);
        }
    }
}

// set, erase and copy on /dev/env through the tool, from each lock state in each mode: each succeeds,
// the variables read back, and every sector locked before, and both sectors of the environment, are
// locked after.
TEST_F(BlockProtect, ChangingCommandsOnTheSerialEnvironmentWorkFromEachLockState) {
    for (const Mode mode : kModes) {
        for (const uint8_t state : kStates) {
            SCOPED_TRACE(std::string(modeName(mode)) + ", locked " + hexByte(state));
            SimBoard board;
            setMode(board, mode);
            board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"a=1", "b=2"}));
            board.write("/dev/env", kSerialCopy[1], makeImage(kSerialSize, 0, {"old=1"}));
            board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 3, {"from=nand"}));
            board.setLocked(state);
            const uint8_t mustBeLocked = static_cast<uint8_t>(state | 0xC0);
            struct Step {
                std::vector<std::string> command;
                std::string var, value;  // printed afterwards (without a line end)
            };
            const Step steps[] = {
                {{"/dev/env", "k", "v"}, "k", "v"},
                {{"/dev/env", "k", "w"}, "k", "w"},  // the second save writes the other copy
                {{"/dev/env", "a", ""}, "b", "2"},
                {{"/dev/mtd7", "/dev/env"}, "from", "nand"},
            };
            for (const Step& s : steps) {
                SCOPED_TRACE(s.command[1]);
                const RunResult changed = board.run(s.command);
                EXPECT_EQ(changed.status, 0) << changed.err;
                EXPECT_EQ(board.locked() & mustBeLocked, mustBeLocked) << hexByte(board.locked());
                const RunResult printed = board.run({"/dev/env", s.var});
                EXPECT_EQ(printed.out, s.value);
                EXPECT_EQ(printed.status, 0) << printed.err;
            }
            EXPECT_EQ(board.run({"/dev/env", "a"}).status, 255);  // erased, and not back after the copy
        }
    }
}

std::vector<uint8_t> readFile(const std::string& _path) {
    std::ifstream in(_path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

typedef void (SerialFlash::*Transfer)(const std::string&);

// Every SerialFlash transfer from each lock state in each mode: a write puts the image into its
// region and leaves the rest of the chip alone, a read gets it back, the bulk erase erases all; the
// sectors locked before and the region's are locked after.
TEST_F(BlockProtect, SerialFlashTransfersWorkFromEachLockState) {
    struct Region {
        const char* name;
        Transfer read, write;
        uint32_t start, length;
    };
    const Region regions[] = {
        {"bootstrap", &SerialFlash::readBootstrap, &SerialFlash::writeBootstrap, 0, kSector},
        {"U-Boot", &SerialFlash::readUboot, &SerialFlash::writeUboot, kSector, 5 * kSector},
        {"environment 0", &SerialFlash::readEnvironment0, &SerialFlash::writeEnvironment0, 6 * kSector,
         kSector},
        {"environment 1", &SerialFlash::readEnvironment1, &SerialFlash::writeEnvironment1, 7 * kSector,
         kSector},
    };
    std::vector<uint8_t> before(kFlashSize);
    for (uint32_t i = 0; i < kFlashSize; ++i) {
        before[i] = static_cast<uint8_t>((i * 7 + (i >> 16)) % 251);
    }
    for (const Mode mode : kModes) {
        SimBoard board;
        setMode(board, mode);
        board.activate();
        const std::string imagePath = board.dir() + "/image.img", readPath = board.dir() + "/read.img";
        for (const uint8_t state : kStates) {
            for (const Region& r : regions) {
                SCOPED_TRACE(std::string(modeName(mode)) + ", locked " + hexByte(state) + ", " + r.name);
                const std::vector<uint8_t> image(r.length, static_cast<uint8_t>(0x5A + state));
                std::ofstream(imagePath, std::ios::binary)
                    .write(reinterpret_cast<const char*>(image.data()),
                           static_cast<std::streamsize>(image.size()));
                board.write("/dev/spi_m25p40", 0, before);
                board.setLocked(state);
                const uint8_t mustBeLocked = static_cast<uint8_t>(state | sectorsOf(r.start, r.length));
                SerialFlash serialFlash;
                testing::internal::CaptureStdout();
                (serialFlash.*r.write)(imagePath);
                (serialFlash.*r.read)(readPath);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                std::vector<uint8_t> expected = before;
                std::copy(image.begin(), image.end(), expected.begin() + r.start);
                EXPECT_EQ(board.read("/dev/spi_m25p40", 0, kFlashSize), expected);
                EXPECT_EQ(readFile(readPath), image);
                EXPECT_EQ(board.locked() & mustBeLocked, mustBeLocked) << hexByte(board.locked());
            }
            SCOPED_TRACE(std::string(modeName(mode)) + ", locked " + hexByte(state) + ", bulk erase");
            board.write("/dev/spi_m25p40", 0, before);
            board.setLocked(state);
            {
                SerialFlash serialFlash;
                serialFlash.bulkErase();
            }
            EXPECT_EQ(board.read("/dev/spi_m25p40", 0, kFlashSize), std::vector<uint8_t>(kFlashSize, 0xFF));
            EXPECT_EQ(board.locked(), 0xFF);
        }
    }
}

}  // namespace
