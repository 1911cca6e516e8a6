// The library as a board's own programs call it, in-process with the simulator preloaded: a save
// retried after each kind of failure, a long-lived object whose location other processes changed,
// a location opened without being read, and the A/B update example. Faults come at counted requests
// of the saving process; a power cut kills it, so each such program runs in a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EnvTransaction.h"
#include "Environment.h"
#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"

using namespace savechecks;

namespace {

const char kPath[] = "/dev/mtd4";  // a NOR chip of its own, given by path: one 64 KiB image at 0

struct Location {
    const char* name;
    bool path;
    uint32_t size;
    const uint32_t* copies;
};
const Location kLocations[] = {
    {"/dev/mtd7", false, kNandSize, kNandCopy},
    {"/dev/env", false, kSerialSize, kSerialCopy},
    {kPath, true, 0x10000, nullptr},
};

const std::vector<std::string> kOld = {"a=1"};
const std::vector<std::string> kNew = {"a=1", "bootcount=1"};

// Both copies valid, copy 0 current; a device given by path holds one valid image. The simulator
// of this process is pointed at the board, for the library's calls.
void setUp(SimBoard& _board, const Location& _loc) {
    if (_loc.path) {
        _board.addExtra(kPath, "nor");
        _board.write(kPath, 0, makeImage(_loc.size, 1, kOld));
        _board.activate();
        return;
    }
    const bool serial = std::string(_loc.name) == "/dev/env";
    _board.write(_loc.name, _loc.copies[0], makeImage(_loc.size, serial ? 1 : 5, kOld));
    _board.write(_loc.name, _loc.copies[1], makeImage(_loc.size, serial ? 0 : 4, {"a=0"}));
    _board.activate();
}

// Reads the location into _env without its device report on standard error.
bool readQuietly(Environment& _env, const Location& _loc) {
    testing::internal::CaptureStderr();
    const bool read = _env.openLocation(_loc.name);
    testing::internal::GetCapturedStderr();
    return read;
}
// The variables the board starts from (the tool chooses the copy as the boot loader does), or
// "invalid" when no copy is valid.
std::vector<std::string> atStart(const SimBoard& _board, const Location& _loc) {
    const RunResult r = _board.run({_loc.name});
    if (r.status != 0) return {"invalid"};
    const std::string text = stripBanner(r.err);
    std::vector<std::string> vars;
    size_t pos = text.find("CRC check: ok\n\n");
    if (pos == std::string::npos) return {"invalid"};
    pos += 15;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        vars.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return vars;
}

// Runs _body in a child process with standard error on /dev/null; its exit status, or 128 + the
// signal that ended it (137 after a power cut).
int inChild(const std::function<int()>& _body) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        dup2(null, 1);
        _exit(_body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A fault at the first save's open of the other copy, its erase, its write or its read-back, then a
// retry on the same object with no fault, the same fault, or a power cut at its first erase. The
// location holds the old environment or the old one with the change, and the board starts from the
// one that agrees with what the last save returned.
TEST(LibrarySave, ARetryAfterAFailedSaveIsAsSafeAsTheFirst) {
    struct Kind {
        const char* what;
        std::string known, path;  // the fault on a known device and on a device given by path; "" none
    };
    // Counted from the save's start. A known device: the save's own lock opens the node first, then
    // the other copy is opened; it reads both headers, the erased byte, then the new copy. A device
    // given by path: the first erase and write mark the image obsolete, the second ones write the
    // new image; it reads the header, the erased byte, then the image.
    auto kinds = [](const std::string& _dev) {
        return std::vector<Kind>{
            {"open", "open:" + _dev + "#2", ""},
            {"erase", "erasefail:" + _dev + "#1", "erasefail:" + _dev + "#2"},
            {"write", "writefail:" + _dev + "#1", "writefail:" + _dev + "#2"},
            {"read-back", "readfail:" + _dev + "#4", "readfail:" + _dev + "#3"},
        };
    };
    for (const Location& loc : kLocations) {
        for (const Kind& kind : kinds(loc.name)) {
            const std::string first = loc.path ? kind.path : kind.known;
            if (first.empty()) continue;  // a device given by path opens nothing more in a save
            // The retry's faults: a value other than the first's, so that the simulator counts afresh.
            const std::string retries[] = {"", first + ";", "cuterase:1"};
            for (const std::string& retry : retries) {
                SCOPED_TRACE(std::string(loc.name) + ": " + kind.what + " fails, then retry with '" + retry +
                             "'");
                SimBoard board;
                setUp(board, loc);
                const int status = inChild([&] {
                    Environment env;
                    if (!env.openLocation(loc.name)) return 20;
                    env.setValue("bootcount", "1");
                    setenv("FLASHSIM_FAULTS", first.c_str(), 1);
                    if (env.save()) return 10;  // the first save had to fail
                    setenv("FLASHSIM_FAULTS", retry.c_str(), 1);
                    return env.save() ? 0 : 1;
                });
                ASSERT_NE(status, 20);
                ASSERT_NE(status, 10);
                const std::vector<std::string> vars = atStart(board, loc);
                if (retry.empty()) {
                    EXPECT_EQ(status, 0) << "the retry without a fault failed";
                }
                if (status == 0) {
                    EXPECT_EQ(vars, kNew);
                } else if (status == 1) {
                    EXPECT_EQ(vars, kOld);
                } else {
                    // A power cut: it leaves the sector it struck unlocked, as it does on the chip. A
                    // device given by path holds one image, rewritten in place: a cut can lose it.
                    EXPECT_EQ(status, 137);
                    const bool lost = loc.path && vars == std::vector<std::string>{"invalid"};
                    EXPECT_TRUE(vars == kOld || vars == kNew || lost) << testing::PrintToString(vars);
                    continue;
                }
                EXPECT_EQ(board.locked(), 0xFF);
            }
        }
    }
}

// A long-lived object reads a location; meanwhile the tool saves twice. The object's save would
// write over those changes (on NAND its copy would even lose to them by number): it refuses.
TEST(LibrarySave, ASaveAfterAnotherProcessSavedRefuses) {
    for (const Location& loc : kLocations) {
        SCOPED_TRACE(loc.name);
        SimBoard board;
        setUp(board, loc);
        Environment env;
        ASSERT_TRUE(readQuietly(env, loc));
        ASSERT_EQ(board.run({loc.name, "b", "1"}).status, 0);
        ASSERT_EQ(board.run({loc.name, "c", "2"}).status, 0);
        const Images before = board.images();
        env.setValue("x", "1");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(env.save());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Environment changed since it was read, not saving\n");
        EXPECT_TRUE(sameImages(board.images(), before));
        // Read again, the object saves on top of them.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(env.openLocation(loc.name));
        env.setValue("x", "1");
        EXPECT_TRUE(env.save());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(atStart(board, loc), (std::vector<std::string>{"a=1", "b=1", "c=2", "x=1"}));
    }
}

// A library save made while the tool saves the same location: the library's save waits for the
// tool's lock, then finds the location changed and refuses, whichever of the two came first to
// the lock; the tool's change is kept whole.
TEST(LibrarySave, ASaveWhileAnotherProcessSavesWaitsAndRefuses) {
    for (const Location& loc : kLocations) {
        SCOPED_TRACE(loc.name);
        SimBoard board;
        setUp(board, loc);
        Environment env;
        ASSERT_TRUE(readQuietly(env, loc));
        RunResult tool{"", "", -1};
        std::atomic<bool> done(false);
        // A slow chip keeps the tool in its save, its lock held, for a while.
        std::thread set([&] {
            tool = board.run({loc.name, "b", "1"}, "delay:20");
            done = true;
        });
        // Until the tool holds the lock (or has already ended): /proc/locks names the holder, where a
        // probe of this process could be fooled by its own lock shared with the child before exec.
        auto toolHolds = [&] {
            for (const int pid : board.nodeLocks(loc.name).holders) {
                if (pid != ::getpid()) return true;
            }
            return false;
        };
        while (!done && !toolHolds()) {
            std::this_thread::yield();
        }
        env.setValue("x", "1");
        testing::internal::CaptureStderr();
        const bool saved = env.save();
        const std::string err = testing::internal::GetCapturedStderr();
        set.join();
        EXPECT_FALSE(saved);
        EXPECT_EQ(err, "Environment changed since it was read, not saving\n");
        EXPECT_EQ(tool.status, 0) << tool.err;
        EXPECT_EQ(atStart(board, loc), (std::vector<std::string>{"a=1", "b=1"}));
    }
}

// Two saves of one object in a row: the second goes on from the first, which is no other process.
TEST(LibrarySave, AnObjectSavesAgainAfterItsOwnSave) {
    for (const Location& loc : kLocations) {
        SCOPED_TRACE(loc.name);
        SimBoard board;
        setUp(board, loc);
        Environment env;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(env.openLocation(loc.name));
        env.setValue("b", "1");
        EXPECT_TRUE(env.save());
        env.setValue("c", "2");
        EXPECT_TRUE(env.save());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(atStart(board, loc), (std::vector<std::string>{"a=1", "b=1", "c=2"}));
    }
}

// A location opened without being read (the copy command's open of its target) holds none of its
// variables: a save would replace its environment with the ones set. It refuses, unless the caller
// says it replaces the environment: a copy.
TEST(LibrarySave, ALocationOpenedButNotReadIsSavedOnlyByACopy) {
    for (const Location& loc : kLocations) {
        if (loc.path) continue;
        SCOPED_TRACE(loc.name);
        SimBoard board;
        setUp(board, loc);
        const Images before = board.images();
        Environment env;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(env.openDevice(Environment::getDevice(loc.name), false));
        env.setValue("bootcount", "0");
        EXPECT_FALSE(env.save());
        EXPECT_FALSE(env.isReadWhole());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Environment could not be read, not saving\n"), std::string::npos) << err;
        EXPECT_TRUE(sameImages(board.images(), before));

        testing::internal::CaptureStderr();
        ASSERT_TRUE(env.openToReplace(Environment::getDevice(loc.name)));
        EXPECT_TRUE(env.save());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(atStart(board, loc), (std::vector<std::string>{"bootcount=0"}));
    }
}

// The two halves of an A/B update: the switch sets the three variables in one save; the
// boot-success step clears two of them, and saves only when one is there.
TEST(LibrarySave, ABUpdateExample) {
    for (const Location& loc : kLocations) {
        if (loc.path) continue;
        SCOPED_TRACE(loc.name);
        SimBoard board;
        setUp(board, loc);
        RunResult r = board.runProgram(AB_UPDATE_EXAMPLE, {loc.name, "switch", "b"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "next start: slot b on trial\n");
        EXPECT_EQ(atStart(board, loc),
                  (std::vector<std::string>{"a=1", "boot_part=b", "bootcount=0", "upgrade_available=1"}));
        r = board.runProgram(AB_UPDATE_EXAMPLE, {loc.name, "boot-success"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "trial cleared\n");
        EXPECT_EQ(atStart(board, loc), (std::vector<std::string>{"a=1", "boot_part=b"}));
        board.clearLog();
        r = board.runProgram(AB_UPDATE_EXAMPLE, {loc.name, "boot-success"});
        EXPECT_EQ(r.out, "nothing to clear\n");
        EXPECT_EQ(flashRequests(board), std::vector<std::string>{});
        // A location without an environment gets no switch: it would hold the three variables alone.
        SimBoard erased;
        r = erased.runProgram(AB_UPDATE_EXAMPLE, {loc.name, "switch", "a"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(flashRequests(erased), std::vector<std::string>{});
    }
}

}  // namespace
