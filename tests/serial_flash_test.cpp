// SerialFlash on the simulated SPI flash: what each read leaves in its file, what each write and the
// bulk erase leave in the flash, the requests behind them, and the failure paths. Runs in-process
// with the flash simulator preloaded. The simulated chip, like the real one, ignores erases and
// programs of locked sectors, so a write that reaches the device after its guard has relocked the
// region shows up as an erased region.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLock.h"
#include "SerialFlash.h"
#include "SimBoard.h"

namespace {

constexpr uint32_t kFlashSize = 512 * 1024;
constexpr uint32_t kSector = 65536;
const char kSpi[] = "/dev/spi_m25p40";

typedef void (SerialFlash::*Transfer)(const std::string&);

struct Region {
    const char* name;
    Transfer read, write;
    uint32_t start, length;
};

const Region kRegions[] = {
    {"bootstrap", &SerialFlash::readBootstrap, &SerialFlash::writeBootstrap, 0, kSector},
    {"U-Boot", &SerialFlash::readUboot, &SerialFlash::writeUboot, kSector, 5 * kSector},
    {"environment 0", &SerialFlash::readEnvironment0, &SerialFlash::writeEnvironment0, 0x60000, kSector},
    {"environment 1", &SerialFlash::readEnvironment1, &SerialFlash::writeEnvironment1, 0x70000, kSector},
};

// Bytes that differ from one position to the next over the whole flash (never 0xFF at a sector
// start), so a region read from the wrong offset or left erased cannot pass for the right one.
std::vector<uint8_t> pattern(size_t _length, unsigned _seed) {
    std::vector<uint8_t> bytes(_length);
    for (size_t i = 0; i < _length; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 131 + (i >> 11) + _seed) % 251);
    }
    return bytes;
}

