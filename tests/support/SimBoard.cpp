/*
 * Gives each test a private board folder for the flash simulator and runs programs on it.
 * `read()`, `write()`, `images()`, `log()`, `eraseCounts()` and `locked()` look straight at the
 * files the simulator keeps there. `spawn()` starts a child with the simulator preloaded and the
 * `FLASHSIM_` variables pointing at the folder, then collects its output under a time limit.
 * `runProgram()` wraps `spawn()` and, when a transcript log is set, also records the images and
 * new `ops.log` lines. `activate()` and `deactivate()` point this process's own simulator at the
 * folder and must be paired; the destructor calls `deactivate()`.
 */
#include "SimBoard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BoardLayout.h"
#include "TranscriptLog.h"

// The process environment, copied entry by entry into each child's environment by `spawn()`.
extern char** environ;

namespace {

constexpr int kTimeoutSeconds = 120;  // a hung run fails the test instead of the whole suite

// Returns an empty vector when the file is missing or empty; `_exists` tells those two cases
// apart.
std::vector<uint8_t> slurp(const std::string& _path, bool* _exists = nullptr) {
    std::ifstream in(_path, std::ios::binary);
    if (_exists != nullptr) *_exists = bool(in);
    // One read of the whole file: a byte-wise stream iterator costs a fifth of a second per chip
    // in the unoptimised sanitizer build, and tests snapshot every chip around each run.
    std::vector<uint8_t> bytes;
    if (!in) return bytes;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size <= 0) return bytes;
    bytes.resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // Shrinks to what was actually read, in case the file shrank between `tellg` and `read`.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void spit(const std::string& _path, const std::vector<uint8_t>& _bytes) {
    std::ofstream out(_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
    // Throws instead of leaving a truncated image behind unnoticed.
    if (!out) throw std::runtime_error("SimBoard: cannot write " + _path);
}

// The image file at full chip size: missing bytes are erased flash, as the simulator sees them.
std::vector<uint8_t> chipContents(const std::string& _file, uint32_t _chipSize, bool* _exists = nullptr) {
    std::vector<uint8_t> bytes = slurp(_file, _exists);
    // Only pads: a file longer than `_chipSize` comes back at its own length.
    if (bytes.size() < _chipSize) bytes.resize(_chipSize, 0xFF);
    return bytes;
}

void setOrUnset(const std::string& _name, bool _set, const std::string& _value) {
    if (_set) {
        setenv(_name.c_str(), _value.c_str(), 1);
    } else {
        unsetenv(_name.c_str());
    }
}

}  // namespace

std::string bootvarctlPath() {
    const char* tool = getenv("BOOTVARCTL_TOOL");
    // An empty `BOOTVARCTL_TOOL` counts as unset.
    return tool != nullptr && *tool != '\0' ? tool : BOOTVARCTL_BINARY;
}
std::string flashsimPath() { return FLASHSIM_LIBRARY; }

SimBoard::SimBoard() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bootvarctl-board-XXXXXX";
    // `mkdtemp` overwrites the `XXXXXX` in place, so it needs a writable, NUL-terminated copy of
    // the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("SimBoard: mkdtemp failed: " + pattern);
    m_dir = buf.data();
}

SimBoard::~SimBoard() {
    // Restores the environment before the folder goes, so no later library call in this process is
    // still pointed at a removed board.
    deactivate();
    std::error_code ec;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_dir, ec);
}

// Maps a device node to its image file and to the window of that chip it covers. Board nodes come
// from the layout table first; extra devices then cover their whole chip from offset 0. Unknown
// names throw `invalid_argument`.
SimBoard::Backing SimBoard::backing(const std::string& _node) const {
    if (const board::Node* n = board::findNode(_node)) {
        return {m_dir + "/" + n->chip + ".img", n->base, n->size, n->chipSize};
    }
    for (const Extra& e : m_extras) {
        if (_node == e.path) {
            const uint32_t size = board::extraChipSize(e.kind);
            return {m_dir + "/" + board::extraChip(e.path) + ".img", 0, size, size};
        }
    }
    throw std::invalid_argument("SimBoard: no such device node: " + _node);
}

