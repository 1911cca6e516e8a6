// Saves that must not lose what the flash held: a set after a copy that could not be read, a set on
// a path that holds something else than an environment, a library save after a region was opened
// by path, and the checks that make every reported success real. Each runs the real binary (or
// the library) on the simulated board and compares the whole transcript and every flash byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Environment.h"
#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace savechecks;

namespace {

const std::string kNotRead = "Environment could not be read, not saving\n";

// A set or erase saves only what it has read: when a copy could not be read whole, or the chosen
// copy failed to load, nothing is erased or written. Each case would otherwise replace the newer
// environment with an older one, or with the change alone.
TEST(SaveRefusals, SetAfterAFailedReadWritesNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* faults;
        std::string err;
    };
    const std::string readFailed = "Failed to read all of the environment from device\n";
    const Case cases[] = {
        // Copy 1 is current (6); its read fails, so copy 0 (5) looks current.
        {"/dev/mtd7: the current copy cannot be read",
         {"/dev/mtd7", "k", "v"},
         "readfail:/dev/mtd7#2",
         deviceReport("/dev/mtd7", {envLine(0, true, 5)}) + readFailed + envLine(1, false, -1) + "\n" +
             kNotRead},
        {"/dev/mtd7: erase after the same fault",
         {"/dev/mtd7", "old", ""},
         "shortread:/dev/mtd7#2",
         deviceReport("/dev/mtd7", {envLine(0, true, 5)}) + readFailed + envLine(1, false, -1) + "\n" +
             kNotRead},
        // The failed open leaves no descriptor: refused as a device that is not open.
        {"/dev/mtd7: copy 1 cannot be opened",
         {"/dev/mtd7", "k", "v"},
         "open:/dev/mtd7#3",  // the first open holds the lock
         deviceReport("/dev/mtd7", {envLine(0, true, 5), "Error opening device: /dev/mtd7"}) +
             "Not valid device available for saving\n"},
        {"/dev/mtd7: copy 1's geometry cannot be read",
         {"/dev/mtd7", "k", "v"},
         "info:/dev/mtd7#2",
         deviceReport("/dev/mtd7",
                      {envLine(0, true, 5), "Error getting MTD memory info for device: /dev/mtd7"}) +
             kNotRead},
        {"/dev/env: copy 0 read short",
         {"/dev/env", "k", "v"},
         "shortread:/dev/env#1",
         "\nDevice: /dev/env\n" + readFailed + envLine(0, false, 0) + "\n" + envLine(1, true, 0) + "\n" +
             kNotRead},
        {"a device given by path that cannot be read whole",
         {"/dev/mtd3", "k", "v"},
         "shortread:/dev/mtd3#1",
         readFailed + kNotRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimBoard board;
        board.addExtra("/dev/mtd3", "nor");
        board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 5, {"old=1"}));
        board.write("/dev/mtd7", kNandCopy[1], makeImage(kNandSize, 6, {"new=1", "old=1"}));
        board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"a=1", "b=2"}));
        board.write("/dev/env", kSerialCopy[1], makeImage(kSerialSize, 0, {"a=0"}));
        board.write("/dev/mtd3", 0, makeImage(kSerialSize, 1, {"p=1"}));
        const Images before = board.images();
        board.clearLog();
        expectRun(board.run(c.args, c.faults), c.err, 255);
        EXPECT_TRUE(sameImages(board.images(), before));
        EXPECT_EQ(flashRequests(board), std::vector<std::string>{});
    }
}

// A copy that fails its CRC was still read: erased or corrupt flash is no read failure, and the
// set goes on (here into the corrupt copy, beside the valid one, which keeps its variables).
TEST(SaveRefusals, CorruptCopyCountsAsRead) {
    SimBoard board;
    board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 5, {"old=1"}));
    std::vector<uint8_t> torn = makeImage(kNandSize, 6, {"new=1"});
    torn[100] ^= 0x01;
    board.write("/dev/mtd7", kNandCopy[1], torn);
    Images expected = board.images();
    patch(expected, "/dev/mtd7", kNandCopy[1], makeImage(kNandSize, 6, {"k=v", "old=1"}));
    expectRun(board.run({"/dev/mtd7", "k", "v"}),
              deviceReport("/dev/mtd7", {envLine(0, true, 5), envLine(1, false, -1)}) + kEraseWrite +
                  summary(6, true, {"k=v", "old=1"}),
              0);
    EXPECT_TRUE(sameImages(board.images(), expected));
}

