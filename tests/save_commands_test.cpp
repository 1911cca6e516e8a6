// Whole transcripts of the changing commands (set, erase, copy) of the real binary on the
// simulated board, and the flash images they leave, compared byte by byte: header byte, CRC,
// records in key order, terminator and erased fill of the new copy, the old copy marked obsolete
// or untouched, every other byte of every chip unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace savechecks;

namespace {

const char* const kNandDevices[] = {"/dev/environment", "/dev/mtd1", "/dev/mtd7"};

// The serial device as the tests find it: copy 0 active, copy 1 an obsolete older save.
const std::vector<std::string> kSerialVars = {"a=1", "b=2", "boot=nand"};
const std::vector<std::string> kSerialOlder = {"a=0", "older=yes"};

std::vector<uint8_t> serialImage(uint8_t _red, const std::vector<std::string>& _vars) {
    return makeImage(kSerialSize, _red, _vars);
}
std::vector<uint8_t> nandImage(uint8_t _red, const std::vector<std::string>& _vars) {
    return makeImage(kNandSize, _red, _vars);
}

class SaveCommands : public testing::Test {
protected:
    // Copy 0 of the serial device active with kSerialVars, copy 1 obsolete with kSerialOlder.
    void serialBothValid() {
        board.write("/dev/env", kSerialCopy[0], serialImage(1, kSerialVars));
        board.write("/dev/env", kSerialCopy[1], serialImage(0, kSerialOlder));
    }
    const std::string kSerialReport = deviceReport("/dev/env", {envLine(0, true, 1), envLine(1, true, 0)});

    // Nothing on flash changed and nothing was asked to change it.
    void expectUntouched(const Images& _before) {
        EXPECT_TRUE(sameImages(board.images(), _before));
        EXPECT_EQ(flashRequests(board), std::vector<std::string>{});
    }

