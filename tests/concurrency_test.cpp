// Several commands at once and commands interrupted: every change reported as saved is on flash at
// the end, a command waits while another holds its location, copies in opposite directions do not
// deadlock, and a signal during a save takes effect only once the save is complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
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
    std::atomic<bool> finished(false);
    std::thread setter;
    {
        const DeviceLock held("/dev/mtd7");
        ASSERT_TRUE(held.isHeld());
        const Images before = board.images();
        setter = std::thread([&] {
            result = board.run({"/dev/mtd7", "b", "2"});
            finished = true;
        });
        // Until the kernel shows the set blocked on the lock, however long it takes to get there.
        EXPECT_TRUE(board.waitUntilAChildWaitsForALock(finished)) << "the set did not wait";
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
    // What rules the deadlock out, whatever the order the racing rounds below happen to take: a
    // copy runs to its end while another process holds every lock of its source.
    board.activate();
    struct Direction {
        const char* source;
        const char* target;
        std::vector<const char*> sourceLocks;
    };
    for (const Direction& d : {Direction{"/dev/env", "/dev/mtd7", {"/dev/env", "/dev/spi_m25p40"}},
                               Direction{"/dev/mtd7", "/dev/env", {"/dev/mtd7"}}}) {
        SCOPED_TRACE(d.source);
        RunResult copy{"", "", -1};
        std::atomic<bool> finished(false);
        std::thread copier;
        {
            std::vector<std::unique_ptr<DeviceLock>> held;
            for (const char* node : d.sourceLocks) {
                held.push_back(std::make_unique<DeviceLock>(node));
                ASSERT_TRUE(held.back()->isHeld()) << node;
            }
            copier = std::thread([&] {
                copy = board.run({d.source, d.target});
                finished = true;
            });
            EXPECT_FALSE(board.waitUntilAChildWaitsForALock(finished))
                << "the copy waits for a lock of its source";
        }
        copier.join();
        EXPECT_EQ(copy.status, 0) << copy.err;
    }
    board.deactivate();
    for (int round = 0; round < 5; ++round) {
        RunResult there, back;
        std::thread a([&] { there = board.run({"/dev/env", "/dev/mtd7"}); });
        std::thread b([&] { back = board.run({"/dev/mtd7", "/dev/env"}); });
        a.join();
        b.join();
        EXPECT_EQ(there.status, 0) << there.err;
        EXPECT_EQ(back.status, 0) << back.err;
    }
    // Both locations end with one of the two environments, whole.
    for (const char* dev : {"/dev/env", "/dev/mtd7"}) {
        const RunResult r = board.run({dev, "from"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == "env" || r.out == "nand") << r.out;
    }
}

// Runs bootvarctl with _args on the active board (this process's simulator variables) with its
// standard error into a pipe that is left full once the tool has written _before: its next write
// to standard error then waits until the pipe is read. Returns the tool's process id, and the
// pipe's read end in *_errFd, or -1 when the pipe cannot be set up.
pid_t startWithStderrGate(const std::vector<std::string>& _args, const std::string& _before, int* _errFd) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
    // The smallest pipe the kernel gives (one page): room for the filler and _before, no more.
    const int capacity = fcntl(errPipe[1], F_SETPIPE_SZ, 4096);
    if (capacity <= 0 || static_cast<size_t>(capacity) <= _before.size()) return -1;
    const std::string filler(static_cast<size_t>(capacity) - _before.size(), '.');
    if (::write(errPipe[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) return -1;

    // Everything the child needs is built before fork. The simulator is preloaded into this test
    // program, and its variables point at the board, so the child inherits both; the sanitizer
    // runtime must accept the preload coming first, as in SimBoard's runs.
    std::vector<std::string> argStrings = {bootvarctlPath()};
    argStrings.insert(argStrings.end(), _args.begin(), _args.end());
    std::string asanOptions = "ASAN_OPTIONS=verify_asan_link_order=0";
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            asanOptions = std::string(*e) + ":verify_asan_link_order=0";
        } else {
            envStrings.push_back(*e);
        }
    }
    envStrings.push_back(asanOptions);
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(errPipe[1], 2);
        // The signals with their default action and none blocked, as a shell or an init system
        // starts a command in the foreground.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int number : {SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(devNull);
    ::close(errPipe[1]);
    *_errFd = errPipe[0];
    return pid;
}

