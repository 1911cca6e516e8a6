// The tool under what a board's scripts put around it: a signal or a reader that goes away in the
// middle of a save, a FIFO named as a device, a save on a location while a copy onto it waits, a
// source read only in part, a write error on a device given by path. Signals and broken pipes come
// from the simulator at a counted request of the tool's own process, so each case happens at one
// exact point of the save, and nothing races a sleep.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLock.h"
#include "EnvTransaction.h"
#include "Environment.h"
#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"

using namespace savechecks;

namespace {

// The requests a save on /dev/env makes on the chip's node (the sector guard's unlocks and locks),
// counted in a run without faults: every point at which a signal can find the save.
int chipRequests(const SimBoard& _board) {
    int n = 0;
    for (const std::string& line : _board.log()) {
        if (line.rfind("lock /dev/spi_m25p40 ", 0) == 0 || line.rfind("unlock /dev/spi_m25p40 ", 0) == 0) ++n;
    }
    return n;
}

// A chip in block-protect mode and locked as a whole: the unlock of one sector is widened to the
// whole chip, so a save stopped between an unlock and its relock would leave the bootstrap and the
// boot loader unlocked.
void lockedBlockProtectBoard(const SimBoard& _board) {
    std::ofstream(_board.dir() + "/spi.lockmode") << "block-protect\n";
    _board.setLocked(0xFF);
    _board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"a=1"}));
    _board.write("/dev/env", kSerialCopy[1], makeImage(kSerialSize, 0, {"a=0"}));
}

// A signal, or a reader of standard error that goes away, at any request of the save on the chip:
// the save runs to its end (new copy verified, old one marked, the chip locked as a whole again),
// and only then does the signal take its usual action.
TEST(ToolFaults, ASignalOrABrokenPipeWaitsForTheSaveToEnd) {
    int requests = 0;
    Images expected;
    {
        SimBoard board;
        lockedBlockProtectBoard(board);
        board.clearLog();
        ASSERT_EQ(board.run({"/dev/env", "bootcount", "0"}).status, 0);
        requests = chipRequests(board);
        expected = board.images();
    }
    ASSERT_GE(requests, 4);
    struct Fault {
        std::string entry;  // without its count
        int status;
    };
    const Fault faults[] = {
        {"breakpipe:2", 128 + SIGPIPE}, {"signal:PIPE", 128 + SIGPIPE}, {"signal:ALRM", 128 + SIGALRM},
        {"signal:USR1", 128 + SIGUSR1}, {"signal:USR2", 128 + SIGUSR2}, {"signal:PWR", 128 + SIGPWR},
        {"signal:TERM", 128 + SIGTERM}, {"signal:HUP", 128 + SIGHUP},   {"signal:INT", 128 + SIGINT},
        {"signal:XFSZ", 128 + SIGXFSZ},
    };
    for (const Fault& f : faults) {
        for (int k = 1; k <= requests; ++k) {
            const std::string entry = f.entry + ":/dev/spi_m25p40#" + std::to_string(k);
            SCOPED_TRACE(entry);
            SimBoard board;
            lockedBlockProtectBoard(board);
            const RunResult r = board.run({"/dev/env", "bootcount", "0"}, entry);
            EXPECT_EQ(r.status, f.status) << r.err;
            EXPECT_TRUE(sameImages(board.images(), expected));
            EXPECT_EQ(board.locked(), 0xFF);
        }
    }
}

// What a reader that goes away before the end sees: everything up to the request it left at.
TEST(ToolFaults, MessagesThatCannotBeWrittenDoNotStopTheSave) {
    SimBoard board;
    lockedBlockProtectBoard(board);
    const RunResult r = board.run({"/dev/env", "bootcount", "0"}, "breakpipe:2:/dev/spi_m25p40#1");
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    EXPECT_EQ(stripBanner(r.err),
              deviceReport("/dev/env", {envLine(0, true, 1), envLine(1, true, 0)}) + "Erasing flash...\n");
    const RunResult next = board.run({"/dev/env"});
    EXPECT_EQ(stripBanner(next.err), deviceReport("/dev/env", {envLine(0, true, 0), envLine(1, true, 1)}) +
                                         summary(1, true, {"a=1", "bootcount=0"}));
    EXPECT_EQ(board.locked(), 0xFF);
}

// A FIFO named as a device: every command fails at once; none waits for a writer.
TEST(ToolFaults, AFifoFailsAtOnce) {
    SimBoard board;
    const std::string fifo = board.dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string info = "Error getting MTD memory info for device: " + fifo + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{fifo}, info + "\nRed number: 0\nCRC check: failed\n\n"},
        {{fifo, "foo"}, info + "value not set\n"},
        {{fifo, "foo", "bar"}, info + "Environment could not be read, not saving\n"},
        {{fifo, "/dev/mtd7"}, info + "No valid environment read from '" + fifo + "', nothing copied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        expectRun(board.run(c.args), c.err, 255);
    }
}

