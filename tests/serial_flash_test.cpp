// SerialFlash on the simulated SPI flash: what each read leaves in its file, what each write and the
// bulk erase leave in the flash, the requests behind them, and the failure paths. Runs in-process
// with the flash simulator preloaded. The simulated chip, like the real one, ignores erases and
// programs of locked sectors, so a write that reaches the device after its guard has relocked the
// region shows up as an erased region.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLock.h"
#include "FlockWaiters.h"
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

// The requests of one write of _written bytes into a region, all under the chip's flock (its open
// first, its close last): the erase under a guard of its own, then the program under the write's
// guard, which relocks only after the bytes are on the device.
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
    lines.push_back(kClose);
    return lines;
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

// A device read that fails or ends short is reported, naming the region and the device, and the file
// holds only the bytes the device delivered: a backup that looks complete but is not would be worse
// than none. A read that the device answers in two parts is no failure.
TEST_F(SerialFlashTest, FailedDeviceReadIsReportedAndTheFileHoldsOnlyTheBytesRead) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        board.activate();
        SerialFlash serialFlash;
        board.activate(c.faults);
        const std::string path = file("uboot.img");
        testing::internal::CaptureStdout();
        serialFlash.readUboot(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.delivered == length ? ""
                                        : "Reading the U-Boot region of /dev/spi_m25p40 failed after " +
                                              std::to_string(c.delivered) + " of 327680 bytes\n");
        EXPECT_EQ(readFile(path),
                  std::vector<uint8_t>(m_before.begin() + kSector, m_before.begin() + kSector + c.delivered));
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
        EXPECT_TRUE(flockwaiters::waitUntilAChildWaitsForALock(finished)) << "the transfer did not wait";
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
        EXPECT_TRUE(flockwaiters::waitUntilAChildWaitsForALock(finished)) << "the set did not wait";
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

// The example board-update program: backs up the boot loader and the bootstrap, writes a new bootstrap
// and checks it by reading it back.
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

    // A device write that fails leaves the region erased; the read-back catches it.
    const RunResult failed = board.runProgram(BOARD_UPDATE_EXAMPLE, {file("new-bootstrap.img"), board.dir()},
                                              "writefail:/dev/spi_m25p40");
    // The device stream stays failed, so the check's read fails too and says so.
    EXPECT_EQ(failed.out,
              "Can't write " + file("new-bootstrap.img") +
                  ": writing the bootstrap region of /dev/spi_m25p40 failed\n"
                  "Reading the bootstrap region of /dev/spi_m25p40 failed after 0 of 65536 bytes\n");
    EXPECT_EQ(failed.err, "bootstrap update failed: " + file("bootstrap-check.img") + " does not hold " +
                              file("new-bootstrap.img") + "\n");
    EXPECT_EQ(failed.status, 1);
}

}  // namespace
