// Power cuts during a save. A set is run once without faults to learn its erase and write
// requests; then, on a fresh board each time, power is cut at every erase request and at program
// points spread over every write: every byte of a short write (the new image on "/dev/env"), every
// page of a NAND write, 64 points over any other long write, and between the writes. After each cut
// a fresh print all must find a complete environment, the old variables or the new ones in full,
// with exit status 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Image.h"
#include "SaveChecks.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace savechecks;

namespace {

constexpr uint32_t kNandPage = 2048;
constexpr uint32_t kShortWrite = 4096;     // writes up to this length are cut at every byte
constexpr uint32_t kLongWritePoints = 64;  // points spread over any other write on NOR

// Long values that fill most of an image, so that a cut inside a long write leaves a copy that is
// not whole rather than one whose unwritten tail happens to be erased fill.
const std::string kSerialPad(kSerialSize - 600, 'p');
const std::string kNandPad(kNandSize - 600, 'p');

struct Scenario {
    const char* name;
    const char* dev;
    bool nand;
    bool otherValid;  // the copy that is not current: an older save, or one with a flipped bit
    std::vector<std::string> oldVars, olderVars, args, newVars;
};

// Serial: the set replaces the long value by a short one, so the new image is short (cut at every
// byte) and the old copy that is rewritten as obsolete is long. NAND: the new image keeps the long
// value, so that every page of its write holds data.
const Scenario kScenarios[] = {
    {"SerialBothValid",
     "/dev/env",
     false,
     true,
     {"a=old", "pad=" + kSerialPad},
     {"a=older"},
     {"pad", "short"},
     {"a=old", "pad=short"}},
    {"SerialOnlyCurrentValid",
     "/dev/env",
     false,
     false,
     {"a=old", "pad=" + kSerialPad},
     {"a=older"},
     {"pad", "short"},
     {"a=old", "pad=short"}},
    {"NandBothValid",
     "/dev/mtd1",
     true,
     true,
     {"a=old", "pad=" + kNandPad},
     {"a=older", "pad=" + kNandPad},
     {"a", "new"},
     {"a=new", "pad=" + kNandPad}},
    {"NandOnlyCurrentValid",
     "/dev/mtd1",
     true,
     false,
     {"a=old", "pad=" + kNandPad},
     {"a=older", "pad=" + kNandPad},
     {"a", "new"},
     {"a=new", "pad=" + kNandPad}},
};

void PrintTo(const Scenario& _s, std::ostream* _os) { *_os << _s.name; }

// The board before the save. Serial: copy 0 current (active), so that the new copy goes to copy 1
// and the old copy stays the first valid one until it is marked obsolete. NAND: copy 1 current
// (number 7), so that the new copy goes to copy 0 with 8.
void prepare(const SimBoard& _board, const Scenario& _s) {
    const uint32_t size = _s.nand ? kNandSize : kSerialSize;
    const uint32_t* copies = _s.nand ? kNandCopy : kSerialCopy;
    const int current = _s.nand ? 1 : 0;
    std::vector<uint8_t> other = makeImage(size, _s.nand ? 6 : 0, _s.olderVars);
    if (!_s.otherValid) other[7] ^= 0x01;
    _board.write(_s.dev, copies[current], makeImage(size, _s.nand ? 7 : 1, _s.oldVars));
    _board.write(_s.dev, copies[1 - current], other);
}

// A fresh board holding what _template holds: its image files copied as they are.
void copyBoard(const SimBoard& _template, const SimBoard& _board) {
    for (const auto& entry : std::filesystem::directory_iterator(_template.dir())) {
        if (entry.path().extension() == ".img") {
            std::filesystem::copy_file(entry.path(), _board.dir() + "/" + entry.path().filename().string());
        }
    }
}

// The variable lines of a print all, or a marker and the transcript when it found no valid image.
std::string listedVariables(const RunResult& _r) {
    const std::string err = stripBanner(_r.err);
    const std::string ok = "CRC check: ok\n\n";
    const size_t at = err.find(ok);
    if (at == std::string::npos) return "[no valid environment]\n" + err;
    return err.substr(at + ok.size());
}

std::string lines(const std::vector<std::string>& _vars) {
    std::string text;
    for (const std::string& v : _vars) text += v + "\n";
    return text;
}

class PowerCut : public testing::TestWithParam<Scenario> {
protected:
    // Hundreds of runs: in the sanitizer build the leak check at every exit would cost more than
    // the run itself. The other save tests run the same code paths with it.
    static void SetUpTestSuite() {
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string value = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", value.c_str(), 1);
    }
};

TEST_P(PowerCut, EveryCutLeavesTheOldOrTheNewEnvironment) {
    const Scenario& s = GetParam();
    std::vector<std::string> command = {s.dev};
    command.insert(command.end(), s.args.begin(), s.args.end());
    const std::string oldListing = lines(s.oldVars), newListing = lines(s.newVars);

    // The save without faults: its result, its erase requests and its write lengths.
    unsigned erases = 0;
    std::vector<uint32_t> writes;
    {
        SimBoard dry;
        prepare(dry, s);
        dry.clearLog();
        const RunResult r = dry.run(command);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(listedVariables(dry.run({s.dev})), newListing);
        for (const std::string& line : dry.log()) {
            unsigned start = 0, length = 0;
            char dev[64] = {0};
            if (std::sscanf(line.c_str(), "erase %63s 0x%x+0x%x = 0", dev, &start, &length) == 3) ++erases;
            if (std::sscanf(line.c_str(), "write %63s 0x%x+0x%x", dev, &start, &length) == 3)
                writes.push_back(length);
        }
    }
    // The new copy's erase and write; on the serial device then the old copy's.
    ASSERT_EQ(erases, s.nand ? 1u : 2u);
    ASSERT_EQ(writes.size(), s.nand ? 1u : 2u);

    std::vector<std::string> cuts;
    for (unsigned k = 1; k <= erases; ++k) cuts.push_back("cuterase:" + std::to_string(k));
    std::set<uint32_t> points;  // bytes programmed in all when the power goes
    uint32_t before = 0;        // bytes programmed by the earlier writes
    for (const uint32_t length : writes) {
        points.insert(before);  // everything before this write done, nothing of it
        if (length <= kShortWrite) {
            for (uint32_t n = 1; n < length; ++n) points.insert(before + n);
        } else if (s.nand) {
            for (uint32_t page = 0; page < length / kNandPage; ++page) {
                points.insert(before + page * kNandPage + kNandPage / 2);
            }
        } else {
            const uint32_t step = length / kLongWritePoints;
            for (uint32_t i = 0; i < kLongWritePoints; ++i) points.insert(before + i * step + step / 2);
        }
        before += length;
    }
    points.insert(before);  // the last byte programmed, nothing after it
    for (const uint32_t n : points) cuts.push_back("cutbytes:" + std::to_string(n));

    SimBoard start;
    prepare(start, s);
    unsigned sawOld = 0, sawNew = 0;
    for (const std::string& cut : cuts) {
        SCOPED_TRACE(cut);
        SimBoard board;
        copyBoard(start, board);
        const RunResult r = board.run(command, cut);
        ASSERT_EQ(r.status, 137) << "the power was not cut: " << r.err;  // SIGKILL
        const std::vector<std::string> log = board.log();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("= cut"), std::string::npos) << log.back();

        const RunResult after = board.run({s.dev});
        const std::string listed = listedVariables(after);
        EXPECT_EQ(after.status, 0);
        if (listed == oldListing) {
            ++sawOld;
        } else if (listed == newListing) {
            ++sawNew;
        } else {
            ADD_FAILURE() << "neither the old nor the new environment:\n" << listed.substr(0, 400);
        }
    }
    // The cuts fall on both sides of the moment the new copy takes over.
    EXPECT_GT(sawOld, 0u);
    EXPECT_GT(sawNew, 0u);

    RecordProperty("cut_points", static_cast<int>(cuts.size()));
    std::printf("%s: %zu cut points tried (%u erase requests, %zu program points): %u old, %u new\n", s.name,
                cuts.size(), erases, points.size(), sawOld, sawNew);
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerCut, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& _p) {
                             return std::string(_p.param.name);
                         });

}  // namespace
