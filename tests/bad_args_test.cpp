// Bad command lines against the real binary on the simulated board: for each, the exact standard
// output, standard error (after the banner) and exit status, and every flash byte afterwards,
// which must be as before unless the command is a valid change (then exactly the change).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "Environment.h"
#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace savechecks;

namespace {

// The board of every case: the serial device with copy 0 active and copy 1 obsolete, /dev/mtd1
// with copy 0 current (7) and copy 1 older (6), and a NOR device /dev/mtd4 holding one image.
const std::vector<std::string> kEnvVars = {"arch=arm", "bootdelay=3"};
const std::vector<std::string> kMtdVars = {"=unnamed", "arch=arm"};
const char kPathDevice[] = "/dev/mtd4";

void setUpBoard(SimBoard& _board) {
    _board.addExtra(kPathDevice, "nor");
    _board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, kEnvVars));
    _board.write("/dev/env", kSerialCopy[1], makeImage(kSerialSize, 0, {"arch=old"}));
    _board.write("/dev/mtd1", kNandCopy[0], makeImage(kNandSize, 7, kMtdVars));
    _board.write("/dev/mtd1", kNandCopy[1], makeImage(kNandSize, 6, {"arch=old"}));
    _board.write(kPathDevice, 0, makeImage(65536, 1, {"where=path"}));
    _board.clearLog();
}

const std::string kEnvReport = deviceReport("/dev/env", {envLine(0, true, 1), envLine(1, true, 0)});
const std::string kMtdReport = deviceReport("/dev/mtd1", {envLine(0, true, 7), envLine(1, true, 6)});
const std::string kOverflow = "Environment overflow! Cannot store all variables!\n";

