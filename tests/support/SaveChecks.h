// Checks for tests of the changing commands: the texts the tool prints around a save, the expected
// state of every flash image after it (compared byte by byte, reported by first difference), and
// the flash requests that ops.log recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BoardLayout.h"
#include "SimBoard.h"
#include "Transcript.h"

namespace savechecks {

// Where the two copies of the known devices lie, relative to their nodes, and their size.
constexpr uint32_t kSerialSize = board::kSerial.regionSize;
constexpr uint32_t kSerialCopy[2] = {board::kSerial.copy[0], board::kSerial.copy[1]};
constexpr uint32_t kNandSize = board::kMtd1.regionSize;
constexpr uint32_t kNandCopy[2] = {board::kMtd1.copy[0], board::kMtd1.copy[1]};

// The transcript texts and checks, also under the names these tests have always used here.
using namespace transcript;

// The backing file of a node and the node's first byte in it (see tests/flashsim/README.md); any
// other node is taken for an extra device of SimBoard::addExtra.
inline std::pair<std::string, uint32_t> backingOf(const std::string& _node) {
    if (const board::Node* node = board::findNode(_node))
        return {std::string(node->chip) + ".img", node->base};
    return {board::extraChip(_node) + ".img", 0};
}

using Images = std::map<std::string, std::vector<uint8_t>>;

// Puts _bytes at _offset of _node into a snapshot of SimBoard::images(): what the board must hold
// after a run that wrote exactly these bytes.
inline void patch(Images& _images, const std::string& _node, uint32_t _offset,
                  const std::vector<uint8_t>& _bytes) {
    const auto backing = backingOf(_node);
    std::vector<uint8_t>& file = _images.at(backing.first);
    ASSERT_LE(backing.second + _offset + _bytes.size(), file.size()) << _node;
    std::copy(_bytes.begin(), _bytes.end(), file.begin() + backing.second + _offset);
}

// Compares two snapshots file by file; a difference is reported by its first offset and its
// extent rather than by dumping megabytes.
inline testing::AssertionResult sameImages(const Images& _actual, const Images& _expected) {
    std::ostringstream diff;
    for (const auto& entry : _expected) {
        const auto it = _actual.find(entry.first);
        if (it == _actual.end()) {
            diff << entry.first << ": missing\n";
            continue;
        }
        const std::vector<uint8_t>& a = it->second;
        const std::vector<uint8_t>& e = entry.second;
        if (a == e) continue;
        if (a.size() != e.size()) {
            diff << entry.first << ": " << a.size() << " bytes, expected " << e.size() << "\n";
            continue;
        }
        size_t first = a.size(), last = 0, count = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == e[i]) continue;
            if (first == a.size()) first = i;
            last = i;
            ++count;
        }
        diff << entry.first << ": " << count << " bytes differ in 0x" << std::hex << first << "..0x" << last
             << ", first 0x" << unsigned(a[first]) << " expected 0x" << unsigned(e[first]) << std::dec
             << "\n";
    }
    for (const auto& entry : _actual) {
        if (_expected.count(entry.first) == 0) diff << entry.first << ": not expected\n";
    }
    if (diff.str().empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << diff.str();
}

// The lines of ops.log that change flash or its protection: erase and write requests, lock and
// unlock requests, and the guard's open and close of the SPI flash device. A guard's open is
// followed by its requests on the chip, its close follows them; the open and close of the chip
// that only hold its advisory lock (around a whole command) are left out.
inline std::vector<std::string> flashRequests(const SimBoard& _board) {
    const std::vector<std::string> log = _board.log();
    const std::string chip = " /dev/spi_m25p40";
    auto onChip = [&](size_t _i) {
        return _i < log.size() && log[_i].find(chip + " ") != std::string::npos &&
               log[_i].rfind("open", 0) != 0 && log[_i].rfind("close", 0) != 0;
    };
    std::vector<std::string> lines;
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string& line = log[i];
        const bool change = line.rfind("erase ", 0) == 0 || line.rfind("write ", 0) == 0 ||
                            line.rfind("lock ", 0) == 0 || line.rfind("unlock ", 0) == 0;
        const bool guard =
            (line == "open" + chip && onChip(i + 1)) || (line == "close" + chip && i > 0 && onChip(i - 1));
        if (change || guard) lines.push_back(line);
    }
    return lines;
}

// The write requests on _node, as "0xSTART+0xLEN = N".
inline std::vector<std::string> writesTo(const SimBoard& _board, const std::string& _node) {
    std::vector<std::string> writes;
    const std::string prefix = "write " + _node + " ";
    for (const std::string& line : _board.log()) {
        if (line.rfind(prefix, 0) == 0) writes.push_back(line.substr(prefix.size()));
    }
    return writes;
}

// "0xSTART+0xLEN = LEN": a write request that was carried out whole.
inline std::string wholeWrite(uint32_t _start, uint32_t _length) {
    std::ostringstream s;
    s << std::hex << "0x" << _start << "+0x" << _length << std::dec << " = " << _length;
    return s.str();
}

// Bytes of a copy written as the used front only: header, records with their NULs, terminator.
inline uint32_t usedBytes(const std::vector<std::string>& _records) {
    uint32_t bytes = 5 + 1;
    for (const std::string& record : _records) bytes += static_cast<uint32_t>(record.size()) + 1;
    return bytes;
}

}  // namespace savechecks
