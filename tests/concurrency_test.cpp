// Several commands at once and commands interrupted: every change reported as saved is on flash at
// the end, a command waits while another holds its location, copies in opposite directions do not
// deadlock, and a signal during a save takes effect only once the save is complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLock.h"
#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace savechecks;

namespace {

// The variables a print all lists, in order.
std::vector<std::string> listed(const RunResult& _r) {
    std::vector<std::string> vars;
    const std::string text = stripBanner(_r.err);
    const size_t start = text.find("CRC check: ok\n\n");
    if (start == std::string::npos) return vars;
    size_t pos = start + 15;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        vars.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return vars;
}

// Processes that set different variables on one location at the same time, round after round:
// each waits for the other, so every set that reported success is there at the end, beside the
// variables that were there before.
TEST(Concurrency, SimultaneousSetsLoseNoUpdate) {
    const int kProcesses = 3, kRounds = 6;
    for (const char* dev : {"/dev/env", "/dev/mtd7"}) {
        SCOPED_TRACE(dev);
        SimBoard board;
        board.markNondeterministic("processes race for the lock");
        const bool serial = std::string(dev) == "/dev/env";
        board.write(dev, serial ? kSerialCopy[0] : kNandCopy[0],
                    makeImage(serial ? kSerialSize : kNandSize, 1, {"keep=1"}));
        std::vector<int> lastSaved(kProcesses, -1);
        for (int round = 0; round < kRounds; ++round) {
            std::vector<RunResult> results(kProcesses);
            std::vector<std::thread> threads;
            for (int p = 0; p < kProcesses; ++p) {
                threads.emplace_back([&, p] {
                    results[p] = board.run({dev, "p" + std::to_string(p), "r" + std::to_string(round)});
                });
            }
            for (std::thread& t : threads) t.join();
            for (int p = 0; p < kProcesses; ++p) {
                EXPECT_EQ(results[p].status, 0) << results[p].err;
                if (results[p].status == 0) lastSaved[p] = round;
            }
        }
        std::vector<std::string> expected = {"keep=1"};
        for (int p = 0; p < kProcesses; ++p) {
            if (lastSaved[p] >= 0)
                expected.push_back("p" + std::to_string(p) + "=r" + std::to_string(lastSaved[p]));
        }
        std::sort(expected.begin(), expected.end());
        const RunResult all = board.run({dev});
        EXPECT_EQ(all.status, 0);
        EXPECT_EQ(listed(all), expected);
    }
}

// A set waits, silently, while another process holds its location's lock, and then saves.
TEST(Concurrency, SetWaitsForTheLocationsLock) {
    SimBoard board;
    board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 1, {"a=1"}));
    board.activate();
    RunResult result{"", "", -1};
    std::thread setter;
    {
        const DeviceLock held("/dev/mtd7");
        ASSERT_TRUE(held.isHeld());
        const Images before = board.images();
        setter = std::thread([&] { result = board.run({"/dev/mtd7", "b", "2"}); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(result.status, -1);  // still waiting
        EXPECT_TRUE(sameImages(board.images(), before));
    }
    setter.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(stripBanner(result.err),
              deviceReport("/dev/mtd7", {envLine(0, true, 1), envLine(1, false, -1)}) + kEraseWrite +
                  summary(2, true, {"a=1", "b=2"}));
}

// Copies in both directions between two locations at once, round after round: each holds only
// its target's lock, so neither can wait for the other for ever.
TEST(Concurrency, OppositeCopiesDoNotDeadlock) {
    SimBoard board;
    board.markNondeterministic("two copies race for their targets' locks");
    board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"from=env"}));
    board.write("/dev/mtd7", kNandCopy[0], makeImage(kNandSize, 1, {"from=nand"}));
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        RunResult there, back;
        std::thread a([&] { there = board.run({"/dev/env", "/dev/mtd7"}); });
        std::thread b([&] { back = board.run({"/dev/mtd7", "/dev/env"}); });
        a.join();
        b.join();
        EXPECT_EQ(there.status, 0) << there.err;
        EXPECT_EQ(back.status, 0) << back.err;
    }
    // Ten copies take a fraction of a second each, even in the sanitizer build.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    // Both locations end with one of the two environments, whole.
    for (const char* dev : {"/dev/env", "/dev/mtd7"}) {
        const RunResult r = board.run({dev, "from"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == "env" || r.out == "nand") << r.out;
    }
}

// A termination signal that arrives during a slow save takes effect only after it: the new
// environment is complete, the old copy marked, and every sector of the SPI flash locked again.
TEST(Concurrency, SignalDuringASaveWaitsForItsEnd) {
#ifdef BOOTVARCTL_NO_HOST_SHELL
    GTEST_SKIP() << "needs the build machine's shell to signal the tool";
#endif
    // INT and QUIT cannot be tested this way: a shell starts its background commands with them
    // ignored. The four are held back together.
    struct Case {
        const char* signal;
        const char* status;  // as the shell reports a command that the signal ended
    };
    for (const Case& c : {Case{"TERM", "143\n"}, Case{"HUP", "129\n"}}) {
        SCOPED_TRACE(c.signal);
        SimBoard board;
        board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"a=1"}));
        board.write("/dev/env", kSerialCopy[1], makeImage(kSerialSize, 0, {"a=0"}));
        Images expected = board.images();
        patch(expected, "/dev/env", kSerialCopy[0], makeImage(kSerialSize, 0, {"a=1"}));
        patch(expected, "/dev/env", kSerialCopy[1], makeImage(kSerialSize, 1, {"a=1", "b=2"}));
        // Start the set, wait until its first request on the chip has been carried out, signal it.
        const std::string script =
            "\"$0\" /dev/env b 2 & pid=$!\n"
            "until grep -q '^unlock /dev/spi_m25p40 0x' \"$FLASHSIM_DIR/ops.log\" 2>/dev/null; do sleep "
            "0.01; done\n"
            "kill -" +
            std::string(c.signal) +
            " $pid\n"
            "wait $pid; echo $?";
        const RunResult r = board.runProgram("/bin/sh", {"-c", script, bootvarctlPath()}, "delay:40");
        EXPECT_EQ(r.out, c.status);  // ended by the signal, once the save was done
        EXPECT_TRUE(sameImages(board.images(), expected));
        EXPECT_EQ(board.locked(), 0xFF);
    }
}

}  // namespace
