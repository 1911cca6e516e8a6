// A simulated board for one test: a fresh board folder for the flash simulator, runs of the real
// bootvarctl binary (or any other program) on it, and direct access to the flash images behind it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What a finished program left: its standard output, its standard error and its status (the exit
// code, or 128 + the signal number when a signal ended it, e.g. 137 after a simulated power cut).
struct RunResult {
    std::string out, err;
    int status;
};

// Paths of the binaries under test, fixed at build time. BOOTVARCTL_TOOL, when set, names another
// bootvarctl binary to run instead (the before/after comparison of scripts/compare-transcripts.sh).
std::string bootvarctlPath();
std::string flashsimPath();

class SimBoard {
public:
    // Creates an empty board folder (all flash erased, every SPI sector locked).
    SimBoard();
    // Removes the folder and undoes activate().
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    const std::string& dir() const { return m_dir; }

    // Runs bootvarctl with ARGS (argv[0] is bootvarctlPath()) on this board, with the simulator
    // preloaded and FLASHSIM_FAULTS = _faults. Standard input is /dev/null.
    //
    // With BOOTVARCTL_TRANSCRIPT_LOG=FILE set, every run (of bootvarctl or another program) appends
    // one line to FILE: the test's name, the run's index within the test, the arguments, the faults,
    // the status, standard output and standard error, a digest of every image file afterwards and a
    // digest of the erase, write, lock and unlock requests the run made (see TranscriptLog.h).
    RunResult run(const std::vector<std::string>& _args, const std::string& _faults = "") const;
    // The same for any program: argv[0] is _path, then _args.
    RunResult runProgram(const std::string& _path, const std::vector<std::string>& _args,
                         const std::string& _faults = "") const;

    // Reads or overwrites bytes of a node's backing image directly, offsets relative to the node
    // ("/dev/env" is spi.img from 0x60000). A missing image is first created erased. write() sets
    // the bytes as given (no flash rules), as when the board was programmed beforehand.
    std::vector<uint8_t> read(const std::string& _node, uint32_t _offset, size_t _length) const;
    void write(const std::string& _node, uint32_t _offset, const std::vector<uint8_t>& _bytes) const;

    // Every backing image file ("spi.img", "nand-mtd1.img", ...) with its bytes.
    std::map<std::string, std::vector<uint8_t>> images() const;

    // Lines of ops.log, without line ends; clearLog() empties it.
    std::vector<std::string> log() const;
    void clearLog() const;

    // Erase count per erase block of a chip ("spi", "nand-mtd7", "extra_dev_mtd3"): one entry per
    // block, zeros when nothing was erased yet; empty for an unknown chip.
    std::vector<unsigned> eraseCounts(const std::string& _chip) const;

    // The processes that hold the flock of the simulated node _node ("/dev/env"), and those waiting
    // for it, as the kernel lists them in /proc/locks (the simulator locks a file of the board
    // folder for each node). A process that only shares a holder's descriptor, as a child between
    // fork and exec does, is not listed: the holder is.
    struct NodeLocks {
        std::vector<int> holders, waiters;
    };
    NodeLocks nodeLocks(const std::string& _node) const;
    // Waits until /proc/locks lists a child of this process blocked in flock(2) (on _node's lock,
    // or on any lock when _node is empty): true; or until _finished is set, the child having ended
    // without waiting: false. For a lock the caller holds all along, so that a child that blocks
    // stays blocked until the caller lets go. The verdict follows from what the child does, never
    // from how long it takes; a child that hangs is ended by run()'s guard, and the caller sets
    // _finished when run() returns.
    bool waitUntilAChildWaitsForALock(const std::atomic<bool>& _finished,
                                      const std::string& _node = "") const;

    // Lock mask of the SPI flash (bit n = sector n), 0xFF at power-on.
    uint8_t locked() const;
    void setLocked(uint8_t _mask) const;

    // Adds an extra device ("nand", "nor", or "nand-ro"/"nor-ro" behind a read-only node) to
    // FLASHSIM_EXTRA of every later run and activation.
    void addExtra(const std::string& _path, const std::string& _kind);

    // Marks the runs on this board as racing other processes: their order, and so their
    // transcripts, may differ from one run of the suite to the next. Their transcript records carry
    // _why, and the before/after comparison lists them and leaves them out.
    void markNondeterministic(const std::string& _why) { m_nondeterministic = _why; }

    // Points the simulator in this process at the board (FLASHSIM_DIR, FLASHSIM_FAULTS,
    // FLASHSIM_EXTRA), for tests of the library that run with the simulator preloaded. Can be called
    // again to change the faults; the earlier values come back at destruction.
    void activate(const std::string& _faults = "");
    // Sets the variables back to what they were before the first activate().
    void deactivate();

private:
    struct Extra {
        std::string path, kind;
    };
    struct Backing {
        std::string file;
        uint32_t base, size, chipSize;
    };
    Backing backing(const std::string& _node) const;
    // Starts the program, waits for it and collects what it printed (runProgram without the log).
    RunResult spawn(const std::string& _path, const std::vector<std::string>& _args,
                    const std::string& _faults) const;
    std::string extraSpec() const;

    std::string m_dir;
    std::vector<Extra> m_extras;
    bool m_active = false;
    std::string m_nondeterministic;  // why the runs on this board race, "" when they do not
    std::map<std::string, std::pair<bool, std::string>> m_saved;  // variable -> (was set, value)
};