// A termination signal that arrives during a save takes effect only after it: the new
// environment is complete, the old copy marked, and every sector of the SPI flash locked again.
TEST(Concurrency, SignalDuringASaveWaitsForItsEnd) {
#ifdef BOOTVARCTL_NO_HOST_SHELL
    GTEST_SKIP() << "starts the tool directly, which an emulated test program cannot";
#endif
    const std::vector<std::string> args = {"/dev/env", "b", "2"};
    auto prepare = [](const SimBoard& _board) {
        _board.write("/dev/env", kSerialCopy[0], makeImage(kSerialSize, 1, {"a=1"}));
        _board.write("/dev/env", kSerialCopy[1], makeImage(kSerialSize, 0, {"a=0"}));
    };
    // What the set prints before its first "Writing to flash...": after it has unlocked the
    // sectors and erased the new copy, before it writes it. Taken from a run on a twin board.
    SimBoard twin;
    prepare(twin);
    const std::string transcript = twin.run(args).err;
    const size_t gate = transcript.find("Erasing flash...\nWriting to flash...\n");
    ASSERT_NE(gate, std::string::npos) << transcript;
    const std::string before = transcript.substr(0, gate + std::strlen("Erasing flash...\n"));

    // QUIT is left out: its default action dumps core. The four are held back together.
    struct Case {
        int signal;
        const char* name;
    };
    for (const Case& c : {Case{SIGINT, "INT"}, Case{SIGTERM, "TERM"}, Case{SIGHUP, "HUP"}}) {
        SCOPED_TRACE(c.name);
        SimBoard board;
        prepare(board);
        Images expected = board.images();
        patch(expected, "/dev/env", kSerialCopy[0], makeImage(kSerialSize, 0, {"a=1"}));
        patch(expected, "/dev/env", kSerialCopy[1], makeImage(kSerialSize, 1, {"a=1", "b=2"}));
        board.activate();
        int errFd = -1;
        const pid_t pid = startWithStderrGate(args, before, &errFd);
        ASSERT_GT(pid, 0) << "cannot start the tool behind a pipe: " << std::strerror(errno);
        // The pipe is full once the tool has printed everything up to the gate; from then on it
        // is inside the save and cannot get past its next message before the pipe is read. The
        // loop looks every millisecond for as long as it takes; a tool that ends first fails.
        const int capacity = fcntl(errFd, F_GETPIPE_SZ);
        int queued = 0, status = 0;
        pid_t ended = 0;
        while (ioctl(errFd, FIONREAD, &queued) == 0 && queued < capacity &&
               (ended = waitpid(pid, &status, WNOHANG)) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ended, 0) << "the tool ended before it reached the save's second message";
        if (ended == 0) kill(pid, c.signal);
        std::string err;
        char buf[4096];
        for (ssize_t n; (n = ::read(errFd, buf, sizeof buf)) != 0;) {
            if (n > 0) err.append(buf, static_cast<size_t>(n));
            if (n < 0 && errno != EINTR) break;
        }
        ::close(errFd);
        if (ended == 0) waitpid(pid, &status, 0);
        board.deactivate();
        // Ended by the signal, once the save was done: the rest of its messages were printed.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        EXPECT_NE(err.find(before + "Writing to flash...\nErasing flash...\nWriting to flash...\n"),
                  std::string::npos)
            << err.substr(std::min(err.size(), err.find_first_not_of('.')));
        EXPECT_TRUE(sameImages(board.images(), expected));
        EXPECT_EQ(board.locked(), 0xFF);
    }
}

}  // namespace
