// Whole transcripts of the reading commands (usage, print all, print one) of
// the real binary on the simulated board, and proof that reading writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "BoardLayout.h"
#include "Image.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace transcript;

namespace {

class ReadCommands : public testing::Test {
protected:
    SimBoard board;
};

TEST_F(ReadCommands, NoArgumentPrintsUsageOnStandardOutput) {
    const RunResult r = board.runProgram(bootvarctlPath(), {});
    const std::string name = bootvarctlPath();
    expectTranscript(
        r,
        "Usage: \n" + name + " device \n\t Print all environment variables\n" + name +
            " device VAR\n\t Print value of variable VAR\n" + name +
            " device VAR VAL\n\t Set variable VAR to value VAL. VAL=\"\" to erase VAR\n" + name +
            " deviceSource deviceTarget\n\t Copy environment from deviceSource to deviceTarget\n",
        "", 255);
}

TEST_F(ReadCommands, PrintAllOnEachNandDevice) {
    for (const board::Node* node : board::kNandDevices) {
        const std::string dev = node->path;
        SCOPED_TRACE(dev);
        // Stored out of key order: the listing is sorted by byte value.
        board.write(
            dev, node->copy[0],
            makeImage(node->regionSize, 7, {"bootdelay=3", "Zeta=upper", "arch=arm", "bootargs=a b=c"}));
        const auto before = board.images();
        const RunResult r = board.run({dev});
        expectTranscript(r, "",
                         deviceReport(dev, {"Env0\tCRC: ok\tNum: 7", "Env1\tCRC: failed\tNum: -1"}) +
                             summary(7, true, {"Zeta=upper", "arch=arm", "bootargs=a b=c", "bootdelay=3"}),
                         0);
        EXPECT_EQ(board.images(), before);
    }
}

TEST_F(ReadCommands, PrintAllOnSerialDevice) {
    board.write("/dev/env", board::kSerial.copy[1],
                makeImage(board::kSerial.regionSize, 1, {"serial=yes", "baud=115200"}));
    const auto before = board.images();
    const RunResult r = board.run({"/dev/env"});
    expectTranscript(r, "",
                     deviceReport("/dev/env", {"Env0\tCRC: failed\tNum: 0", "Env1\tCRC: ok\tNum: 1"}) +
                         summary(1, true, {"baud=115200", "serial=yes"}),
                     0);
    EXPECT_EQ(board.images(), before);
}

TEST_F(ReadCommands, PrintAllOnErasedFlash) {
    RunResult r = board.run({"/dev/env"});
    expectTranscript(r, "",
                     deviceReport("/dev/env", {"Env0\tCRC: failed\tNum: 0", "Env1\tCRC: failed\tNum: 0",
                                               "No valid environment found (invalid CRC)."}) +
                         summary(255, false, {}),
                     255);
    r = board.run({"/dev/mtd1"});
    expectTranscript(r, "",
                     deviceReport("/dev/mtd1", {"Env0\tCRC: failed\tNum: -1", "Env1\tCRC: failed\tNum: -1"}) +
                         summary(255, false, {}),
                     255);
}

TEST_F(ReadCommands, PrintOneWritesTheBareValueToStandardOutput) {
    board.write("/dev/mtd7", board::kMtd7.copy[1],
                makeImage(board::kMtd7.regionSize, 2,
                          {"bootargs=console=ttyS0 root=/dev/mtdblock3 rw", "empty=", "k=v"}));
    const std::string report =
        deviceReport("/dev/mtd7", {"Env0\tCRC: failed\tNum: -1", "Env1\tCRC: ok\tNum: 2"});
    struct Case {
        const char* name;
        const char* out;
        const char* err;
        int status;
    };
    const Case cases[] = {
        {"bootargs", "console=ttyS0 root=/dev/mtdblock3 rw", "", 0},
        {"k", "v", "", 0},
        {"empty", "", "value not set\n", 255},  // an empty value reads as absent
        {"absent", "", "value not set\n", 255},
        {"K", "", "value not set\n", 255},  // keys are case-sensitive
    };
    const auto before = board.images();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectTranscript(board.run({"/dev/mtd7", c.name}), c.out, report + c.err, c.status);
    }
    EXPECT_EQ(board.images(), before);
}