    SimBoard board;
};

// Set, overwrite and erase on the serial device: the new image goes into copy 1 with flag 1 and
// exactly its used bytes; copy 0 keeps its data and CRC with flag 0.
TEST_F(SaveCommands, SetAndEraseOnSerialDevice) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the device
        std::vector<std::string> vars;  // afterwards, in key order
    };
    const Case cases[] = {
        {"add", {"c", "3"}, {"a=1", "b=2", "boot=nand", "c=3"}},
        {"overwrite", {"b", "20"}, {"a=1", "b=20", "boot=nand"}},
        {"erase present", {"b", ""}, {"a=1", "boot=nand"}},
        {"erase absent", {"zz", ""}, kSerialVars},  // still saves, the same variables
        {"upper case sorts first", {"B", "x"}, {"B=x", "a=1", "b=2", "boot=nand"}},
        {"prefix sorts before its extension", {"bo", "y"}, {"a=1", "b=2", "bo=y", "boot=nand"}},
        {"value with blanks and =", {"cmd", "setenv x=1 y"}, {"a=1", "b=2", "boot=nand", "cmd=setenv x=1 y"}},
        {"fourth argument ignored", {"c", "3", "extra"}, {"a=1", "b=2", "boot=nand", "c=3"}},
        {"name beginning with / is a set", {"/x", "1"}, {"/x=1", "a=1", "b=2", "boot=nand"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serialBothValid();
        board.clearLog();
        Images expected = board.images();
        patch(expected, "/dev/env", kSerialCopy[1], serialImage(1, c.vars));
        patch(expected, "/dev/env", kSerialCopy[0], serialImage(0, kSerialVars));

        std::vector<std::string> args = {"/dev/env"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectRun(board.run(args), kSerialReport + kEraseWrite + kEraseWrite + summary(1, true, c.vars), 0);
        EXPECT_TRUE(sameImages(board.images(), expected));
        // The new copy gets only its used front; the old one, erased whole, gets back the bytes that
        // do not read as erased flash: its used front too.
        EXPECT_EQ(writesTo(board, "/dev/env"),
                  (std::vector<std::string>{wholeWrite(kSerialCopy[1], usedBytes(c.vars)),
                                            wholeWrite(kSerialCopy[0], usedBytes(kSerialVars))}));
        EXPECT_EQ(board.locked(), 0xFF);
    }
}

// The counter scheme on each NAND device: the new image, numbered one above the current copy,
// goes whole into the other copy; the current copy and every other chip stay as they were.
TEST_F(SaveCommands, SetOnEachNandDevice) {
    for (const char* dev : kNandDevices) {
        SCOPED_TRACE(dev);
        board.write(dev, kNandCopy[0], nandImage(5, {"a=1", "bootcmd=run nand"}));
        board.write(dev, kNandCopy[1], nandImage(4, {"a=0"}));
        board.clearLog();
        Images expected = board.images();
        const std::vector<std::string> vars = {"Z=last", "a=1", "bootcmd=run nand"};
        patch(expected, dev, kNandCopy[1], nandImage(6, vars));

        expectRun(board.run({dev, "Z", "last"}),
                  deviceReport(dev, {envLine(0, true, 5), envLine(1, true, 4)}) + kEraseWrite +
                      summary(6, true, vars),
                  0);
        EXPECT_TRUE(sameImages(board.images(), expected));
        EXPECT_EQ(writesTo(board, dev), std::vector<std::string>{wholeWrite(kNandCopy[1], kNandSize)});
    }
}

// A device whose image cannot be read still saves: the new image carries only what was set.
// Under the flag scheme the invalid current copy is not rewritten; under the counter scheme the
// new number follows the raw header byte of erased flash (0xFF + 1 = 0).
TEST_F(SaveCommands, SetOnDeviceWithoutValidImage) {
    struct Case {
        const char* dev;
        uint32_t copy1, size;
        std::string report;
        int red;
    };
    const Case cases[] = {
        {"/dev/env", kSerialCopy[1], kSerialSize,
         deviceReport("/dev/env", {envLine(0, false, 0), envLine(1, false, 0),
                                   "No valid environment found (invalid CRC)."}) +
             kEraseWrite,
         1},
        {"/dev/mtd1", kNandCopy[1], kNandSize,
         deviceReport("/dev/mtd1", {envLine(0, false, -1), envLine(1, false, -1)}) + kEraseWrite, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dev);
        Images expected = board.images();
        patch(expected, c.dev, c.copy1, makeImage(c.size, static_cast<uint8_t>(c.red), {"x=1"}));
        expectRun(board.run({c.dev, "x", "1"}), c.report + summary(c.red, true, {"x=1"}), 0);
        EXPECT_TRUE(sameImages(board.images(), expected));
        // And the new copy is the one read next time.
        const RunResult next = board.run({c.dev, "x"});
        EXPECT_EQ(next.out, "1");
        EXPECT_EQ(next.status, 0);
    }
}

// A device given by path holds one image at offset 0: it is marked obsolete and then rewritten in
// place, both times over the whole 64 KiB region, and ends active with all its other variables.
TEST_F(SaveCommands, SetOnDeviceGivenByPath) {
    board.addExtra("/dev/mtd3", "nor");
    board.write("/dev/mtd3", 0, serialImage(1, {"a=1", "b=2"}));
    board.clearLog();
    Images expected = board.images();
    patch(expected, "/dev/mtd3", 0, serialImage(1, {"a=1", "b=2", "c=3"}));

    expectRun(board.run({"/dev/mtd3", "c", "3"}),
              kEraseWrite + kEraseWrite + summary(1, true, {"a=1", "b=2", "c=3"}), 0);
    EXPECT_TRUE(sameImages(board.images(), expected));
    EXPECT_EQ(writesTo(board, "/dev/mtd3"),
              (std::vector<std::string>{wholeWrite(0, kSerialSize), wholeWrite(0, kSerialSize)}));
}

// A 64 KiB image opened by path on NAND with 128 KiB blocks cannot be erased alone: the erase of
// the new image is refused, and nothing may be erased before that, since a whole block would take
// the 64 KiB behind the image with it.
TEST_F(SaveCommands, SetOnRegionSmallerThanItsEraseBlockErasesNothing) {
    board.addExtra("/dev/mtd3", "nand");
    board.write("/dev/mtd3", 0, serialImage(1, {"a=1"}));
    board.write("/dev/mtd3", kSerialSize, std::vector<uint8_t>(kSerialSize, 0x5A));  // not ours
    const Images before = board.images();
    board.clearLog();
    expectRun(board.run({"/dev/mtd3", "c", "3"}), "Erasing flash...\nMemory block erase failed\n", 255);
    EXPECT_TRUE(sameImages(board.images(), before));
    EXPECT_EQ(writesTo(board, "/dev/mtd3"), std::vector<std::string>{});
}

// Set commands that must not write: a name holding "=", a device that cannot be opened, a path
// that is no MTD device. Each with its whole transcript; flash stays as it was.
TEST_F(SaveCommands, SetFailuresWriteNothing) {
    serialBothValid();
    board.addExtra("/dev/mtd3", "nor");
    board.write("/dev/mtd3", 0, serialImage(1, {"a=1"}));
    const std::string file = board.dir() + "/plain.bin";
    std::ofstream(file) << "not flash";
    struct Case {
        std::vector<std::string> args;
        const char* faults;
        std::string err;
    };
    const std::string refused = "Variable name must not contain '='\n";
    const Case cases[] = {
        // "a=b" would be stored as the record a=b=c, which reads back as a=b=c: a silent overwrite
        // of a. Refused after the device report.
        {{"/dev/env", "a=b", "c"}, "", kSerialReport + refused},
        {{"/dev/env", "=", ""}, "", kSerialReport + refused},
        {{"/dev/mtd3", "x=", "1"}, "", refused},
        // A record without a name is of no use to the boot loader.
        {{"/dev/env", "", "v"}, "", kSerialReport + "Variable name must not be empty\n"},
        {{"/dev/mtd3", "", ""}, "", "Variable name must not be empty\n"},
        {{"/dev/env", "c", "3"},
         "open:/dev/env",
         "\nDevice: /dev/env\nError opening device: /dev/env\nError opening device: /dev/env\n"
         "Not valid device available for saving\n"},
        {{"/dev/nosuch", "c", "3"},
         "",
         "Error opening device: /dev/nosuch\nNot valid device available for saving\n"},
        // Open, but no MTD geometry: there is no region, so nothing was read and nothing is erased.
        {{file, "c", "3"},
         "",
         "Error getting MTD memory info for device: " + file +
             "\nEnvironment could not be read, not saving\n"},
    };
    const Images before = board.images();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        board.clearLog();
        expectRun(board.run(c.args, c.faults), c.err, 255);
        expectUntouched(before);
    }
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not flash");
}

// Copy from a NAND device onto the serial device: the target's report, then the save of the
// source's variables into the target's other copy; the source is not touched.
TEST_F(SaveCommands, CopyNandToSerial) {
    serialBothValid();
    board.write("/dev/mtd1", kNandCopy[0], nandImage(5, {"from=nand", "n=5"}));
    board.write("/dev/mtd1", kNandCopy[1], nandImage(6, {"from=nand", "n=6"}));
    board.clearLog();
    Images expected = board.images();
    patch(expected, "/dev/env", kSerialCopy[1], serialImage(1, {"from=nand", "n=6"}));
    patch(expected, "/dev/env", kSerialCopy[0], serialImage(0, kSerialVars));

    expectRun(board.run({"/dev/mtd1", "/dev/env"}),
              deviceReport("/dev/mtd1", {envLine(0, true, 5), envLine(1, true, 6)}) +
                  copyingLine("/dev/mtd1", "/dev/env") + kSerialReport + kEraseWrite + kEraseWrite +
                  summary(1, true, {"from=nand", "n=6"}),
              0);
    EXPECT_TRUE(sameImages(board.images(), expected));
    EXPECT_EQ(writesTo(board, "/dev/env"),
              (std::vector<std::string>{wholeWrite(kSerialCopy[1], usedBytes({"from=nand", "n=6"})),
                                        wholeWrite(kSerialCopy[0], usedBytes(kSerialVars))}));
    EXPECT_EQ(writesTo(board, "/dev/mtd1"), std::vector<std::string>{});
}

// Copy onto a NAND device: the new image must carry the target's current number plus one, so that
// it is the copy chosen at the next start, whichever copy is current and across the wrap.
TEST_F(SaveCommands, CopySerialToNandNumbersTheNewCopyAboveTheCurrentOne) {
    struct Case {
        int num0, num1;  // the target's copies; -1: erased
        int written;     // the copy that receives the image
        int red;         // its number
    };
    const Case cases[] = {
        {10, 9, 1, 11}, {9, 10, 0, 11}, {255, 254, 1, 0}, {254, 255, 0, 0},
        {0, 255, 1, 1}, {-1, 3, 0, 4},  {3, -1, 1, 4},    {-1, -1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.num0 << "," << c.num1);
        SimBoard fresh;
        fresh.write("/dev/env", kSerialCopy[1], serialImage(1, {"from=spi"}));
        const int nums[2] = {c.num0, c.num1};
        for (int i = 0; i < 2; ++i) {
            if (nums[i] >= 0) {
                fresh.write("/dev/mtd7", kNandCopy[i],
                            nandImage(static_cast<uint8_t>(nums[i]), {"old=" + std::to_string(i)}));
            }
        }
        Images expected = fresh.images();
        patch(expected, "/dev/mtd7", kNandCopy[c.written],
              nandImage(static_cast<uint8_t>(c.red), {"from=spi"}));

        const RunResult r = fresh.run({"/dev/env", "/dev/mtd7"});
        expectRun(r,
                  deviceReport("/dev/env", {envLine(0, false, 0), envLine(1, true, 1)}) +
                      copyingLine("/dev/env", "/dev/mtd7") +
                      deviceReport("/dev/mtd7",
                                   {envLine(0, c.num0 >= 0, c.num0), envLine(1, c.num1 >= 0, c.num1)}) +
                      kEraseWrite + summary(c.red, true, {"from=spi"}),
                  0);
        EXPECT_TRUE(sameImages(fresh.images(), expected));
        const RunResult next = fresh.run({"/dev/mtd7", "from"});
        EXPECT_EQ(next.out, "spi");
        EXPECT_EQ(next.status, 0);
    }
}

// Copy from a device given by path onto a known device, and a known device onto itself.
TEST_F(SaveCommands, CopyFromPathAndOntoItself) {
    board.addExtra("/dev/mtd3", "nor");
    board.write("/dev/mtd3", 0, serialImage(1, {"p=1", "where=path"}));
    board.write("/dev/environment", kNandCopy[0], nandImage(3, {"a=1"}));
    serialBothValid();
    board.clearLog();
    Images expected = board.images();
    patch(expected, "/dev/environment", kNandCopy[1], nandImage(4, {"p=1", "where=path"}));
    expectRun(board.run({"/dev/mtd3", "/dev/environment"}),
              copyingLine("/dev/mtd3", "/dev/environment") +
                  deviceReport("/dev/environment", {envLine(0, true, 3), envLine(1, false, -1)}) +
                  kEraseWrite + summary(4, true, {"p=1", "where=path"}),
              0);
    EXPECT_TRUE(sameImages(board.images(), expected));
    EXPECT_EQ(writesTo(board, "/dev/mtd3"), std::vector<std::string>{});

    patch(expected, "/dev/env", kSerialCopy[1], serialImage(1, kSerialVars));
    patch(expected, "/dev/env", kSerialCopy[0], serialImage(0, kSerialVars));
    expectRun(board.run({"/dev/env", "/dev/env"}),
              kSerialReport + copyingLine("/dev/env", "/dev/env") + kSerialReport + kEraseWrite +
                  kEraseWrite + summary(1, true, kSerialVars),
              0);
    EXPECT_TRUE(sameImages(board.images(), expected));
}

// A copy replaces the target's environment whole, so a source without a valid image (erased, or a
// path that does not open, as a typo for the source gives) is refused before the target is opened
// for anything but its lock.
TEST_F(SaveCommands, CopyFromASourceWithoutAnEnvironmentIsRefused) {
    serialBothValid();
    board.write("/dev/mtd7", kNandCopy[1], nandImage(8, {"a=1"}));
    const Images before = board.images();
    struct Case {
        std::vector<std::string> args;
        const char* faults;
        std::string err;
    };
    const Case cases[] = {
        {{"/dev/mtd1", "/dev/env"},
         "",
         deviceReport("/dev/mtd1", {envLine(0, false, -1), envLine(1, false, -1)}) +
             "No valid environment read from '/dev/mtd1', nothing copied\n"},
        {{"/dev/nosuch", "/dev/mtd7"},
         "",
         "Error opening device: /dev/nosuch\nNo valid environment read from '/dev/nosuch', nothing copied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        board.clearLog();
        expectRun(board.run(c.args, c.faults), c.err, 255);
        // The target is opened for its lock, taken before the source is read, and for nothing else.
        std::vector<std::string> target;
        for (const std::string& line : board.log()) {
            if (line.find(c.args[1]) != std::string::npos) target.push_back(line);
        }
        EXPECT_EQ(target, (std::vector<std::string>{"open " + c.args[1], "close " + c.args[1]}));
    }
    EXPECT_TRUE(sameImages(board.images(), before));
}

// Copies that must not write: an unknown target (no report for it), a target whose copies cannot
// be opened, a save of the target that fails (erase refused, variables that do not fit).
TEST_F(SaveCommands, CopyFailures) {
    serialBothValid();
    board.addExtra("/dev/mtd3", "nor");
    // A NAND environment larger than the serial device can hold.
    board.write("/dev/mtd1", kNandCopy[0], nandImage(1, {"big=" + std::string(70000, 'x')}));
    const std::string nandReport = deviceReport("/dev/mtd1", {envLine(0, true, 1), envLine(1, false, -1)});
    struct Case {
        std::vector<std::string> args;
        const char* faults;
        std::string err;
    };
    const std::string invalid = "Target device invalid\n";
    const Case cases[] = {
        {{"/dev/env", "/dev/mtd3"}, "", kSerialReport + copyingLine("/dev/env", "/dev/mtd3") + invalid},
        {{"/dev/env", "/dev/env/"}, "", kSerialReport + copyingLine("/dev/env", "/dev/env/") + invalid},
        {{"/dev/env", "/dev/ENV"}, "", kSerialReport + copyingLine("/dev/env", "/dev/ENV") + invalid},
        {{"/dev/env", "/dev/nosuch"}, "", kSerialReport + copyingLine("/dev/env", "/dev/nosuch") + invalid},
        {{"/dev/env", "/dev/mtd7"},
         "open:/dev/mtd7",
         kSerialReport + copyingLine("/dev/env", "/dev/mtd7") +
             "\nDevice: /dev/mtd7\nError opening device: /dev/mtd7\nError opening device: /dev/mtd7\n" +
             invalid},
        {{"/dev/env", "/dev/env"},
         "erasefail:/dev/env",
         kSerialReport + copyingLine("/dev/env", "/dev/env") + kSerialReport +
             "Erasing flash...\nMemory block erase failed\nwriting failed\n"},
        // Refused before anything is erased.
        {{"/dev/mtd1", "/dev/env"},
         "",
         nandReport + copyingLine("/dev/mtd1", "/dev/env") + kSerialReport +
             "Environment overflow! Cannot store all variables!\nwriting failed\n"},
    };
    const Images before = board.images();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.faults);
        board.clearLog();
        const RunResult r = board.run(c.args, c.faults);
        expectRun(r, c.err, 255);
        EXPECT_TRUE(sameImages(board.images(), before));
        EXPECT_EQ(writesTo(board, "/dev/env"), std::vector<std::string>{});
    }
}

}  // namespace