std::vector<uint8_t> SimBoard::read(const std::string& _node, uint32_t _offset, size_t _length) const {
    const Backing b = backing(_node);
    // Written so it cannot overflow: with size 0x20000, offset 0x1FFF0 and length 0x20, 0x20 >
    // 0x10 throws, where `offset + length` could wrap for large values.
    if (_offset > b.size || _length > b.size - _offset) {
        throw std::out_of_range("SimBoard::read: past the end of " + _node);
    }
    bool exists = false;
    std::vector<uint8_t> chip = chipContents(b.file, b.chipSize, &exists);
    // Creates the missing image as all-erased bytes, so a later run sees the same contents this
    // read returned.
    if (!exists) spit(b.file, chip);
    auto from = chip.begin() + static_cast<std::ptrdiff_t>(b.base + _offset);
    return std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(_length));
}

void SimBoard::write(const std::string& _node, uint32_t _offset, const std::vector<uint8_t>& _bytes) const {
    const Backing b = backing(_node);
    if (_offset > b.size || _bytes.size() > b.size - _offset) {
        throw std::out_of_range("SimBoard::write: past the end of " + _node);
    }
    std::vector<uint8_t> chip = chipContents(b.file, b.chipSize);
    // Copies the bytes as given, so bits can go from 0 to 1 here, unlike a simulated program
    // operation.
    std::copy(_bytes.begin(), _bytes.end(), chip.begin() + static_cast<std::ptrdiff_t>(b.base + _offset));
    spit(b.file, chip);
}

std::map<std::string, std::vector<uint8_t>> SimBoard::images() const {
    // Every chip the board has, erased when the simulator has not created its image yet, so that
    // a run that merely opens a device compares equal; then any other image in the folder.
    std::map<std::string, std::vector<uint8_t>> result;
    for (const board::Node* n : board::kNodes) {
        const std::string file = std::string(n->chip) + ".img";
        // Several nodes share one chip, so each chip is loaded only once.
        if (result.count(file) == 0) result[file] = chipContents(m_dir + "/" + file, n->chipSize);
    }
    for (const Extra& e : m_extras) {
        const std::string file = board::extraChip(e.path) + ".img";
        // Plain assignment: the extra's own chip size wins if a name was already present.
        result[file] = chipContents(m_dir + "/" + file, board::extraChipSize(e.kind));
    }
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".img" && result.count(name) == 0) {
            // Images matching neither table are taken at their file size, without padding.
            result[name] = slurp(entry.path().string());
        }
    }
    return result;
}