std::vector<uint8_t> readFile(const std::string& _path) {
    std::ifstream in(_path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& _path, const std::vector<uint8_t>& _bytes) {
    std::ofstream out(_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
}

std::string hex(uint32_t _value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", _value);
    return text;
}

// A request line of the simulator's log on the SPI flash.
std::string request(const std::string& _kind, uint32_t _start, uint32_t _length, long _result = 0) {
    return _kind + " " + kSpi + " " + hex(_start) + "+" + hex(_length) + " = " + std::to_string(_result);
}

const std::string kOpen = std::string("open ") + kSpi, kClose = std::string("close ") + kSpi;

// The guard's requests around an erase or a write of the range, on the chip as the tests leave it
// (every sector locked, each locked on its own): it asks each sector's state, unlocks, asks whether
// each sector of the range is unlocked; at the end it locks and asks whether all eight are locked.
std::vector<std::string> guardBegins(uint32_t _start, uint32_t _length) {
    std::vector<std::string> lines = {kOpen};
    for (uint32_t s = 0; s < 8; ++s) {
        lines.push_back(request("islocked", s * kSector, kSector, 1));
    }
    lines.push_back(request("unlock", _start, _length));
    for (uint32_t s = _start; s < _start + _length; s += kSector) {
        lines.push_back(request("islocked", s, kSector, 0));
    }
    return lines;
}
std::vector<std::string> guardEnds(uint32_t _start, uint32_t _length) {
    return {request("lock", _start, _length), request("islocked", 0, kFlashSize, 1), kClose};
}

void append(std::vector<std::string>& _lines, const std::vector<std::string>& _more) {
    _lines.insert(_lines.end(), _more.begin(), _more.end());
}

// The read-back of _written bytes from _start through a descriptor of its own, a sector at a time.
std::vector<std::string> readBack(uint32_t _start, uint32_t _written) {
    if (_written == 0) {
        return {};
    }
    std::vector<std::string> lines = {kOpen};
    for (uint32_t done = 0; done < _written; done += kSector) {
        const uint32_t n = std::min(kSector, _written - done);
        lines.push_back(request("read", _start + done, n, n));
    }
    lines.push_back(kClose);
    return lines;
}

// The requests of one write of _written bytes into a region, all under the chip's flock (its open
// first, its close last): the erase under a guard of its own, then the program under the write's
// guard, which relocks only after the bytes are on the device, then the read-back of those bytes.
std::vector<std::string> writeRequests(uint32_t _start, uint32_t _length, uint32_t _written) {
    std::vector<std::string> lines = {kOpen, kOpen};
    append(lines, guardBegins(_start, _length));
    lines.push_back(request("erase", _start, _length));
    lines.push_back(kClose);
    append(lines, guardEnds(_start, _length));
    append(lines, guardBegins(_start, _length));
    if (_written > 0) {
        lines.push_back(request("write", _start, _written, _written));
    }
    append(lines, guardEnds(_start, _length));
    append(lines, readBack(_start, _written));
    lines.push_back(kClose);
    return lines;
}

// The lines of the log that change the SPI flash or its locks.
std::vector<std::string> changingRequests(const std::vector<std::string>& _log) {
    std::vector<std::string> lines;
    for (const std::string& line : _log) {
        for (const char* kind : {"erase ", "write ", "unlock ", "lock "}) {
            if (line.rfind(kind, 0) == 0) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

// Runs _body in a child process, and returns how it ended (128 + the signal, or the exit code); what
// it printed on standard output goes to *_out. For a resource limit or a signal the test process
// must not take itself.
template <typename Body>
int inChild(Body _body, std::string* _out) {
    testing::internal::CaptureStdout();
    const pid_t pid = fork();
    if (pid == 0) {
        const int code = _body();
        std::cout.flush();
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *_out = testing::internal::GetCapturedStdout();
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The hidden names in a folder (a read writes its new file under one), without "." and "..".
std::vector<std::string> hiddenFiles(const std::string& _dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(_dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name[0] == '.' && name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

class SerialFlashTest : public testing::Test {
protected:
    void SetUp() override {
        // Sector size and its absence are process-wide: start every test with it unset.
        setSectorSize(0);
        board.write(kSpi, 0, m_before);
        board.activate();
    }
    void TearDown() override { setSectorSize(0); }

    std::vector<uint8_t> flash() const { return board.read(kSpi, 0, kFlashSize); }
    std::string file(const std::string& _name) const { return board.dir() + "/" + _name; }

    SimBoard board;
    const std::vector<uint8_t> m_before = pattern(kFlashSize, 0);
};

TEST_F(SerialFlashTest, ReadsCopyTheWholeRegionAndBuildNoGuard) {
    SerialFlash serialFlash;
    for (const Region& r : kRegions) {
        SCOPED_TRACE(r.name);
        board.clearLog();
        const std::string path = file("region.img");
        testing::internal::CaptureStdout();
        (serialFlash.*r.read)(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const std::vector<uint8_t> expected(m_before.begin() + r.start,
                                            m_before.begin() + r.start + r.length);
        EXPECT_EQ(readFile(path), expected);
        // One read through the stream under the chip's flock; no unlock, lock or erase.
        EXPECT_EQ(board.log(),
                  (std::vector<std::string>{kOpen, request("read", r.start, r.length, r.length), kClose}));
    }
    EXPECT_EQ(board.locked(), 0xFF);
}

struct WriteCase {
    const char* name;
    unsigned regions;  // file length: this many region lengths ...
    size_t extra;      // ... and this many bytes more
};
const WriteCase kWriteCases[] = {{"shorter", 0, 100}, {"exact", 1, 0}, {"longer", 1, 4096}, {"empty", 0, 0}};

TEST_F(SerialFlashTest, WritesEraseTheRegionAndProgramTheFileWhileUnlocked) {
    for (const Region& r : kRegions) {
        for (const WriteCase& c : kWriteCases) {
            SCOPED_TRACE(testing::Message() << r.name << ", " << c.name << " file");
            const size_t fileLength = c.regions * r.length + c.extra;
            if (fileLength == 0 && (r.start == 0 || r.start == kSector)) {
                continue;  // refused for the boot images (EmptyImageNeverErasesTheBootstrapOrUBoot)
            }
            const std::vector<uint8_t> image = pattern(fileLength, 77);
            const std::string path = file("image.img");
            writeFile(path, image);
            board.write(kSpi, 0, m_before);
            board.setLocked(0xFF);
            {
                SerialFlash serialFlash;
                board.clearLog();
                testing::internal::CaptureStdout();
                (serialFlash.*r.write)(path);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                const uint32_t written = static_cast<uint32_t>(std::min<size_t>(fileLength, r.length));
                EXPECT_EQ(board.log(), writeRequests(r.start, r.length, written));
            }
            // The file's bytes at the region's start, cut to its length; the rest of the region erased;
            // everything outside the region as it was.
            std::vector<uint8_t> expected = m_before;
            for (uint32_t i = 0; i < r.length; ++i) {
                expected[r.start + i] = i < image.size() ? image[i] : 0xFF;
            }
            EXPECT_EQ(flash(), expected);
            EXPECT_EQ(board.locked(), 0xFF);
            std::vector<unsigned> erases(8, 0);
            for (uint32_t s = r.start / kSector; s < (r.start + r.length) / kSector; ++s) {
                erases[s] = 1;
            }
            EXPECT_EQ(board.eraseCounts("spi"), erases);
            std::remove((board.dir() + "/spi.erases").c_str());
        }
    }
}

TEST_F(SerialFlashTest, BulkEraseErasesTheWholeFlashInOneRequestUnderAGuard) {
    SerialFlash serialFlash;
    board.clearLog();
    testing::internal::CaptureStdout();
    serialFlash.bulkErase();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<std::string> expected = {kOpen, kOpen};
    append(expected, guardBegins(0, kFlashSize));
    append(expected, {request("erase", 0, kFlashSize), kClose});
    append(expected, guardEnds(0, kFlashSize));
    expected.push_back(kClose);
    EXPECT_EQ(board.log(), expected);
    EXPECT_EQ(flash(), std::vector<uint8_t>(kFlashSize, 0xFF));
    EXPECT_EQ(board.eraseCounts("spi"), std::vector<unsigned>(8, 1));
    EXPECT_EQ(board.locked(), 0xFF);
}

TEST_F(SerialFlashTest, DeviceThatDoesNotOpenIsReportedAndLeavesFlashAlone) {
    board.activate("open:/dev/spi_m25p40");
    const std::string path = file("image.img");
    writeFile(path, pattern(100, 5));
    testing::internal::CaptureStdout();
    SerialFlash serialFlash;
    const std::string constructed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(constructed, "Can't open /dev/spi_m25p40: 4\n");
    EXPECT_FALSE(isSectorSizeSet());

    serialFlash.bulkErase();
    for (const Region& r : kRegions) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStdout();
        (serialFlash.*r.write)(path);
        // The size reminder has no line end, so the write's own reason follows on the same line.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Sector size has not been set! Make sure to initialize the sector protection mechanism!"
                  "Can't write " +
                      path + ": /dev/spi_m25p40 not usable\n");
        // A read moves no byte, which is a failure: an older backup stays as it was.
        testing::internal::CaptureStdout();
        (serialFlash.*r.read)(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Sector size has not been set! Make sure to initialize the sector protection "
                              "mechanism!Reading the ") +
                      r.name + " region of /dev/spi_m25p40 failed after 0 of 0 bytes\n");
        EXPECT_EQ(readFile(path), pattern(100, 5));
    }
    EXPECT_EQ(flash(), m_before);
    const std::vector<std::string> log = board.log();
    EXPECT_FALSE(log.empty());
    for (const std::string& line : log) {
        EXPECT_EQ(line, "open /dev/spi_m25p40 = -1 EIO");
    }
}

// A device stream that failed at construction cannot carry the image; the region must not be erased
// for a write that then writes nothing.
TEST_F(SerialFlashTest, WriteWithFailedDeviceStreamDoesNotErase) {
    board.activate("open:/dev/spi_m25p40#1");
    const std::string path = file("boot.img");
    writeFile(path, pattern(100, 5));
    testing::internal::CaptureStdout();
    SerialFlash serialFlash;
    serialFlash.writeBootstrap(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't open /dev/spi_m25p40: 4\n"
              "Sector size has not been set! Make sure to initialize the sector protection mechanism!"
              "Can't write " +
                  path + ": /dev/spi_m25p40 not usable\n");
    EXPECT_EQ(flash(), m_before);
}

// When the erase cannot open the device, writing anyway would program over data that was not
// erased (new = old AND data), scrambling the region.
TEST_F(SerialFlashTest, WriteWhoseEraseCannotOpenTheDeviceWritesNothing) {
    const std::string path = file("uboot.img");
    writeFile(path, pattern(5 * kSector, 9));
    SerialFlash serialFlash;
    board.activate("open:/dev/spi_m25p40#2");  // the counters start afresh: #1 is the flock's open
    testing::internal::CaptureStdout();
    serialFlash.writeUboot(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't write " + path + ": can't open /dev/spi_m25p40 for erasing\n");
    EXPECT_EQ(flash(), m_before);
    EXPECT_EQ(board.locked(), 0xFF);
}

// A refused erase leaves the region as it was (or partly erased): programming over it would AND
// the image into the old bytes, so nothing is written.
TEST_F(SerialFlashTest, WriteWhoseEraseIsRefusedProgramsNothing) {
    const std::string path = file("boot.img");
    writeFile(path, pattern(1000, 3));
    SerialFlash serialFlash;
    board.activate("erasefail:/dev/spi_m25p40");
    board.clearLog();
    testing::internal::CaptureStdout();
    serialFlash.writeBootstrap(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't write " + path + ": erasing /dev/spi_m25p40 failed\n");
    EXPECT_EQ(flash(), m_before);
    for (const auto& line : board.log()) {
        EXPECT_NE(line.rfind("write ", 0), 0U) << line;
    }
    EXPECT_EQ(board.locked(), 0xFF);
}

// A failed device read leaves the stream bad: later writes through it would write nothing, so they
// must not erase either.
TEST_F(SerialFlashTest, WriteAfterFailedDeviceReadDoesNotErase) {
    const std::string path = file("boot.img");
    writeFile(path, pattern(100, 5));
    SerialFlash serialFlash;
    board.activate("readfail:/dev/spi_m25p40");
    serialFlash.readUboot(file("uboot.img"));
    board.activate();
    testing::internal::CaptureStdout();
    serialFlash.writeBootstrap(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't write " + path + ": /dev/spi_m25p40 not usable\n");
    EXPECT_EQ(flash(), m_before);
}

// A read that ends short (the device delivered fewer bytes than the region holds) leaves end-of-file
// and fail set on the stream; the transfers after it must still work.
TEST_F(SerialFlashTest, ShortReadDoesNotSilenceLaterTransfers) {
    const std::vector<uint8_t> image = pattern(3000, 5);
    const std::string path = file("boot.img");
    writeFile(path, image);
    SerialFlash serialFlash;
    board.activate("shortread:/dev/spi_m25p40");
    serialFlash.readUboot(file("uboot.img"));
    board.activate();

    testing::internal::CaptureStdout();
    serialFlash.writeBootstrap(path);
    serialFlash.readEnvironment1(file("env1.img"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<uint8_t> expected = m_before;
    std::copy(image.begin(), image.end(), expected.begin());
    std::fill(expected.begin() + image.size(), expected.begin() + kSector, 0xFF);
    EXPECT_EQ(flash(), expected);
    EXPECT_EQ(readFile(file("env1.img")), std::vector<uint8_t>(m_before.begin() + 0x70000, m_before.end()));
}

// A file of a few bytes stays in the stream's buffer after the write: unless it is flushed before the
// guard ends, it reaches the chip only after the region is locked again, and the chip ignores it.
TEST_F(SerialFlashTest, SmallImageReachesTheFlashBeforeTheRegionIsRelocked) {
    const std::vector<uint8_t> image = pattern(100, 3);
    const std::string path = file("env0.img");
    writeFile(path, image);
    {
        SerialFlash serialFlash;
        serialFlash.writeEnvironment0(path);
        EXPECT_EQ(board.read(kSpi, 0x60000, 100), image);
    }
    std::vector<uint8_t> expected = m_before;
    std::copy(image.begin(), image.end(), expected.begin() + 0x60000);
    std::fill(expected.begin() + 0x60000 + 100, expected.begin() + 0x70000, 0xFF);
    EXPECT_EQ(flash(), expected);
    for (const std::string& line : board.log()) {
        EXPECT_EQ(line.find(" locked"), std::string::npos) << line;
    }
}

// A device read that fails or ends short is reported, naming the region and the device, and nothing
// is stored: an older backup of the same name stays as it was, and where there was none there is
// none (a backup that looks complete but is not would be worse than none). A read that the device
// answers in two parts is no failure.
TEST_F(SerialFlashTest, FailedDeviceReadIsReportedAndStoresNothing) {
    struct Case {
        const char* faults;
        uint32_t delivered;
    };
    const uint32_t length = 5 * kSector;
    const Case cases[] = {
        {"readfail:/dev/spi_m25p40", 0},
        // The stream asks again for the rest after each short read, until the simulated chip answers
        // the last byte with nothing.
        {"shortread:/dev/spi_m25p40", length - 1},
        {"shortread:/dev/spi_m25p40#1", length},
    };
    const std::vector<uint8_t> region(m_before.begin() + kSector, m_before.begin() + kSector + length);
    const std::vector<uint8_t> older = pattern(length, 99);
    for (const Case& c : cases) {
        for (const bool hadOlder : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.faults << (hadOlder ? ", over an older backup" : ""));
            const std::string path = file("uboot.img");
            std::remove(path.c_str());
            if (hadOlder) {
                writeFile(path, older);
            }
            board.activate();
            SerialFlash serialFlash;
            board.activate(c.faults);
            testing::internal::CaptureStdout();
            serialFlash.readUboot(path);
            const bool whole = c.delivered == length;
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      whole ? ""
                            : "Reading the U-Boot region of /dev/spi_m25p40 failed after " +
                                  std::to_string(c.delivered) + " of 327680 bytes\n");
            if (whole) {
                EXPECT_EQ(readFile(path), region);
            } else if (hadOlder) {
                EXPECT_EQ(readFile(path), older);
            } else {
                EXPECT_FALSE(std::ifstream(path).is_open());
            }
            EXPECT_EQ(hiddenFiles(board.dir()), std::vector<std::string>{}) << "no new file left behind";
        }
    }
}

// A device write that fails is reported; the region is left erased behind what reached it, and locked.
// A write that the device takes in two parts is no failure.
TEST_F(SerialFlashTest, FailedDeviceWriteIsReported) {
    struct Case {
        const char* faults;
        const char* out;  // after "Can't write PATH"
        bool written;
    };
    const Case cases[] = {
        {"writefail:/dev/spi_m25p40", ": writing the environment 1 region of /dev/spi_m25p40 failed\n",
         false},
        {"writeshort:/dev/spi_m25p40#1", nullptr, true},
    };
    const std::vector<uint8_t> image = pattern(kSector, 8);
    const std::string path = file("env1.img");
    writeFile(path, image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        board.write(kSpi, 0, m_before);
        board.activate();
        SerialFlash serialFlash;
        board.activate(c.faults);
        testing::internal::CaptureStdout();
        serialFlash.writeEnvironment1(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out ? "Can't write " + path + c.out : "");
        std::vector<uint8_t> expected = m_before;
        std::fill(expected.begin() + 0x70000, expected.end(), 0xFF);
        if (c.written) {
            std::copy(image.begin(), image.end(), expected.begin() + 0x70000);
        }
        EXPECT_EQ(flash(), expected);
        EXPECT_EQ(board.locked(), 0xFF);
    }
}

// Only a regular file of known length is written: a pipe sizes as 0 and would leave the region
// erased, a directory sizes as anything up to 2^63-1, and a file of /proc as -1, which no buffer can
// hold. All are refused before the chip is touched.
TEST_F(SerialFlashTest, SourcesThatCannotBeSizedAreRefusedBeforeAnythingIsErased) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(write(pipeEnds[1], "image", 5), 5);
    struct Case {
        std::string path, reason;
    };
    const Case cases[] = {
        {"/proc/self/fd/" + std::to_string(pipeEnds[0]), "not a regular file"},
        {board.dir(), "not a regular file"},
        {"/proc/self/status", "its length cannot be determined"},
    };
    SerialFlash serialFlash;
    board.clearLog();
    for (const Case& c : cases) {
        for (const Region& r : kRegions) {
            SCOPED_TRACE(c.path + ", " + r.name);
            testing::internal::CaptureStdout();
            (serialFlash.*r.write)(c.path);
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      "Can't write " + c.path + ": " + c.reason + "\n");
        }
    }
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_EQ(board.log(), std::vector<std::string>{});
    EXPECT_EQ(flash(), m_before);
}

TEST_F(SerialFlashTest, MissingInputFileIsReportedAndNothingIsTouched) {
    SerialFlash serialFlash;
    board.clearLog();
    const std::string missing = file("no-such.img");
    for (const Region& r : kRegions) {
        SCOPED_TRACE(r.name);
        // The file's size counts as 0: a negative size would make the transfer buffer impossibly large.
        testing::internal::CaptureStdout();
        (serialFlash.*r.write)(missing);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open file: " + missing + "\n");
    }
    EXPECT_EQ(board.log(), std::vector<std::string>{});
    EXPECT_EQ(flash(), m_before);
}

TEST_F(SerialFlashTest, UnwritableOutputFileIsReportedAfterTheDeviceRead) {
    SerialFlash serialFlash;
    board.clearLog();
    const std::string path = file("no-such-dir/env1.img");
    testing::internal::CaptureStdout();
    serialFlash.readEnvironment1(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open file " + path + "\n");
    EXPECT_EQ(board.log(),
              (std::vector<std::string>{kOpen, request("read", 0x70000, kSector, kSector), kClose}));
    EXPECT_FALSE(std::ifstream(path).is_open());
    EXPECT_EQ(flash(), m_before);
}

// A transfer holds the chip's flock for its whole length: one started by another process while this
// one holds the lock, as a save of the serial environment does, waits until the lock is released.
TEST_F(SerialFlashTest, TransferWaitsWhileAnotherProcessHoldsTheChipsLock) {
    const std::vector<uint8_t> image = pattern(5000, 42);
    writeFile(file("new-bootstrap.img"), image);
    std::atomic<bool> finished(false);
    RunResult result;
    std::thread transfer;
    {
        DeviceLock chipLock(kSpi);
        ASSERT_TRUE(chipLock.isHeld());
        transfer = std::thread([&] {
            result = board.runProgram(BOARD_UPDATE_EXAMPLE, {file("new-bootstrap.img"), board.dir()});
            finished = true;
        });
        EXPECT_TRUE(board.waitUntilAChildWaitsForALock(finished)) << "the transfer did not wait";
        EXPECT_EQ(flash(), m_before);
    }
    transfer.join();
    EXPECT_EQ(result.out, "bootstrap updated: 5000 bytes\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(board.read(kSpi, 0, image.size()), image);
}

// A set on the serial environment takes the chip's lock too, so it waits while a transfer holds it
// (here this process, holding the lock as a transfer does) and changes nothing meanwhile.
TEST_F(SerialFlashTest, SetOnTheSerialEnvironmentWaitsWhileTheChipsLockIsHeld) {
    std::atomic<bool> finished(false);
    RunResult result;
    std::thread set;
    {
        DeviceLock chipLock(kSpi);
        ASSERT_TRUE(chipLock.isHeld());
        set = std::thread([&] {
            result = board.run({"/dev/env", "k", "v"});
            finished = true;
        });
        EXPECT_TRUE(board.waitUntilAChildWaitsForALock(finished)) << "the set did not wait";
        EXPECT_EQ(flash(), m_before);
    }
    set.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(board.run({"/dev/env", "k"}).out, "v");
}

TEST_F(SerialFlashTest, ConstructionSetsTheSectorSize) {
    setSectorSize(4096);
    SerialFlash serialFlash;
    EXPECT_EQ(getSelectionSize(0x01), kSector);
}

// The example board-update program: backs up the boot loader and the bootstrap, then writes a new
// bootstrap, which the library reads back.
TEST_F(SerialFlashTest, BoardUpdateExample) {
    const std::vector<uint8_t> image = pattern(5000, 42);
    writeFile(file("new-bootstrap.img"), image);
    const RunResult result = board.runProgram(BOARD_UPDATE_EXAMPLE, {file("new-bootstrap.img"), board.dir()});
    EXPECT_EQ(result.out, "bootstrap updated: 5000 bytes\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(file("uboot.img")),
              std::vector<uint8_t>(m_before.begin() + kSector, m_before.begin() + 6 * kSector));
    EXPECT_EQ(readFile(file("bootstrap.img")),
              std::vector<uint8_t>(m_before.begin(), m_before.begin() + kSector));
    std::vector<uint8_t> expected = m_before;
    std::copy(image.begin(), image.end(), expected.begin());
    std::fill(expected.begin() + image.size(), expected.begin() + kSector, 0xFF);
    EXPECT_EQ(flash(), expected);

    // A device write that fails leaves the region erased: the program says what to put back.
    const RunResult failed = board.runProgram(BOARD_UPDATE_EXAMPLE, {file("new-bootstrap.img"), board.dir()},
                                              "writefail:/dev/spi_m25p40");
    EXPECT_EQ(failed.out, "Can't write " + file("new-bootstrap.img") +
                              ": writing the bootstrap region of /dev/spi_m25p40 failed\n");
    EXPECT_EQ(failed.err, "bootstrap update failed: " + file("new-bootstrap.img") +
                              " is not in the bootstrap region; put " + board.dir() +
                              "/bootstrap.img back before the board restarts\n");
    EXPECT_EQ(failed.status, 1);
}

// Without both backups stored, or with an image that does not fit, the example stops before the
// bootstrap region is erased.
TEST_F(SerialFlashTest, BoardUpdateExampleStopsBeforeTheBootstrapWhenABackupFails) {
    writeFile(file("new-bootstrap.img"), pattern(5000, 42));
    writeFile(file("huge-bootstrap.img"), pattern(kSector + 1, 42));
    ASSERT_EQ(mkdir(file("backups").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("backups/bootstrap.img").c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string image, dir, faults, out, err;
    };
    const std::string stopped = "bootstrap update stopped: ";
    const Case cases[] = {
        {"backup folder missing", file("new-bootstrap.img"), file("gone"), "",
         "Couldn't open file " + file("gone") + "/uboot.img\n",
         stopped + "no backup of U-Boot in " + file("gone")},
        {"U-Boot unreadable", file("new-bootstrap.img"), file("backups"), "readfail:/dev/spi_m25p40#1",
         "Reading the U-Boot region of /dev/spi_m25p40 failed after 0 of 327680 bytes\n",
         stopped + "no backup of U-Boot in " + file("backups")},
        // A folder in the way of the bootstrap's backup.
        {"bootstrap backup fails", file("new-bootstrap.img"), file("backups"), "",
         "Couldn't open file " + file("backups") + "/bootstrap.img\n",
         stopped + "no backup of the bootstrap in " + file("backups")},
        {"image too long", file("huge-bootstrap.img"), board.dir(), "", "",
         stopped + file("huge-bootstrap.img") + " is longer than the bootstrap region"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.clearLog();
        const RunResult r = board.runProgram(BOARD_UPDATE_EXAMPLE, {c.image, c.dir}, c.faults);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(changingRequests(board.log()), std::vector<std::string>{});
        EXPECT_EQ(flash(), m_before);
    }
}

// --- A write reads its whole image before it erases -----------------------------------------------

// The input file is read to its end before anything is erased; a read that fails or a file that
// changes while it is read is refused with nothing touched, and what is written is exactly what was
// read, whatever happens to the file afterwards.
TEST_F(SerialFlashTest, WriteReadsTheWholeImageBeforeItErasesAndRefusesOneThatFailsOrChanges) {
    struct Case {
        const char* what;
        Transfer write;
        uint32_t start, length;  // the region
        size_t fileLength;
        std::string faults;  // PATH stands for the image's path
        std::string reason;  // after "Can't write PATH: "; empty when the image is written
    };
    const Case cases[] = {
        {"read error at byte 8192", &SerialFlash::writeBootstrap, 0, kSector, 40000, "filereadfail:PATH@8192",
         "reading it failed after 8192 bytes"},
        {"shrinks as it is read", &SerialFlash::writeBootstrap, 0, kSector, kSector,
         "resizeatread:PATH=100#1", "it changed while it was read"},
        {"grows as it is read", &SerialFlash::writeUboot, kSector, 5 * kSector, 1000,
         "resizeatread:PATH=200000#1", "it changed while it was read"},
        // Read whole, then cut: the count is right, fstat tells.
        {"shrinks after it was read", &SerialFlash::writeBootstrap, 0, kSector, kSector,
         "resizeatread:PATH=100#2", "it changed while it was read"},
        // The file is cut or grown during the erase: the image read before it is written as it was.
        {"shrinks during the erase", &SerialFlash::writeBootstrap, 0, kSector, kSector,
         "resizeaterase:PATH=100#1", ""},
        {"grows during the erase", &SerialFlash::writeUboot, kSector, 5 * kSector, 1000,
         "resizeaterase:PATH=200000#1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("image.img");
        const std::vector<uint8_t> image = pattern(c.fileLength, 77);
        writeFile(path, image);
        board.write(kSpi, 0, m_before);
        std::string faults = c.faults;
        faults.replace(faults.find("PATH"), 4, path);
        SerialFlash serialFlash;
        board.activate(faults);
        board.clearLog();
        testing::internal::CaptureStdout();
        (serialFlash.*c.write)(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.reason.empty() ? "" : "Can't write " + path + ": " + c.reason + "\n");
        board.activate();
        std::vector<uint8_t> expected = m_before;
        if (c.reason.empty()) {
            std::fill(expected.begin() + c.start, expected.begin() + c.start + c.length, 0xFF);
            std::copy(image.begin(), image.end(), expected.begin() + c.start);
        } else {
            EXPECT_EQ(changingRequests(board.log()), std::vector<std::string>{});
        }
        EXPECT_EQ(flash(), expected);
        EXPECT_EQ(board.locked(), 0xFF);
    }
}

// An empty file, which a failed download leaves behind, never erases a boot image; an environment
// region is one copy of two and still takes it (WritesEraseTheRegionAndProgramTheFileWhileUnlocked).
TEST_F(SerialFlashTest, EmptyImageNeverErasesTheBootstrapOrUBoot) {
    const std::string path = file("download.img");
    writeFile(path, {});
    SerialFlash serialFlash;
    board.clearLog();
    for (const Transfer write : {&SerialFlash::writeBootstrap, &SerialFlash::writeUboot}) {
        testing::internal::CaptureStdout();
        (serialFlash.*write)(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't write " + path + ": it is empty\n");
    }
    EXPECT_EQ(board.log(), std::vector<std::string>{});
    EXPECT_EQ(flash(), m_before);
}

// --- A write is read back -------------------------------------------------------------------------

// On a chip that cannot be unlocked (the write-protect pin asserted) the erase and the write are
// ignored and the region keeps its old image; the read-back, through a descriptor of its own, names
// the first byte of the region that differs from the image. A read-back that fails counts as
// differing where it stops.
TEST_F(SerialFlashTest, WriteIsReadBackAndAMismatchNamesTheFirstDifferingByte) {
    struct Case {
        const char* what;
        Transfer write;
        const char* region;
        uint32_t start, length;
        uint32_t differsAt;  // the image is the old region with this byte changed
        const char* faults;
        std::string out;  // after "Verifying the REGION region of /dev/spi_m25p40 "; empty: written
    };
    const Case cases[] = {
        {"locked bootstrap", &SerialFlash::writeBootstrap, "bootstrap", 0, kSector, 4096,
         "unlockfail:/dev/spi_m25p40", "failed at byte 4096"},
        {"locked U-Boot, third sector", &SerialFlash::writeUboot, "U-Boot", kSector, 5 * kSector,
         2 * kSector + 5, "unlockfail:/dev/spi_m25p40", "failed at byte 131077"},
        {"read-back fails", &SerialFlash::writeEnvironment0, "environment 0", 0x60000, kSector, 0,
         "readfail:/dev/spi_m25p40", "failed at byte 0"},
        {"read-back in two parts", &SerialFlash::writeEnvironment1, "environment 1", 0x70000, kSector, 0,
         "shortread:/dev/spi_m25p40#1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.write(kSpi, 0, m_before);
        std::vector<uint8_t> image(m_before.begin() + c.start, m_before.begin() + c.start + c.length);
        image[c.differsAt] = static_cast<uint8_t>(~image[c.differsAt]);
        const std::string path = file("image.img");
        writeFile(path, image);
        SerialFlash serialFlash;
        board.activate(c.faults);
        testing::internal::CaptureStdout();
        (serialFlash.*c.write)(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.out.empty() ? ""
                                : std::string("Verifying the ") + c.region + " region of /dev/spi_m25p40 " +
                                      c.out + "\n");
        board.activate();
        EXPECT_EQ(board.locked(), 0xFF);
    }
}

// --- A read that cannot be stored says so and keeps the older backup -------------------------------

// A full device or a full disk (a file size limit in a child process, with SIGXFSZ ignored so that the
// write fails with EFBIG as it fails with ENOSPC on a full file system): one line, and an older
// backup of the same name stays whole.
TEST_F(SerialFlashTest, ReadThatCannotBeStoredSaysSoAndKeepsTheOlderBackup) {
    const std::string path = file("uboot.img");
    const std::vector<uint8_t> older = pattern(5 * kSector, 99);
    struct Case {
        const char* what;
        std::string target;
        rlim_t limit;  // bytes a file may hold; RLIM_INFINITY: no limit
        bool hadOlder;
        uint32_t stored;
    };
    const Case cases[] = {
        {"/dev/full", "/dev/full", RLIM_INFINITY, false, 0},
        {"disk full, new file", path, 200 * 1024, false, 200 * 1024},
        {"disk full, older backup", path, 200 * 1024, true, 200 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        if (c.hadOlder) {
            writeFile(path, older);
        }
        std::string out;
        const int status = inChild(
            [&] {
                signal(SIGXFSZ, SIG_IGN);
                const struct rlimit limit = {c.limit, c.limit};
                if (c.limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                    return 3;
                }
                SerialFlash serialFlash;
                serialFlash.readUboot(c.target);
                return 0;
            },
            &out);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "Storing the U-Boot region in " + c.target + " failed after " +
                           std::to_string(c.stored) + " of 327680 bytes\n");
        if (c.hadOlder) {
            EXPECT_EQ(readFile(path), older);
        } else {
            EXPECT_FALSE(std::ifstream(path).is_open());
        }
        EXPECT_EQ(hiddenFiles(board.dir()), std::vector<std::string>{});
    }
}

// A regular target is replaced, never rewritten in place: another name of the old file (a hard link)
// keeps the old bytes, the new file has the old one's permissions, and a symbolic link stays a link
// to the replaced file. A FIFO or a device is written directly.
TEST_F(SerialFlashTest, ReadReplacesARegularFileWholeAndWritesOtherTargetsDirectly) {
    const std::vector<uint8_t> region(m_before.begin(), m_before.begin() + kSector);
    const std::vector<uint8_t> older = pattern(100, 99);
    const std::string path = file("bootstrap.img"), link = file("old-bootstrap.img");
    writeFile(path, older);
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(mkdir(file("real").c_str(), 0755), 0);
    writeFile(file("real/env0.img"), older);
    ASSERT_EQ(symlink("real/env0.img", file("env0.img").c_str()), 0);
    const std::string fifo = file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    SerialFlash serialFlash;
    std::vector<uint8_t> piped;
    std::thread reader([&] { piped = readFile(fifo); });
    testing::internal::CaptureStdout();
    serialFlash.readBootstrap(path);
    serialFlash.readEnvironment0(file("env0.img"));
    serialFlash.readEnvironment1(fifo);
    serialFlash.readEnvironment1("/dev/null");
    reader.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(readFile(path), region);
    EXPECT_EQ(readFile(link), older) << "the old file was not written over";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(file("env0.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(file("real/env0.img")),
              std::vector<uint8_t>(m_before.begin() + 0x60000, m_before.begin() + 0x70000));
    EXPECT_EQ(piped, std::vector<uint8_t>(m_before.begin() + 0x70000, m_before.end()));
    EXPECT_EQ(hiddenFiles(board.dir()), std::vector<std::string>{});
    EXPECT_EQ(hiddenFiles(file("real")), std::vector<std::string>{});
}

// --- A transfer is not stopped between its unlock and its relock -----------------------------------

// SIGTERM during the erase of the bootstrap, on a chip locked as a whole: it takes effect once the new
// bootstrap is written, relocked and read back, so the process ends by the signal with the region
// written and every sector locked. The same for the bulk erase.
TEST_F(SerialFlashTest, SignalDuringAnEraseTakesEffectOnceTheRegionIsWrittenAndRelocked) {
    std::ofstream(board.dir() + "/spi.lockmode") << "block-protect\n";
    const std::vector<uint8_t> image = pattern(5000, 42);
    writeFile(file("new-bootstrap.img"), image);
    const RunResult updated =
        board.runProgram(BOARD_UPDATE_EXAMPLE, {file("new-bootstrap.img"), board.dir()}, "termerase:1");
    EXPECT_EQ(updated.status, 128 + SIGTERM);
    EXPECT_EQ(updated.out, "");
    std::vector<uint8_t> expected = m_before;
    std::fill(expected.begin(), expected.begin() + kSector, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_EQ(flash(), expected);
    EXPECT_EQ(board.locked(), 0xFF);

    std::string out;
    const int erased = inChild(
        [&] {
            SerialFlash serialFlash;
            board.activate("termerase:1");
            serialFlash.bulkErase();
            return 0;
        },
        &out);
    EXPECT_EQ(erased, 128 + SIGTERM);
    EXPECT_EQ(flash(), std::vector<uint8_t>(kFlashSize, 0xFF));
    EXPECT_EQ(board.locked(), 0xFF);
}

// --- What a transfer did --------------------------------------------------------------------------

// The try operations are the same transfers: each result comes with the line the transfer printed.
TEST_F(SerialFlashTest, TryOperationsReturnTheReasonTheyPrinted) {
    using Result = SerialFlash::Result;
    typedef Result (SerialFlash::*TryTransfer)(const std::string&);
    const std::string image = file("image.img"), empty = file("empty.img"), missing = file("no-such.img");
    writeFile(empty, {});
    const std::string spi = kSpi;
    struct Case {
        Result result;
        const char* constructed;  // faults while the object is built
        std::string faults;       // then, for the transfer
        TryTransfer transfer;
        std::string path, out;
    };
    const Case cases[] = {
        {Result::Done, "", "", &SerialFlash::tryWriteBootstrap, image, ""},
        {Result::Done, "", "", &SerialFlash::tryReadUboot, file("uboot.img"), ""},
        {Result::InputNotOpened, "", "", &SerialFlash::tryWriteUboot, missing,
         "Couldn't open file: " + missing},
        {Result::InputNotRegular, "", "", &SerialFlash::tryWriteBootstrap, board.dir(),
         "Can't write " + board.dir() + ": not a regular file"},
        {Result::InputLengthUnknown, "", "", &SerialFlash::tryWriteEnvironment0, "/proc/self/status",
         "Can't write /proc/self/status: its length cannot be determined"},
        {Result::InputReadFailed, "", "filereadfail:" + image + "@0", &SerialFlash::tryWriteBootstrap, image,
         "Can't write " + image + ": reading it failed after 0 bytes"},
        {Result::InputChanged, "", "resizeatread:" + image + "=1#1", &SerialFlash::tryWriteEnvironment1,
         image, "Can't write " + image + ": it changed while it was read"},
        {Result::InputEmpty, "", "", &SerialFlash::tryWriteUboot, empty,
         "Can't write " + empty + ": it is empty"},
        {Result::DeviceNotUsable, "open:/dev/spi_m25p40#1", "", &SerialFlash::tryWriteEnvironment1, image,
         "Sector size has not been set! Make sure to initialize the sector protection mechanism!Can't "
         "write " +
             image + ": " + spi + " not usable"},
        {Result::DeviceNotOpened, "", "open:/dev/spi_m25p40#2", &SerialFlash::tryWriteBootstrap, image,
         "Can't write " + image + ": can't open " + spi + " for erasing"},
        {Result::EraseFailed, "", "erasefail:/dev/spi_m25p40", &SerialFlash::tryWriteBootstrap, image,
         "Can't write " + image + ": erasing " + spi + " failed"},
        {Result::DeviceWriteFailed, "", "writefail:/dev/spi_m25p40", &SerialFlash::tryWriteEnvironment0,
         image, "Can't write " + image + ": writing the environment 0 region of " + spi + " failed"},
        {Result::VerifyFailed, "", "unlockfail:/dev/spi_m25p40", &SerialFlash::tryWriteBootstrap, image,
         "Verifying the bootstrap region of " + spi + " failed at byte 0"},
        {Result::DeviceReadFailed, "", "readfail:/dev/spi_m25p40", &SerialFlash::tryReadEnvironment0,
         file("env0.img"), "Reading the environment 0 region of " + spi + " failed after 0 of 65536 bytes"},
        {Result::OutputNotOpened, "", "", &SerialFlash::tryReadBootstrap, file("gone/boot.img"),
         "Couldn't open file " + file("gone/boot.img")},
        {Result::OutputWriteFailed, "", "", &SerialFlash::tryReadEnvironment1, "/dev/full",
         "Storing the environment 1 region in /dev/full failed after 0 of 65536 bytes"},
    };
    std::vector<bool> seen(static_cast<size_t>(Result::NumResults), false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        writeFile(image, pattern(40000, 7));  // as a resize of an earlier case left it
        board.write(kSpi, 0, m_before);
        board.activate(c.constructed);
        testing::internal::CaptureStdout();
        SerialFlash serialFlash;
        board.activate(c.faults);
        const Result result = (serialFlash.*c.transfer)(c.path);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.constructed[0] != '\0') {
            out.erase(0, out.find('\n') + 1);  // the constructor's own line
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.out.empty() ? "" : c.out + "\n");
        seen[static_cast<size_t>(c.result)] = true;
        board.activate();
        setSectorSize(0);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "every result has its case";
}

}  // namespace