struct Change {
    std::string node;
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// A set or copy onto the serial device: the new image in copy 1, copy 0 kept with flag 0.
std::vector<Change> serialSave(const std::vector<std::string>& _vars) {
    return {{"/dev/env", kSerialCopy[1], makeImage(kSerialSize, 1, _vars)},
            {"/dev/env", kSerialCopy[0], makeImage(kSerialSize, 0, kEnvVars)}};
}

// A path that exists and may be read but not written by this process. Root may write any file,
// so for root a read-only kernel setting stands in.
std::string unwritablePath(const SimBoard& _board) {
    const std::string file = _board.dir() + "/read-only.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (fd >= 0) ::close(fd);
    ::chmod(file.c_str(), 0444);
    for (const std::string& path :
         {file, std::string("/proc/sys/kernel/osrelease"), std::string("/sys/kernel/uevent_seqnum")}) {
        const int probe = ::open(path.c_str(), O_RDWR);
        if (probe >= 0) {
            ::close(probe);
        } else if (errno == EACCES) {
            return path;
        }
    }
    return "";
}

// The read-back report of a save whose erase and write the flash ignored: the old image, valid,
// read back where the new one should be.
std::string staleReadBack(const std::vector<uint8_t>& _old) {
    const uint32_t crc = _old[0] | _old[1] << 8 | _old[2] << 16 | uint32_t(_old[3]) << 24;
    std::ostringstream s;
    s << "Serial: " << int(_old[4]) << "\nTarget CRC: \t" << std::hex << crc << "\nComputed CRC: \t" << crc
      << std::dec << "\nRead back an image other than the one written\nCRC readback check failed\n";
    return s.str();
}

TEST(BadArgs, EachCommandLineAndWhatItLeavesOnFlash) {
    SimBoard probe;
    const std::string dir = probe.dir();  // an existing directory
    const std::string unwritable = unwritablePath(probe);
    ASSERT_FALSE(unwritable.empty()) << "no path found that this process may read but not write";
    const std::string longPath = "/" + std::string(4095, 'a');  // 4096 bytes: longer than PATH_MAX allows
    const std::string longName(4096, 'x');
    // The largest single argument Linux passes to a program (MAX_ARG_STRLEN, 128 KiB with its NUL);
    // a value of 200 KiB cannot reach the tool at all. This one is too large for any region already.
    const std::string hugeValue(131071, 'v');
    std::string high;
    for (int c = 0x80; c <= 0xFF; ++c) high += static_cast<char>(c);
    const std::string controls = "line1\nline2\tend\r";
    const std::vector<uint8_t> env0 = makeImage(kSerialSize, 1, kEnvVars);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string out, err;
        int status;
        std::vector<Change> changes;  // empty: no byte may change
    };
    const Case cases[] = {
        {"empty device path: print all", {""}, "", "Error opening device: \n" + kSummaryNotOpen, 255, {}},
        {"empty device path: print one",
         {"", "arch"},
         "",
         "Error opening device: \nvalue not set\n",
         255,
         {}},
        {"empty device path: set",
         {"", "arch", "x"},
         "",
         "Error opening device: \nNot valid device available for saving\n",
         255,
         {}},
        {"a directory: print all",
         {dir},
         "",
         "Error opening device: " + dir + "\n" + kSummaryNotOpen,
         255,
         {}},
        {"a directory: set",
         {dir, "arch", "x"},
         "",
         "Error opening device: " + dir + "\nNot valid device available for saving\n",
         255,
         {}},
        // Not an MTD device: opened, but its geometry unknown, so no region to read or erase.
        {"/dev/null: print all",
         {"/dev/null"},
         "",
         "Error getting MTD memory info for device: /dev/null\n\nRed number: 0\nCRC check: failed\n\n",
         255,
         {}},
        {"/dev/null: print one",
         {"/dev/null", "arch"},
         "",
         "Error getting MTD memory info for device: /dev/null\nvalue not set\n",
         255,
         {}},
        {"/dev/null: set",
         {"/dev/null", "arch", "x"},
         "",
         "Error getting MTD memory info for device: /dev/null\nEnvironment could not be read, not saving\n",
         255,
         {}},
        {"/dev/zero: print all",
         {"/dev/zero"},
         "",
         "Error getting MTD memory info for device: /dev/zero\n\nRed number: 0\nCRC check: failed\n\n",
         255,
         {}},
        {"/dev/zero: set",
         {"/dev/zero", "arch", "x"},
         "",
         "Error getting MTD memory info for device: /dev/zero\nEnvironment could not be read, not saving\n",
         255,
         {}},
        {"a path that does not exist: print all",
         {"/dev/mtd9"},
         "",
         "Error opening device: /dev/mtd9\n" + kSummaryNotOpen,
         255,
         {}},
        {"a path that does not exist: set",
         {"/dev/mtd9", "arch", "x"},
         "",
         "Error opening device: /dev/mtd9\nNot valid device available for saving\n",
         255,
         {}},
        // Devices are opened for reading and writing, also to print.
        {"a path without permission to write: print all",
         {unwritable},
         "",
         "Error opening device: " + unwritable + "\n" + kSummaryNotOpen,
         255,
         {}},
        {"a path without permission to write: print one",
         {unwritable, "arch"},
         "",
         "Error opening device: " + unwritable + "\nvalue not set\n",
         255,
         {}},
        {"a device argument of 4096 bytes: print all",
         {longPath},
         "",
         "Error opening device: " + longPath + "\n" + kSummaryNotOpen,
         255,
         {}},
        {"a relative device argument of 4096 bytes: set",
         {longName, "arch", "x"},
         "",
         "Error opening device: " + longName + "\nNot valid device available for saving\n",
         255,
         {}},
        {"a copy target of 4096 bytes",
         {"/dev/env", longPath},
         "",
         kEnvReport + copyingLine("/dev/env", longPath) + "Target device invalid\n",
         255,
         {}},
        // The serial device's node under another name is a device given by path: its sectors stay
        // locked, the flash ignores the erases and writes, and the read-back finds the old image.
        // The image as it was read is written back, as after any failed save in place.
        {"the serial device's node under another name: set",
         {"/dev//env", "arch", "x"},
         "",
         kEraseWrite + kEraseWrite + staleReadBack(env0) + kEraseWrite,
         255,
         {}},
        {"an empty variable name is refused",
         {"/dev/env", "", "value"},
         "",
         kEnvReport + "Variable name must not be empty\n",
         255,
         {}},
        {"a variable name with =",
         {"/dev/env", "a=b", "c"},
         "",
         kEnvReport + "Variable name must not contain '='\n",
         255,
         {}},
        {"a name that is only =",
         {"/dev/mtd1", "=", "c"},
         "",
         kMtdReport + "Variable name must not contain '='\n",
         255,
         {}},
        {"a value too large for the serial region",
         {"/dev/env", "big", hugeValue},
         "",
         kEnvReport + kOverflow,
         255,
         {}},
        {"a value too large for a NAND region",
         {"/dev/mtd1", "big", hugeValue},
         "",
         kMtdReport + kOverflow,
         255,
         {}},
        {"a value too large for a device given by path",
         {kPathDevice, "big", hugeValue},
         "",
         kOverflow,
         255,
         {}},
        {"a value holding a newline, tabs and a carriage return",
         {"/dev/env", "multi", controls},
         "",
         kEnvReport + kEraseWrite + kEraseWrite +
             summary(1, true, {"arch=arm", "bootdelay=3", "multi=" + controls}),
         0,
         serialSave({"arch=arm", "bootdelay=3", "multi=" + controls})},
        // Bytes are taken as they are; a name of high bytes sorts behind every ASCII name.
        {"a name and a value of bytes 0x80 to 0xFF",
         {"/dev/mtd1", "\xc3\xa9t\xe9", high},
         "",
         kMtdReport + kEraseWrite + summary(8, true, {"=unnamed", "arch=arm", "\xc3\xa9t\xe9=" + high}),
         0,
         {{"/dev/mtd1", kNandCopy[1],
           makeImage(kNandSize, 8, {"=unnamed", "arch=arm", "\xc3\xa9t\xe9=" + high})}}},
        {"a copy of the serial device onto itself",
         {"/dev/env", "/dev/env"},
         "",
         kEnvReport + copyingLine("/dev/env", "/dev/env") + kEnvReport + kEraseWrite + kEraseWrite +
             summary(1, true, kEnvVars),
         0,
         serialSave(kEnvVars)},
        {"a copy of a NAND device onto itself",
         {"/dev/mtd1", "/dev/mtd1"},
         "",
         kMtdReport + copyingLine("/dev/mtd1", "/dev/mtd1") + kMtdReport + kEraseWrite +
             summary(8, true, kMtdVars),
         0,
         {{"/dev/mtd1", kNandCopy[1], makeImage(kNandSize, 8, kMtdVars)}}},
        {"a copy onto a device given by path",
         {"/dev/env", kPathDevice},
         "",
         kEnvReport + copyingLine("/dev/env", kPathDevice) + "Target device invalid\n",
         255,
         {}},
        {"a copy onto the serial device's node under another name",
         {"/dev/mtd1", "/dev//env"},
         "",
         kMtdReport + copyingLine("/dev/mtd1", "/dev//env") + "Target device invalid\n",
         255,
         {}},
        // A copy replaces the target's environment whole, so it needs a valid source: from a device
        // that cannot be read, or a typo for the source, the target is not even opened.
        {"a copy from /dev/null",
         {"/dev/null", "/dev/env"},
         "",
         "Error getting MTD memory info for device: /dev/null\n"
         "No valid environment read from '/dev/null', nothing copied\n",
         255,
         {}},
        {"a copy from a mistyped source",
         {"/dev/mtd8", "/dev/env"},
         "",
         "Error opening device: /dev/mtd8\nNo valid environment read from '/dev/mtd8', nothing copied\n",
         255,
         {}},
        // An empty second argument does not begin with "/": it is no copy target but the empty name.
        {"an empty copy target reads the empty name: absent",
         {"/dev/env", ""},
         "",
         kEnvReport + "value not set\n",
         255,
         {}},
        {"an empty copy target reads the empty name: present",
         {"/dev/mtd1", ""},
         "unnamed",
         kMtdReport,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimBoard board;
        setUpBoard(board);
        Images expected = board.images();
        for (const Change& change : c.changes) patch(expected, change.node, change.offset, change.bytes);

        const RunResult r = board.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(stripBanner(r.err), c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(sameImages(board.images(), expected));
    }
}

// Values come back byte for byte on standard output, whatever control or high bytes they hold.
TEST(BadArgs, ValuesWithControlAndHighBytesPrintUnchanged) {
    std::string high;
    for (int c = 0x80; c <= 0xFF; ++c) high += static_cast<char>(c);
    const std::string values[] = {"line1\nline2", "\ttab\t", "\r\n", high, "a=b=c", " lead and trail "};
    for (const char* dev : {"/dev/env", "/dev/mtd1", kPathDevice}) {
        for (const std::string& value : values) {
            SCOPED_TRACE(std::string(dev) + ": " + value);
            SimBoard board;
            setUpBoard(board);
            ASSERT_EQ(board.run({dev, "v", value}).status, 0);
            const RunResult r = board.run({dev, "v"});
            EXPECT_EQ(r.out, value);
            EXPECT_EQ(r.status, 0);
        }
    }
}

// A value of 200 KiB cannot be passed on a command line (see above), but the library is given
// one as readily: it is refused before anything is erased, on every kind of region.
TEST(BadArgs, ValueOf200KiBIsRefusedBeforeAnyErase) {
    const std::string value(200 * 1024, 'v');
    for (const char* dev : {"/dev/env", "/dev/mtd1", kPathDevice}) {
        SCOPED_TRACE(dev);
        SimBoard board;
        setUpBoard(board);
        board.activate();
        const Images before = board.images();
        Environment env;
        testing::internal::CaptureStderr();
        const Environment::EnvDevice known = Environment::getDevice(dev);
        if (known != Environment::NumEnvDevices) {
            env.openDevice(known, true);
        } else {
            env.openDevice(dev, 65536, 0);
            env.readEnvironment(true);
        }
        testing::internal::GetCapturedStderr();
        board.clearLog();
        env.setValue("big", value);
        testing::internal::CaptureStderr();
        const bool saved = env.save();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kOverflow);
        EXPECT_FALSE(saved);
        EXPECT_EQ(flashRequests(board), std::vector<std::string>{});
        EXPECT_TRUE(sameImages(board.images(), before));
    }
}

}  // namespace