TEST_F(ReadCommands, DeviceGivenByPathIsOneImageAtOffsetZero) {
    board.addExtra("/dev/mtd3", "nand");
    board.write("/dev/mtd3", 0, makeImage(65536, 1, {"where=path", "x=1"}));
    const auto before = board.images();
    expectTranscript(board.run({"/dev/mtd3"}), "", summary(1, true, {"where=path", "x=1"}), 0);
    expectTranscript(board.run({"/dev/mtd3", "where"}), "path", "", 0);
    EXPECT_EQ(board.images(), before);
}

TEST_F(ReadCommands, NearMissesOfKnownPathsAreOpenedAsPaths) {
    // None of these exists on the simulated board, so each fails to open: no
    // "Device: " report, and the summary shows the not-open message twice.
    for (const char* path : {"/dev/env/", "/dev/ENV", "/dev/en", "/dev/mtd7x", "/dev/missing"}) {
        SCOPED_TRACE(path);
        expectTranscript(board.run({path}), "",
                         std::string("Error opening device: ") + path + "\n" + kSummaryNotOpen, 255);
    }
}

TEST_F(ReadCommands, RegularFileIsNotAnMtdDevice) {
    const std::string file = board.dir() + "/plain.img";
    std::ofstream(file) << "not flash";
    expectTranscript(board.run({file}), "",
                     "Error getting MTD memory info for device: " + file + "\n" + summary(0, false, {}), 255);
    expectTranscript(board.run({file, "x"}), "",
                     "Error getting MTD memory info for device: " + file + "\nvalue not set\n", 255);
}

// Faults of the device requests, each with the transcript it must give.
TEST_F(ReadCommands, DeviceFaults) {
    board.write("/dev/mtd7", board::kMtd7.copy[0], makeImage(board::kMtd7.regionSize, 5, {"copy=0"}));
    board.write("/dev/mtd7", board::kMtd7.copy[1], makeImage(board::kMtd7.regionSize, 4, {"copy=1"}));
    const std::string openFail = "Error opening device: /dev/mtd7\n";
    const std::string infoFail = "Error getting MTD memory info for device: /dev/mtd7\n";
    const std::string readFail = "Failed to read all of the environment from device\n";
    struct Case {
        const char* faults;
        std::string err;
        int status;
    };
    const Case cases[] = {
        // Neither copy opens: nothing is chosen and nothing read.
        {"open:/dev/mtd7", "\nDevice: /dev/mtd7\n" + openFail + openFail + kSummaryNotOpen, 255},
        // Copy 1's open closes copy 0's descriptor and fails: copy 0 is chosen
        // but there is no descriptor left to read it with.
        {"open:/dev/mtd7#2",
         "\nDevice: /dev/mtd7\nEnv0\tCRC: ok\tNum: 5\n" + openFail +
             "\nRed number: 5\nCRC check: " + kNotOpen + "failed\n\n" + kNotOpen,
         255},
        // The geometry query of copy 1 fails: its descriptor stays open and
        // serves the read of copy 0.
        {"info:/dev/mtd7#2",
         "\nDevice: /dev/mtd7\nEnv0\tCRC: ok\tNum: 5\n" + infoFail + summary(5, true, {"copy=0"}), 0},
        // A short read of copy 0 makes it invalid; copy 1 wins.
        {"shortread:/dev/mtd7#1",
         "\nDevice: /dev/mtd7\n" + readFail + "Env0\tCRC: failed\tNum: -1\nEnv1\tCRC: ok\tNum: 4\n" +
             summary(4, true, {"copy=1"}),
         0},
        // Each copy is read once: the chosen one's variables come from its first
        // read, so there is no third read for a fault to hit.
        {"shortread:/dev/mtd7#3",
         "\nDevice: /dev/mtd7\nEnv0\tCRC: ok\tNum: 5\nEnv1\tCRC: ok\tNum: 4\n" + summary(5, true, {"copy=0"}),
         0},
    };
    const auto before = board.images();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        expectTranscript(board.run({"/dev/mtd7"}, c.faults), "", c.err, c.status);
    }
    EXPECT_EQ(board.images(), before);
}

// The print-one command on a missing device still answers "value not set".
TEST_F(ReadCommands, PrintOneOnMissingDevice) {
    expectTranscript(board.run({"/dev/mtd7", "x"}, "open:/dev/mtd7"), "",
                     "\nDevice: /dev/mtd7\nError opening device: /dev/mtd7\nError opening device: /dev/mtd7\n"
                     "value not set\n",
                     255);
}

}  // namespace