// A copy takes its target's lock before it reads the source: a set that saves while the copy waits
// for the lock comes wholly before it, and the copy copies the set's environment. Here the set is
// this process's, made while it holds the location's lock.
TEST(ToolFaults, ACopyOntoItselfCopiesASetThatSavedWhileItWaited) {
    for (const char* dev : {"/dev/env", "/dev/mtd7"}) {
        SCOPED_TRACE(dev);
        SimBoard board;
        const bool serial = std::string(dev) == "/dev/env";
        const uint32_t size = serial ? kSerialSize : kNandSize;
        const uint32_t* copies = serial ? kSerialCopy : kNandCopy;
        board.write(dev, copies[0], makeImage(size, 1, {"a=1"}));
        board.activate();
        RunResult copied{"", "", -1};
        std::atomic<bool> finished(false);
        std::thread copy;
        {
            const DeviceLock held(dev);
            ASSERT_TRUE(held.isHeld());
            copy = std::thread([&] {
                copied = board.run({dev, dev});
                finished = true;
            });
            EXPECT_TRUE(board.waitUntilAChildWaitsForALock(finished, dev)) << "the copy did not wait";
            Environment env;
            EnvTransaction set(env, dev);
            ASSERT_TRUE(set.read());
            env.setValue("b", "2");
            testing::internal::CaptureStderr();
            const bool saved = set.save();
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(saved);
        }
        copy.join();
        EXPECT_EQ(copied.status, 0) << copied.err;
        const RunResult after = board.run({dev});
        EXPECT_EQ(after.status, 0);
        EXPECT_NE(after.err.find("\na=1\nb=2\n"), std::string::npos) << after.err;
        board.deactivate();
    }
}

// A copy needs every copy of its source read whole, as a set does: where the newer copy could not be
// read, the older one would be copied. A copy that merely fails its CRC counts as read (a bad NAND
// block reads as erased), so the location can still be copied away.
TEST(ToolFaults, ACopyFromASourceReadInPartCopiesNothing) {
    SimBoard board;
    board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 1, {"bootdelay=5"}));
    board.write("/dev/mtd7", kNandCopy[1], makeImage(kNandSize, 0, {"bootdelay=3"}));
    board.write("/dev/mtd1", kNandCopy[0], makeImage(kNandSize, 7, {"board=1"}));
    const Images before = board.images();
    const RunResult r = board.run({"/dev/mtd7", "/dev/mtd1"}, "readfail:/dev/mtd7#1");
    expectRun(r,
              deviceReport("/dev/mtd7", {"Failed to read all of the environment from device",
                                         envLine(0, false, -1), envLine(1, true, 0)}) +
                  "No valid environment read from '/dev/mtd7', nothing copied\n",
              255);
    EXPECT_TRUE(sameImages(board.images(), before));

    // Copy 0 erased, as a bad block reads: copy 1 is the environment, and it is copied.
    board.write("/dev/mtd7", kNandCopy[0], std::vector<uint8_t>(kNandSize, 0xFF));
    const RunResult away = board.run({"/dev/mtd7", "/dev/mtd1"});
    EXPECT_EQ(away.status, 0) << away.err;
    EXPECT_EQ(board.run({"/dev/mtd1", "bootdelay"}).out, "3");
}

// A device given by path holds one image, rewritten in place. When the new image cannot be written,
// the image as it was read goes back, header byte and all; when that fails too, one more line says so.
TEST(ToolFaults, AWriteErrorOnADeviceGivenByPathPutsTheOldImageBack) {
    const char kPath[] = "/dev/mtd4";
    const std::vector<uint8_t> old = makeImage(0x10000, 1, {"a=1"});
    const std::string writeFail = kEraseWrite + "Failed to write all of the environment to device\n";
    struct Case {
        const char* faults;
        std::string tail;
        bool oldBack;
    };
    const Case cases[] = {
        // The write-back with the obsolete mark, then the new image: it fails.
        {"writefail:/dev/mtd4#2", kEraseWrite + writeFail + kEraseWrite, true},
        {"writefail:/dev/mtd4#2;writefail:/dev/mtd4#3",
         kEraseWrite + writeFail + kEraseWrite + "Failed to write back the environment as it was read\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        SimBoard board;
        board.addExtra(kPath, "nor");
        board.write(kPath, 0, old);
        const RunResult r = board.run({kPath, "b", "2"}, c.faults);
        expectRun(r, c.tail, 255);
        EXPECT_EQ(board.read(kPath, 0, old.size()) == old, c.oldBack);
        if (c.oldBack) {
            EXPECT_EQ(board.run({kPath, "a"}).out, "1");
        }
    }
}

}  // namespace