std::vector<std::string> SimBoard::log() const {
    std::vector<std::string> lines;
    // A missing `ops.log` yields no lines.
    std::ifstream in(m_dir + "/ops.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Ignores the result, so clearing a log that does not exist yet is fine.
void SimBoard::clearLog() const { ::unlink((m_dir + "/ops.log").c_str()); }

std::vector<unsigned> SimBoard::eraseCounts(const std::string& _chip) const {
    bool known = false;
    // Unknown chips get an empty vector rather than a row of zeros, so a misspelt chip name shows
    // up in a test.
    for (const char* chip : board::kChips) known = known || _chip == chip;
    for (const Extra& e : m_extras) known = known || _chip == board::extraChip(e.path);
    if (!known) return {};
    std::vector<unsigned> counts(board::kBlocksPerChip, 0);
    std::ifstream in(m_dir + "/" + _chip + ".erases");
    // Reads whitespace-separated counts in block order. A missing file, or one that ends early,
    // leaves the remaining blocks at 0. The bound is tested before `>>`, so no read goes past the
    // vector.
    for (unsigned i = 0; i < board::kBlocksPerChip && in >> counts[i]; ++i) {
    }
    return counts;
}

namespace {

// The lock file's inode of the simulated node _node in the board folder _dir, or "" when it has none.
std::string lockFileInode(const std::string& _dir, const std::string& _node) {
    // Mirrors the node path into one file name: "/dev/env" becomes "_dev_env.flock".
    std::string file = _node;
    for (char& c : file) {
        if (c == '/') c = '_';
    }
    struct stat st;
    if (::stat((_dir + "/" + file + ".flock").c_str(), &st) != 0) return "";
    // Decimal, to compare with the text after the last ':' of the location field in `/proc/locks`.
    return std::to_string(st.st_ino);
}

// The FLOCK entries of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF", a waiter with
// "->" before FLOCK. Calls _entry(waiting, pid, inode) for each.
template <typename Entry>
void forEachFlock(Entry _entry) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        // A waiter line has "->" in the kind position; the real kind follows it, so every later
        // field shifts by one.
        const bool waiting = kind == "->";
        if (waiting) fields >> kind;
        fields >> mode >> access >> pid >> where;
        // Skips POSIX and OFD locks, and short lines that lack a pid.
        if (kind != "FLOCK" || pid.empty()) continue;
        // The inode is the part after the last ':' of "fd:01:5678", here "5678".
        _entry(waiting, std::stoi(pid), where.substr(where.rfind(':') + 1));
    }
}

// The parent of process _pid (from /proc/PID/stat), or -1 when it has gone.
pid_t parentOf(int _pid) {
    std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
    std::string stat;
    // A process that is gone leaves the line empty, so no ')' is found and the result is -1.
    std::getline(in, stat);
    // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses, the last ')' ends it.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // For "123 (a) b) S 45 ...", the text after the last ')' is " S 45 ...", giving state "S" and
    // parent 45.
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

}  // namespace

SimBoard::NodeLocks SimBoard::nodeLocks(const std::string& _node) const {
    NodeLocks locks;
    const std::string inode = lockFileInode(m_dir, _node);
    // Before the simulator has created the lock file, nobody can hold or wait for it, so both
    // lists stay empty.
    if (inode.empty()) return locks;
    forEachFlock([&](bool _waiting, int _pid, const std::string& _inode) {
        if (_inode == inode) (_waiting ? locks.waiters : locks.holders).push_back(_pid);
    });
    return locks;
}

bool SimBoard::waitUntilAChildWaitsForALock(const std::atomic<bool>& _finished,
                                            const std::string& _node) const {
    for (;;) {
        // Looked up again on every pass, because the child may create the lock file only after
        // this wait began.
        const std::string inode = _node.empty() ? "" : lockFileInode(m_dir, _node);
        bool waiting = false;
        forEachFlock([&](bool _waiting, int _pid, const std::string& _inode) {
            // Only direct children of this process count, so lock waits of unrelated processes or
            // other tests are ignored.
            if (_waiting && (_node.empty() || _inode == inode) && parentOf(_pid) == ::getpid())
                waiting = true;
        });
        // Waiting is checked before `_finished`, so a child seen blocked on the same pass in which
        // the run ended still yields true.
        if (waiting) return true;
        if (_finished.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint8_t SimBoard::locked() const {
    bool exists = false;
    const std::vector<uint8_t> bytes = slurp(m_dir + "/spi.lock", &exists);
    // A missing or empty `spi.lock` reads as 0xFF, every sector locked.
    return exists && !bytes.empty() ? bytes[0] : 0xFF;
}

void SimBoard::setLocked(uint8_t _mask) const { spit(m_dir + "/spi.lock", {_mask}); }

void SimBoard::addExtra(const std::string& _path, const std::string& _kind) {
    if (!board::isExtraKind(_kind)) {
        throw std::invalid_argument("SimBoard::addExtra: kind " + _kind);
    }
    m_extras.push_back({_path, _kind});
    // Updates this process's environment only while active; runs take the spec from `m_extras`
    // anyway.
    if (m_active) setenv("FLASHSIM_EXTRA", extraSpec().c_str(), 1);
}

std::string SimBoard::extraSpec() const {
    std::string spec;
    for (const Extra& e : m_extras) {
        if (!spec.empty()) spec += ';';
        // Produces "path=kind" pairs joined by ';', e.g. "/dev/x=nand;/dev/y=nor-ro"; with no
        // extras it is empty.
        spec += e.path + "=" + e.kind;
    }
    return spec;
}

void SimBoard::activate(const std::string& _faults) {
    if (!m_active) {
        // The values are saved only on the first activation, so later calls that change the faults
        // do not overwrite the originals.
        for (const char* name : {"FLASHSIM_DIR", "FLASHSIM_FAULTS", "FLASHSIM_EXTRA"}) {
            const char* value = getenv(name);
            m_saved[name] = {value != nullptr, value != nullptr ? value : ""};
        }
        m_active = true;
    }
    setenv("FLASHSIM_DIR", m_dir.c_str(), 1);
    setenv("FLASHSIM_FAULTS", _faults.c_str(), 1);
    setenv("FLASHSIM_EXTRA", extraSpec().c_str(), 1);
}

void SimBoard::deactivate() {
    if (!m_active) return;
    // Variables that were unset before are removed again rather than left empty.
    for (const auto& saved : m_saved) setOrUnset(saved.first, saved.second.first, saved.second.second);
    m_saved.clear();
    m_active = false;
}

RunResult SimBoard::run(const std::vector<std::string>& _args, const std::string& _faults) const {
    return runProgram(bootvarctlPath(), _args, _faults);
}

RunResult SimBoard::runProgram(const std::string& _path, const std::vector<std::string>& _args,
                               const std::string& _faults) const {
    // Without a transcript log there is nothing to record, so the run costs nothing beyond the
    // spawn.
    if (transcript_log::logFile().empty()) return spawn(_path, _args, _faults);
    // The run's own requests are the lines ops.log gains while it runs.
    const std::string opsLog = m_dir + "/ops.log";
    struct stat st;
    // A missing `ops.log` counts as size 0, so every line it gains during the run belongs to the
    // run.
    const std::streamoff logBefore = ::stat(opsLog.c_str(), &st) == 0 ? st.st_size : 0;
    transcript_log::Record record;
    record.program = _path;
    record.args = _args;
    record.faults = _faults;
    record.result = spawn(_path, _args, _faults);
    // Snapshotted right after the run, before the caller can touch the images.
    record.images = images();
    std::ifstream in(opsLog);
    // Skips the lines earlier runs left, keeping only the requests this run made.
    in.seekg(logBefore);
    for (std::string line; std::getline(in, line);) record.requests.push_back(line);
    record.boardDir = m_dir;
    record.racy = m_nondeterministic;
    transcript_log::append(record);
    return record.result;
}

RunResult SimBoard::spawn(const std::string& _path, const std::vector<std::string>& _args,
                          const std::string& _faults) const {
    // Everything the child needs is built before fork: after it, only system calls.
    std::vector<std::string> argStrings;
#ifdef BOOTVARCTL_EMULATOR
    // Cross build: the program is built for the board, so it runs under the emulator that CTest uses
    // (qemu-user), and the simulator is preloaded inside the emulated process (-E), not into the
    // emulator, which is a program of the build machine.
    argStrings = {BOOTVARCTL_EMULATOR};
    // `-E` sets the variable inside the emulated process; in this build `LD_PRELOAD` is never put
    // into the environment itself.
    argStrings.push_back("-E");
    argStrings.push_back("LD_PRELOAD=" + flashsimPath());
#endif
    argStrings.push_back(_path);
    argStrings.insert(argStrings.end(), _args.begin(), _args.end());

    std::string asanOptions = "verify_asan_link_order=0";  // the simulator is preloaded before the runtime
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Drops inherited `LD_PRELOAD` and every `FLASHSIM_` variable so the child sees only this
        // board's settings, added below.
        if (name == "LD_PRELOAD" || name.rfind("FLASHSIM_", 0) == 0) continue;
        if (name == "ASAN_OPTIONS") {
            // Keeps the caller's ASan options and appends the board's own, e.g.
            // "detect_leaks=0:verify_asan_link_order=0".
            asanOptions = entry.substr(entry.find('=') + 1) + ":" + asanOptions;
            continue;
        }
        envStrings.push_back(entry);
    }
#ifndef BOOTVARCTL_EMULATOR
    envStrings.push_back("LD_PRELOAD=" + flashsimPath());
#endif
    envStrings.push_back("ASAN_OPTIONS=" + asanOptions);
    envStrings.push_back("FLASHSIM_DIR=" + m_dir);
    envStrings.push_back("FLASHSIM_FAULTS=" + _faults);
    envStrings.push_back("FLASHSIM_EXTRA=" + extraSpec());

    std::vector<char*> argv, envp;
    // These pointers go into the strings above, which stay alive and unchanged until `execve`.
    for (std::string& s : argStrings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    for (std::string& s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of the program. The `dup2` copies onto 0, 1 and 2 lose
    // the flag and survive the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("SimBoard: pipe failed");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("SimBoard: pipe failed");
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Only returns on failure; status 127 and the message on the captured standard error then
        // show it.
        execve(argv[0], argv.data(), envp.data());
        static const char msg[] = "SimBoard: exec failed\n";
        (void)!::write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    ::close(devNull);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("SimBoard: fork failed");
    }

    RunResult result{"", "", -1};
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    // Reads both pipes together, so a child that fills one pipe while the other is being drained
    // cannot block.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            // A killed child reports status 137 (128 + 9). The break leaves the pipes unread, and
            // the loop below closes them.
            kill(pid, SIGKILL);
            break;
        }
        int r = poll(fds, 2, static_cast<int>(left.count()));
        // Interrupted polls are retried against the same deadline.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    int status = 0;
    // Reaps the child after its output is drained, retrying when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    // The note goes after the captured error text, so a timeout stands out in a failed comparison.
    if (timedOut) result.err += "\n[SimBoard: killed after " + std::to_string(kTimeoutSeconds) + " s]\n";
    return result;
}
