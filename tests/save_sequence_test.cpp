// One save seen from the flash: the order of its requests in the simulator's log, the header byte
// over several saves in a row under both schemes, the overflow boundary, and what erase, write and
// read faults print and leave on flash.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace savechecks;

namespace {

std::string hex(uint32_t _value) {
    std::ostringstream s;
    s << std::hex << "0x" << _value;
    return s.str();
}

std::string range(uint32_t _start, uint32_t _length) { return hex(_start) + "+" + hex(_length); }

// The log lines of one request made under a sector guard on the SPI flash. Over a sector of the
// chip (every sector locked) the guard also asks each sector's state before the unlock, the
// sector's after it and all eight after the lock; over the empty range it asks nothing.
std::vector<std::string> guarded(const std::string& _sectors, const std::string& _request) {
    if (_sectors == range(0, 0)) {
        return {"open /dev/spi_m25p40", "unlock /dev/spi_m25p40 " + _sectors + " = 0", _request,
                "lock /dev/spi_m25p40 " + _sectors + " = 0", "close /dev/spi_m25p40"};
    }
    std::vector<std::string> lines = {"open /dev/spi_m25p40"};
    for (uint32_t n = 0; n < 8; ++n) {
        lines.push_back("islocked /dev/spi_m25p40 " + range(n * 0x10000, 0x10000) + " = 1");
    }
    const std::vector<std::string> rest = {"unlock /dev/spi_m25p40 " + _sectors + " = 0",
                                           "islocked /dev/spi_m25p40 " + _sectors + " = 0",
                                           _request,
                                           "lock /dev/spi_m25p40 " + _sectors + " = 0",
                                           "islocked /dev/spi_m25p40 " + range(0, 0x80000) + " = 1",
                                           "close /dev/spi_m25p40"};
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

// The log without the open, geometry and close lines of the environment device itself.
std::vector<std::string> requests(const SimBoard& _board, const std::string& _dev) {
    std::vector<std::string> lines;
    for (const std::string& line : _board.log()) {
        if (line != "open " + _dev && line != "info " + _dev && line != "close " + _dev)
            lines.push_back(line);
    }
    return lines;
}

class SaveSequence : public testing::Test {
protected:
    SimBoard board;
};

// Every erase and every write runs under its own guard over the sector of the copy it touches
// (sector 7 at 0x70000 for copy 1, sector 6 at 0x60000 for copy 0; an empty range on NAND). Each copy
// is read once; the new copy is written and read back before the old copy is erased and rewritten
// as obsolete from the image read at the start, with only its bytes that do not read as erased.
TEST_F(SaveSequence, OrderOfFlashRequests) {
    const uint32_t used = usedBytes({"k=v", "old=1"});
    const uint32_t oldUsed = usedBytes({"old=1"});
    struct Case {
        const char* dev;
        int current;
        std::vector<std::vector<std::string>> steps;
    };
    auto envRead = [](uint32_t _copy, uint32_t _length) {
        return std::vector<std::string>{"read /dev/env " + range(_copy, _length) + " = " +
                                        std::to_string(_length)};
    };
    auto nandRead = [](uint32_t _copy, uint32_t _length) {
        return std::vector<std::string>{"read /dev/mtd1 " + range(_copy, _length) + " = " +
                                        std::to_string(_length)};
    };
    const std::string sector[2] = {range(0x60000, 0x10000), range(0x70000, 0x10000)};
    const std::string none = range(0, 0);
    const Case cases[] = {
        {"/dev/env",
         0,
         {envRead(0, kSerialSize), envRead(kSerialCopy[1], kSerialSize),
          guarded(sector[1], "erase /dev/env " + range(kSerialCopy[1], kSerialSize) + " = 0"),
          envRead(kSerialCopy[1], 1),
          guarded(sector[1], "write /dev/env " + wholeWrite(kSerialCopy[1], used)),
          envRead(kSerialCopy[1], kSerialSize),  // read back before the old copy is touched
          guarded(sector[0], "erase /dev/env " + range(0, kSerialSize) + " = 0"),
          guarded(sector[0],
                  "write /dev/env " + wholeWrite(0, oldUsed))}},  // ends on the new copy, as verified
        {"/dev/env",
         1,
         {envRead(0, kSerialSize), envRead(kSerialCopy[1], kSerialSize),
          guarded(sector[0], "erase /dev/env " + range(0, kSerialSize) + " = 0"), envRead(0, 1),
          guarded(sector[0], "write /dev/env " + wholeWrite(0, used)), envRead(0, kSerialSize),
          guarded(sector[1], "erase /dev/env " + range(kSerialCopy[1], kSerialSize) + " = 0"),
          guarded(sector[1], "write /dev/env " + wholeWrite(kSerialCopy[1], oldUsed))}},
        {"/dev/mtd1",
         0,
         {nandRead(kNandCopy[0], kNandSize), nandRead(kNandCopy[1], kNandSize),
          guarded(none, "erase /dev/mtd1 " + range(kNandCopy[1], kNandSize) + " = 0"),
          nandRead(kNandCopy[1], 1), guarded(none, "write /dev/mtd1 " + wholeWrite(kNandCopy[1], kNandSize)),
          nandRead(kNandCopy[1], kNandSize)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dev << " current copy " << c.current);
        SimBoard fresh;
        const bool serial = std::string(c.dev) == "/dev/env";
        const uint32_t size = serial ? kSerialSize : kNandSize;
        const uint32_t* copies = serial ? kSerialCopy : kNandCopy;
        // The current copy: active (1) or numbered 2, the other obsolete (0) or numbered 1.
        fresh.write(c.dev, copies[c.current], makeImage(size, serial ? 1 : 2, {"old=1"}));
        fresh.write(c.dev, copies[1 - c.current], makeImage(size, serial ? 0 : 1, {"older=1"}));
        fresh.clearLog();

        const RunResult r = fresh.run({c.dev, "k", "v"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected;
        for (const auto& step : c.steps) expected.insert(expected.end(), step.begin(), step.end());
        if (serial) {
            // The chip's advisory lock is held around the whole command.
            expected.insert(expected.begin(), "open /dev/spi_m25p40");
            expected.push_back("close /dev/spi_m25p40");
        }
        EXPECT_EQ(requests(fresh, c.dev), expected);
        EXPECT_EQ(fresh.locked(), 0xFF);  // every sector locked again
    }
}

// Counter scheme over saves in a row: each new copy is numbered one above the current one, 255
// is followed by 0, and 0 is chosen over 255 at the next start.
TEST_F(SaveSequence, CounterWrapsAndTheWrappedCopyIsChosen) {
    board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 254, {"n=254"}));
    board.write("/dev/mtd7", kNandCopy[1], makeImage(kNandSize, 253, {"n=253"}));
    struct Step {
        int num0, num1;  // before the save
        int written, red;
    };
    const Step steps[] = {{254, 253, 1, 255}, {254, 255, 0, 0}, {0, 255, 1, 1}, {0, 1, 0, 2}};
    for (const Step& s : steps) {
        const std::string value = std::to_string(s.red);
        SCOPED_TRACE("save numbered " + value);
        Images expected = board.images();
        patch(expected, "/dev/mtd7", kNandCopy[s.written],
              makeImage(kNandSize, static_cast<uint8_t>(s.red), {"n=" + value}));
        const RunResult r = board.run({"/dev/mtd7", "n", value});
        EXPECT_EQ(stripBanner(r.err),
                  deviceReport("/dev/mtd7", {envLine(0, true, s.num0), envLine(1, true, s.num1)}) +
                      kEraseWrite + summary(s.red, true, {"n=" + value}));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(sameImages(board.images(), expected));
    }
}

// Flag scheme over saves in a row from erased flash: the active copy alternates; the copy that
// was active keeps its data and its valid CRC with flag 0 (on the first save there is none).
TEST_F(SaveSequence, FlagTransitionsOverSeveralSaves) {
    const std::string noValid = "No valid environment found (invalid CRC).";
    struct Step {
        std::vector<std::string> report;
        int written;
        std::string progress;
    };
    const Step steps[] = {
        {{envLine(0, false, 0), envLine(1, false, 0), noValid}, 1, kEraseWrite},
        {{envLine(0, false, 0), envLine(1, true, 1)}, 0, kEraseWrite + kEraseWrite},
        {{envLine(0, true, 1), envLine(1, true, 0)}, 1, kEraseWrite + kEraseWrite},
        {{envLine(0, true, 0), envLine(1, true, 1)}, 0, kEraseWrite + kEraseWrite},
    };
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        SCOPED_TRACE(testing::Message() << "save " << n);
        const std::vector<std::string> vars = {"n=" + std::to_string(n)};
        Images expected = board.images();
        patch(expected, "/dev/env", kSerialCopy[s.written], makeImage(kSerialSize, 1, vars));
        if (n > 1) {
            patch(expected, "/dev/env", kSerialCopy[1 - s.written],
                  makeImage(kSerialSize, 0, {"n=" + std::to_string(n - 1)}));
        }
        const RunResult r = board.run({"/dev/env", "n", std::to_string(n)});
        EXPECT_EQ(stripBanner(r.err),
                  deviceReport("/dev/env", s.report) + s.progress + summary(1, true, vars));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(sameImages(board.images(), expected));
    }
}

// The boundary of the data area: a last record whose NUL lands at m_size - 2 is stored with the
// terminator in the last byte; one byte more leaves no room for the terminator and two bytes more
// no room for the NUL: both are refused before anything is erased, and flash stays as it was.
TEST_F(SaveSequence, OverflowAtTheBoundary) {
    struct Device {
        const char* dev;
        uint32_t size;
        const uint32_t* copies;
        int red0, red1, redNew;
    };
    const Device devices[] = {{"/dev/env", kSerialSize, kSerialCopy, 1, 0, 1},
                              {"/dev/mtd1", kNandSize, kNandCopy, 3, 2, 4}};
    for (const Device& d : devices) {
        for (int extra = 0; extra <= 2; ++extra) {
            SCOPED_TRACE(testing::Message() << d.dev << " " << extra << " byte(s) over");
            SimBoard fresh;
            fresh.write(d.dev, d.copies[0], makeImage(d.size, static_cast<uint8_t>(d.red0), {"a=1"}));
            fresh.write(d.dev, d.copies[1], makeImage(d.size, static_cast<uint8_t>(d.red1), {"a=0"}));
            fresh.clearLog();
            // "a=1" and its NUL fill bytes 5..8; "b=" and the value start at 9, so the value's NUL
            // lands at 11 + its length.
            const std::string value(d.size - 13 + static_cast<uint32_t>(extra), 'v');
            Images expected = fresh.images();
            const std::string report =
                deviceReport(d.dev, {envLine(0, true, d.red0), envLine(1, true, d.red1)});
            const RunResult r = fresh.run({d.dev, "b", value});
            if (extra == 0) {
                const std::vector<std::string> vars = {"a=1", "b=" + value};
                patch(expected, d.dev, d.copies[1], makeImage(d.size, static_cast<uint8_t>(d.redNew), vars));
                const bool serial = d.size == kSerialSize;
                if (serial) patch(expected, d.dev, d.copies[0], makeImage(d.size, 0, {"a=1"}));
                EXPECT_EQ(stripBanner(r.err),
                          report + kEraseWrite + (serial ? kEraseWrite : "") + summary(d.redNew, true, vars));
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(writesTo(fresh, d.dev).at(0), wholeWrite(d.copies[1], d.size));
                EXPECT_EQ(fresh.images().at(
                              backingOf(d.dev).first)[backingOf(d.dev).second + d.copies[1] + d.size - 1],
                          0);
            } else {
                EXPECT_EQ(stripBanner(r.err), report + "Environment overflow! Cannot store all variables!\n");
                EXPECT_EQ(r.status, 255);
                EXPECT_EQ(flashRequests(fresh), std::vector<std::string>{});
            }
            EXPECT_TRUE(sameImages(fresh.images(), expected));
        }
    }
}

// Faults of the save's requests: the whole transcript, the exit status, every write request, the
// state of both copies, and which variables the next start finds. The board starts with copy 0
// current ({a=1}) and copy 1 older ({a=0}); the command sets b=2.
TEST_F(SaveSequence, EraseWriteAndReadFaults) {
    enum NewCopy { NewSame, NewErased, NewWritten };
    enum OldCopy { OldSame, OldObsolete, OldErased };
    const std::vector<std::string> oldVars = {"a=1"}, newVars = {"a=1", "b=2"};
    const std::string eraseFail = "Erasing flash...\nMemory block erase failed\n";
    const std::string writeFail = kEraseWrite + "Failed to write all of the environment to device\n";
    const std::string readFail = "Failed to read all of the environment from device\n";
    // A new copy whose write was issued but not verified is erased again after the failure: it
    // might hold a valid image all the same, which the board would take.
    const std::string eraseAgain = "Erasing flash...\n";

    // What a read-back cut to its first half shows: the header as written, the CRC of the half
    // followed by zeros.
    auto readBackFailure = [&](uint32_t _size, int _red) {
        const std::vector<uint8_t> image = makeImage(_size, static_cast<uint8_t>(_red), newVars);
        std::vector<uint8_t> half(image.begin(), image.begin() + _size / 2);
        half.resize(_size, 0);
        const uint32_t target = image[0] | image[1] << 8 | image[2] << 16 | uint32_t(image[3]) << 24;
        std::ostringstream s;
        s << readFail << "Serial: " << _red << "\nTarget CRC: \t" << std::hex << target
          << "\nComputed CRC: \t" << referenceCrc32(half.data() + 5, _size - 5) << std::dec
          << "\nCRC readback check failed\n";
        return s.str();
    };
    const std::string serialNew = wholeWrite(kSerialCopy[1], usedBytes(newVars));
    // The old copy gets back only the bytes that do not read as erased flash: its used front.
    const std::string serialOld = wholeWrite(0, usedBytes(oldVars));
    const std::string nandNew = wholeWrite(kNandCopy[1], kNandSize);
    struct Case {
        const char* dev;
        const char* faults;
        std::string tail;  // standard error after the device report
        int status;
        std::vector<std::string> writes;
        NewCopy newCopy;
        OldCopy oldCopy;
        std::vector<std::string> next;
    };
    const Case cases[] = {
        // Serial device. Nothing of the current copy is touched before the new copy is verified.
        {"/dev/env", "erasefail:/dev/env#1", eraseFail, 255, {}, NewSame, OldSame, oldVars},
        {"/dev/env",
         "writefail:/dev/env#1",
         writeFail + eraseAgain,
         255,
         {range(kSerialCopy[1], 14) + " = -1 EIO"},
         NewErased,
         OldSame,
         oldVars},
        // A short write is followed by a write of exactly the rest.
        {"/dev/env",
         "writeshort:/dev/env#1",
         kEraseWrite + kEraseWrite + summary(1, true, newVars),
         0,
         {range(kSerialCopy[1], 14) + " = 7", range(kSerialCopy[1] + 7, 7) + " = 7", serialOld},
         NewWritten,
         OldObsolete,
         newVars},
        // The read-back fails: the new copy, written whole, is erased again, and the old copy stays
        // the only active one.
        {"/dev/env",
         "shortread:/dev/env#4",  // each copy read once, then the erased byte
         kEraseWrite + readBackFailure(kSerialSize, 1) + eraseAgain,
         255,
         {serialNew},
         NewErased,
         OldSame,
         oldVars},
        // Marking the old copy obsolete fails: both copies are active and the old one, copy 0, is
        // chosen at the next start, so the save has failed.
        {"/dev/env",
         "erasefail:/dev/env#2",
         kEraseWrite + eraseFail,
         255,
         {serialNew},
         NewWritten,
         OldSame,
         oldVars},
        {"/dev/env",
         "writefail:/dev/env#2",
         kEraseWrite + kEraseWrite + summary(1, true, newVars),
         0,
         {serialNew, range(0, usedBytes(oldVars)) + " = -1 EIO"},
         NewWritten,
         OldErased,
         newVars},
        // Switching back to the old copy to mark it obsolete fails: it stays active and first.
        {"/dev/env",
         "info:/dev/env#4",
         kEraseWrite +
             "Error getting MTD memory info for device: /dev/env\nFailed to open redundant environment\n",
         255,
         {serialNew},
         NewWritten,
         OldSame,
         oldVars},
        // The other copy opens but its geometry cannot be read: stop before any erase.
        {"/dev/env",
         "info:/dev/env#3",
         "Error getting MTD memory info for device: /dev/env\nFailed to open redundant environment\n",
         255,
         {},
         NewSame,
         OldSame,
         oldVars},
        // NAND.
        {"/dev/mtd1", "erasefail:/dev/mtd1", eraseFail, 255, {}, NewSame, OldSame, oldVars},
        {"/dev/mtd1",
         "writefail:/dev/mtd1",
         writeFail + eraseAgain,
         255,
         {range(kNandCopy[1], kNandSize) + " = -1 EIO"},
         NewErased,
         OldSame,
         oldVars},
        // Every write programs half of what it is asked for, in whole pages, until half a page is
        // nothing: the save fails with the last page unwritten. That page holds only fill, which
        // erased flash already reads as, so the copy is whole after all: it is erased again, or it
        // would be current next time although the save failed.
        {"/dev/mtd1",
         "writeshort:/dev/mtd1",
         writeFail + eraseAgain,
         255,
         {range(0xC0000, 0x20000) + " = 65536", range(0xD0000, 0x10000) + " = 32768",
          range(0xD8000, 0x8000) + " = 16384", range(0xDC000, 0x4000) + " = 8192",
          range(0xDE000, 0x2000) + " = 4096", range(0xDF000, 0x1000) + " = 2048",
          range(0xDF800, 0x800) + " = 0"},
         NewErased,
         OldSame,
         oldVars},
        // The new copy is whole and numbered higher: erased again, or it would be current at the
        // next start although the save failed.
        {"/dev/mtd1",
         "shortread:/dev/mtd1#4",
         kEraseWrite + readBackFailure(kNandSize, 6) + eraseAgain,
         255,
         {nandNew},
         NewErased,
         OldSame,
         oldVars},
        {"/dev/mtd1",
         "open:/dev/mtd1#4",  // the first open holds the location's lock
         "Error opening device: /dev/mtd1\nFailed to open redundant environment\n",
         255,
         {},
         NewSame,
         OldSame,
         oldVars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        SimBoard fresh;
        const bool serial = std::string(c.dev) == "/dev/env";
        const uint32_t size = serial ? kSerialSize : kNandSize;
        const uint32_t* copies = serial ? kSerialCopy : kNandCopy;
        const int red0 = serial ? 1 : 5;
        const int redNew = serial ? 1 : 6;
        fresh.write(c.dev, copies[0], makeImage(size, static_cast<uint8_t>(red0), oldVars));
        fresh.write(c.dev, copies[1], makeImage(size, serial ? 0 : 4, {"a=0"}));
        fresh.clearLog();
        Images expected = fresh.images();
        const std::vector<uint8_t> written = makeImage(size, static_cast<uint8_t>(redNew), newVars);
        switch (c.newCopy) {
            case NewSame:
                break;
            case NewErased:
                patch(expected, c.dev, copies[1], std::vector<uint8_t>(size, 0xFF));
                break;
            case NewWritten:
                patch(expected, c.dev, copies[1], written);
                break;
        }
        switch (c.oldCopy) {
            case OldSame:
                break;
            case OldObsolete:
                patch(expected, c.dev, copies[0], makeImage(size, 0, oldVars));
                break;
            case OldErased:
                patch(expected, c.dev, copies[0], std::vector<uint8_t>(size, 0xFF));
                break;
        }

        const RunResult r = fresh.run({c.dev, "b", "2"}, c.faults);
        const std::string report =
            deviceReport(c.dev, {envLine(0, true, red0), envLine(1, true, serial ? 0 : 4)});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(stripBanner(r.err), report + c.tail);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(writesTo(fresh, c.dev), c.writes);
        EXPECT_TRUE(sameImages(fresh.images(), expected));
        EXPECT_EQ(fresh.locked(), 0xFF);

        const RunResult next = fresh.run({c.dev});
        EXPECT_EQ(next.status, 0);
        const std::string listed = stripBanner(next.err);
        std::string vars;
        for (const std::string& v : c.next) vars += v + "\n";
        EXPECT_EQ(listed.substr(listed.find("CRC check: ok\n\n") + 15), vars);
    }
}

// The sector guard cannot open the SPI flash device: it says so on standard output, twice per
// guard, and the save goes on. NAND has no sector locks, so the save succeeds. On the serial device
// the sectors stay locked and the chip ignores the erase and the write: the copy still holds the
// older save, with a valid CRC. That is not the image just written, so the save fails, and the
// current copy is not touched. The new copy is erased again, in vain: a third guard.
TEST_F(SaveSequence, GuardThatCannotOpenTheSpiFlash) {
    const std::string guardMessages =
        "Could not open device to remove sector protection!\nCould not open device to enable sector "
        "protection!\n";
    const std::vector<std::string> oldVars = {"a=1"}, newVars = {"a=1", "b=2"};
    {
        SCOPED_TRACE("/dev/mtd1");
        board.write("/dev/mtd1", kNandCopy[0], makeImage(kNandSize, 5, oldVars));
        Images expected = board.images();
        patch(expected, "/dev/mtd1", kNandCopy[1], makeImage(kNandSize, 6, newVars));
        const RunResult r = board.run({"/dev/mtd1", "b", "2"}, "open:/dev/spi_m25p40");
        EXPECT_EQ(r.out, guardMessages + guardMessages);
        EXPECT_EQ(stripBanner(r.err),
                  deviceReport("/dev/mtd1", {envLine(0, true, 5), envLine(1, false, -1)}) + kEraseWrite +
                      summary(6, true, newVars));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(sameImages(board.images(), expected));
    }
    {
        SCOPED_TRACE("/dev/env");
        board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, oldVars));
        const std::vector<uint8_t> older = makeImage(kSerialSize, 0, {"a=0"});
        board.write("/dev/env", kSerialCopy[1], older);
        board.clearLog();
        const Images before = board.images();
        const RunResult r = board.run({"/dev/env", "b", "2"}, "open:/dev/spi_m25p40");
        EXPECT_EQ(r.out, guardMessages + guardMessages + guardMessages);
        const uint32_t crc = older[0] | older[1] << 8 | older[2] << 16 | uint32_t(older[3]) << 24;
        std::ostringstream readBack;
        readBack << "Serial: 0\nTarget CRC: \t" << std::hex << crc << "\nComputed CRC: \t" << crc << std::dec
                 << "\nRead back an image other than the one written\nCRC readback check failed\n";
        EXPECT_EQ(stripBanner(r.err), deviceReport("/dev/env", {envLine(0, true, 1), envLine(1, true, 0)}) +
                                          kEraseWrite + readBack.str() + "Erasing flash...\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(writesTo(board, "/dev/env"),
                  std::vector<std::string>{wholeWrite(kSerialCopy[1], usedBytes(newVars)) + " locked"});
        EXPECT_TRUE(sameImages(board.images(), before));
    }
}

}  // namespace
