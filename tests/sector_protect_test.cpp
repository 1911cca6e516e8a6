// Sector math and bookkeeping of the sector-protection module (no device involved), and the
// unlock guard's requests and messages on the simulated SPI flash (run with the simulator preloaded).
#include "sector_protect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "SerialFlash.h"
#include "SimBoard.h"

namespace {

// The module's state is process-wide: every test starts from the state at program start.
class SectorMath : public testing::Test {
protected:
    void SetUp() override {
        setSectorSize(0);
        protectSectors(0xFF);
    }
    void TearDown() override { setSectorSize(0); }
};

struct RangeCase {
    uint32_t sectorSize;
    SectorSelection selection;
    int start;
    uint32_t length;
};

const RangeCase kRangeCases[] = {
    {65536, 0x00, 0, 0},                  // empty range at 0, no message once the size is set
    {65536, 0x01, 0, 65536},              // bootstrap
    {65536, 0x3E, 65536, 5 * 65536},      // U-Boot: 320 KiB from 64 KiB
    {65536, 0x40, 0x60000, 65536},        // environment 0
    {65536, 0x80, 7 * 65536, 65536},      // environment 1: from 448 KiB
    {65536, 0xFF, 0, 8 * 65536},          // whole flash: 512 KiB
    {65536, 0x81, 0, 131072},             // a gap: sectors 0 and 1, not 0 and 7
    {65536, 0x28, 3 * 65536, 2 * 65536},  // a gap elsewhere: two sectors from sector 3
    {4096, 0x3E, 4096, 5 * 4096},         // the size scales everything
    {4096, 0x80, 7 * 4096, 4096},
};

TEST_F(SectorMath, SelectionsGiveTheirByteRanges) {
    for (const RangeCase& c : kRangeCases) {
        SCOPED_TRACE(testing::Message()
                     << "size " << c.sectorSize << " selection 0x" << std::hex << int(c.selection));
        setSectorSize(c.sectorSize);
        testing::internal::CaptureStdout();
        EXPECT_EQ(getSectorStart(c.selection), c.start);
        EXPECT_EQ(getSelectionSize(c.selection), c.length);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

struct AddressCase {
    int address;
    SectorSelection selection;
};

const AddressCase kAddressCases[] = {
    {0, 0x01},       {65535, 0x01}, {65536, 0x02},  {0x60000, 0x40}, {0x6FFFF, 0x40}, {512 * 1024 - 1, 0x80},
    {512 * 1024, 0}, {-1, 0},       {INT32_MIN, 0},
};

TEST_F(SectorMath, AddressesGiveTheSectorThatHoldsThem) {
    setSectorSize(65536);
    for (const AddressCase& c : kAddressCases) {
        SCOPED_TRACE(testing::Message() << "address " << c.address);
        EXPECT_EQ(getSectorFromAddress(c.address), c.selection);
    }
}

TEST_F(SectorMath, UnsetSizeGivesZeroAndOnlySizeQueryComplains) {
    EXPECT_FALSE(isSectorSizeSet());
    testing::internal::CaptureStdout();
    for (const AddressCase& c : kAddressCases) {
        EXPECT_EQ(getSectorFromAddress(c.address), 0) << c.address;
    }
    EXPECT_EQ(getSectorStart(0x80), 0);
    EXPECT_EQ(getSectorStart(0x3E), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The reminder has no line end: the next output, through either printf or std::cout, continues
    // the same line.
    testing::internal::CaptureStdout();
    EXPECT_EQ(getSelectionSize(0x01), 0u);
    std::cout << "<next>" << std::endl;
    EXPECT_EQ(getSelectionSize(0xFF), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Sector size has not been set! Make sure to initialize the sector protection mechanism!"
              "<next>\n"
              "Sector size has not been set! Make sure to initialize the sector protection mechanism!");
}

TEST_F(SectorMath, SizeCanBeSetAndUnsetAgain) {
    setSectorSize(65536);
    EXPECT_TRUE(isSectorSizeSet());
    EXPECT_EQ(getSectorStart(0x80), 7 * 65536);
    setSectorSize(0);
    EXPECT_FALSE(isSectorSizeSet());
    EXPECT_EQ(getSectorStart(0x80), 0);
}

TEST_F(SectorMath, ProtectionBookkeeping) {
    // At start all eight sectors count as protected.
    EXPECT_TRUE(isProtected(0x01));
    EXPECT_TRUE(isProtected(0x80));
    EXPECT_FALSE(isProtected(0));

    EXPECT_EQ(unprotectSectors(0x3E), 0xC1);
    EXPECT_FALSE(isProtected(0x3E));
    EXPECT_FALSE(isProtected(0x02));
    EXPECT_TRUE(isProtected(0x3F));           // one selected sector still protected is enough
    EXPECT_EQ(unprotectSectors(0x3E), 0xC1);  // idempotent
    EXPECT_EQ(protectSectors(0x02), 0xC3);

    // The single-sector forms go through the address: nothing happens while the size is unset.
    EXPECT_EQ(unprotectSector(0x60000), 0xC3);
    setSectorSize(65536);
    EXPECT_EQ(unprotectSector(0x60000), 0x83);
    EXPECT_EQ(unprotectSector(0x7FFFF), 0x03);
    EXPECT_EQ(protectSector(0x20000), 0x07);
    EXPECT_EQ(protectSector(512 * 1024), 0x07);     // past the eighth sector: unchanged
    EXPECT_EQ(unprotectSector(0xFFFFFFFFu), 0x07);  // likewise
    EXPECT_FALSE(isProtected(0xF8));
    EXPECT_EQ(protectSectors(0xFF), 0xFF);
}

// The guard on the simulated SPI flash: its requests as the simulator logs them, the lock state of the
// chip while it lives and after, and its messages.
class SectorGuard : public SectorMath {
protected:
    void SetUp() override {
        SectorMath::SetUp();
        board.activate();
        board.clearLog();
    }

    SimBoard board;
};

// How the device answers the guard's MEMISLOCKED queries.
enum class Queries {
    None,      // none asked: an empty selection
    Refused,   // the first one fails (here: a range the chip's sectors do not align with), none after
    Answered,  // each sector before the unlock, each unlocked sector after it, all eight after the lock
};

struct GuardCase {
    uint32_t sectorSize;  // before the guard; 0: unset
    SectorSelection selection;
    const char* range;     // as logged: start+length
    const char* result;    // of both requests
    uint8_t lockedInside;  // lock mask of the chip while the guard lives
    Queries queries;
};

const GuardCase kGuardCases[] = {
    {0, 0x40, "0x60000+0x10000", "0", 0xBF, Queries::Answered},
    {0, 0x3E, "0x10000+0x50000", "0", 0xC1, Queries::Answered},
    {0, 0xFF, "0x0+0x80000", "0", 0x00, Queries::Answered},
    // The empty range of every non-serial environment: nothing is asked.
    {0, 0x00, "0x0+0x0", "0", 0xFF, Queries::None},
    // A gap: sectors 0 and 1 are unlocked, not 0 and 7.
    {0, 0x81, "0x0+0x20000", "0", 0xFC, Queries::Answered},
    {65536, 0x80, "0x70000+0x10000", "0", 0x7F, Queries::Answered},
    // A size already set is kept, and a request the device refuses passes without a word.
    {4096, 0x10, "0x4000+0x1000", "-1 EINVAL", 0xFF, Queries::Refused},
};

std::string isLocked(uint32_t _sector, const char* _result) {
    char line[96];
    snprintf(line, sizeof line, "islocked /dev/spi_m25p40 0x%x+0x10000 = %s", _sector * 0x10000u, _result);
    return line;
}

TEST_F(SectorGuard, UnlocksItsRangeAndRelocksItWhenItEnds) {
    const std::string open = "open /dev/spi_m25p40", close = "close /dev/spi_m25p40";
    for (const GuardCase& c : kGuardCases) {
        SCOPED_TRACE(testing::Message()
                     << "size " << c.sectorSize << " selection 0x" << std::hex << int(c.selection));
        setSectorSize(c.sectorSize);
        board.setLocked(0xFF);
        board.clearLog();
        std::vector<std::string> begins = {open}, ends;
        if (c.queries == Queries::Refused) {
            begins.push_back("islocked /dev/spi_m25p40 0x0+0x1000 = -1 EINVAL");
        }
        for (uint32_t n = 0; c.queries == Queries::Answered && n < 8; ++n) {
            begins.push_back(isLocked(n, "1"));
        }
        begins.push_back(std::string("unlock /dev/spi_m25p40 ") + c.range + " = " + c.result);
        for (uint32_t n = 0; c.queries == Queries::Answered && n < 8; ++n) {
            if (!(c.lockedInside & (1u << n))) {
                begins.push_back(isLocked(n, "0"));
            }
        }
        ends.push_back(std::string("lock /dev/spi_m25p40 ") + c.range + " = " + c.result);
        if (c.queries == Queries::Answered) {
            ends.push_back("islocked /dev/spi_m25p40 0x0+0x80000 = 1");
        }
        ends.push_back(close);
        testing::internal::CaptureStdout();
        {
            ScopedSectorUnprotect unprotect(c.selection);
            EXPECT_EQ(board.locked(), c.lockedInside);
            EXPECT_EQ(board.log(), begins);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        begins.insert(begins.end(), ends.begin(), ends.end());
        EXPECT_EQ(board.log(), begins);
        EXPECT_EQ(board.locked(), 0xFF);
        // An unset size is set to 64 KiB for good; a set one stays.
        EXPECT_EQ(getSelectionSize(0x01), c.sectorSize == 0 ? 65536u : c.sectorSize);
    }
}

TEST_F(SectorGuard, DeviceThatDoesNotOpenGivesOneLineAtEachEnd) {
    board.activate("open:/dev/spi_m25p40");
    testing::internal::CaptureStdout();
    {
        ScopedSectorUnprotect unprotect(0x40);
        std::cout << "erase and write" << std::endl;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open device to remove sector protection!\n"
              "erase and write\n"
              "Could not open device to enable sector protection!\n");
    // Nothing unlocked, locked or closed, and the size left unset.
    EXPECT_EQ(board.log(), std::vector<std::string>{"open /dev/spi_m25p40 = -1 EIO"});
    EXPECT_EQ(board.locked(), 0xFF);
    EXPECT_FALSE(isSectorSizeSet());
}

}  // namespace