// A set on a device given by path writes only where an environment is, or where the region is
// erased throughout: a typo for the device must not write an environment over a boot image.
TEST(SaveRefusals, SetOnAPathThatHoldsSomethingElse) {
    struct Case {
        const char* what;
        std::vector<uint8_t> region;  // the first 64 KiB of /dev/mtd0
        bool saves;
    };
    std::vector<uint8_t> bootImage(kSerialSize);
    for (size_t i = 0; i < bootImage.size(); ++i) bootImage[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> nearlyErased(kSerialSize, 0xFF);
    nearlyErased[kSerialSize - 1] = 0xFE;
    std::vector<uint8_t> corrupt = makeImage(kSerialSize, 1, {"a=1"});
    corrupt[50] ^= 0x80;
    const Case cases[] = {
        {"a boot image", bootImage, false},
        {"erased but for one bit", nearlyErased, false},
        {"an environment whose CRC fails", corrupt, false},
        {"erased", std::vector<uint8_t>(kSerialSize, 0xFF), true},
        {"a valid environment", makeImage(kSerialSize, 1, {"a=1"}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimBoard board;
        board.addExtra("/dev/mtd0", "nor");
        board.write("/dev/mtd0", 0, c.region);
        Images expected = board.images();
        board.clearLog();
        const RunResult r = board.run({"/dev/mtd0", "bootdelay", "3"});
        if (c.saves) {
            EXPECT_EQ(r.status, 0) << r.err;
            const RunResult check = board.run({"/dev/mtd0", "bootdelay"});
            EXPECT_EQ(check.out, "3");
            continue;
        }
        expectRun(
            r,
            "/dev/mtd0 holds no environment and is not erased, nothing written; erase it first to store "
            "an environment there\n",
            255);
        EXPECT_TRUE(sameImages(board.images(), expected));
        EXPECT_EQ(flashRequests(board), std::vector<std::string>{});
    }
}

// Once the new copy is verified and the old one marked, the save has succeeded: nothing after
// that reads or opens the flash again, so no fault there can report the saved change as failed.
// The faults hit the requests that used to reopen and reload the new copy at the end.
TEST(SaveRefusals, VerifiedSaveOnTheSerialDeviceReportsSuccess) {
    // (The first open of /dev/env holds the location's lock.)
    const char* const faults[] = {"open:/dev/env#6", "info:/dev/env#5", "readfail:/dev/env#7"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        SimBoard board;
        board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"a=1"}));
        board.write("/dev/env", kSerialCopy[1], makeImage(kSerialSize, 0, {"a=0"}));
        Images expected = board.images();
        patch(expected, "/dev/env", kSerialCopy[0], makeImage(kSerialSize, 0, {"a=1"}));
        patch(expected, "/dev/env", kSerialCopy[1], makeImage(kSerialSize, 1, {"a=1", "b=2"}));
        expectRun(board.run({"/dev/env", "b", "2"}, fault),
                  deviceReport("/dev/env", {envLine(0, true, 1), envLine(1, true, 0)}) + kEraseWrite +
                      kEraseWrite + summary(1, true, {"a=1", "b=2"}),
                  0);
        EXPECT_TRUE(sameImages(board.images(), expected));

        // The copy command: the same end, where it printed "writing failed".
        SimBoard copyBoard;
        copyBoard.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 3, {"n=1"}));
        const RunResult r = copyBoard.run({"/dev/mtd7", "/dev/env"}, fault);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(copyBoard.run({"/dev/env", "n"}).out, "1");
    }
}

// A board program opens a known device, then a region by path: the save goes to that region.
TEST(SaveRefusals, LibrarySaveGoesToTheRegionOpenedLast) {
    SimBoard board;
    board.addExtra("/dev/mtd3", "nor");
    board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 5, {"nand=1"}));
    board.write("/dev/mtd3", 0, makeImage(kSerialSize, 1, {"path=1"}));
    Images expected = board.images();
    patch(expected, "/dev/mtd3", 0, makeImage(kSerialSize, 1, {"path=1", "x=2"}));
    board.activate();
    Environment env;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(env.openDevice(Environment::NandEnv1, true));
    ASSERT_TRUE(env.openDevice("/dev/mtd3", 65536, 0));
    ASSERT_TRUE(env.readEnvironment(true));
    env.setValue("x", "2");
    const bool saved = env.save();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(saved);
    EXPECT_TRUE(sameImages(board.images(), expected));
    EXPECT_EQ(env.getValue("x"), "2");
    EXPECT_EQ(env.getValue("nand"), "");
}

// A value that cannot be delivered to standard output is a failure, with its reason.
TEST(SaveRefusals, PrintOneThatCannotWriteItsValueFails) {
#ifdef BOOTVARCTL_NO_HOST_SHELL
    GTEST_SKIP() << "needs the build machine's shell to start the tool";
#endif
    SimBoard board;
    board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"bootcmd=run boot"}));
    const RunResult r =
        board.runProgram("/bin/sh", {"-c", "exec \"$0\" /dev/env bootcmd >/dev/full", bootvarctlPath()});
    EXPECT_EQ(stripBanner(r.err), deviceReport("/dev/env", {envLine(0, true, 1), envLine(1, false, 0)}) +
                                      "Could not write the value to standard output\n");
    EXPECT_EQ(r.status, 255);
}

}  // namespace
