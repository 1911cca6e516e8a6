// Which copy a known device reads: the counter scheme on the NAND devices and
// the flag scheme on the serial device, driven through real images on the
// simulated board and checked by the tool's own report lines and listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardLayout.h"
#include "Image.h"
#include "SimBoard.h"
#include "Transcript.h"

using namespace transcript;

namespace {

const int kInvalid = -1;  // the copy holds an image whose CRC does not match

using Layout = board::Node;
const Layout& kNand = board::kMtd7;
const Layout& kSerial = board::kSerial;

// Copy i holds the variable copy=i. An invalid copy is a valid image with one
// bit of its filler flipped, its header byte 9.
void writeCopy(SimBoard& _board, const Layout& _l, int _copy, int _redNum) {
    const std::string var = "copy=" + std::to_string(_copy);
    auto image = makeImage(_l.regionSize, static_cast<uint8_t>(_redNum == kInvalid ? 9 : _redNum), {var});
    if (_redNum == kInvalid) {
        image[_l.regionSize - 1] ^= 0x10;
    }
    _board.write(_l.path, _l.copy[_copy], image);
}

struct SelectionCase {
    int num0, num1;
    int chosen;
};

std::string expected(const Layout& _l, const SelectionCase& _c, bool _flagScheme) {
    const int shown[2] = {_c.num0 == kInvalid ? (_flagScheme ? 0 : -1) : _c.num0,
                          _c.num1 == kInvalid ? (_flagScheme ? 0 : -1) : _c.num1};
    const int nums[2] = {_c.num0, _c.num1};
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) lines.push_back(envLine(i, nums[i] != kInvalid, shown[i]));
    const bool noneValid = _c.num0 == kInvalid && _c.num1 == kInvalid;
    if (noneValid && _flagScheme) lines.push_back("No valid environment found (invalid CRC).");
    const std::string report = deviceReport(_l.path, lines);
    const int chosenNum = nums[_c.chosen];
    if (chosenNum == kInvalid) return report + summary(9, false, {});
    return report + summary(chosenNum, true, {"copy=" + std::to_string(_c.chosen)});
}

void runCases(const Layout& _l, const SelectionCase* _begin, const SelectionCase* _end, bool _flagScheme) {
    for (const SelectionCase* c = _begin; c != _end; ++c) {
        SCOPED_TRACE(testing::Message() << _l.path << " (" << c->num0 << ", " << c->num1 << ")");
        SimBoard board;
        writeCopy(board, _l, 0, c->num0);
        writeCopy(board, _l, 1, c->num1);
        const bool valid = (c->chosen == 0 ? c->num0 : c->num1) != kInvalid;
        expectRun(board.run({_l.path}), expected(_l, *c, _flagScheme), valid ? 0 : 255);
    }
}

TEST(CopySelection, CounterSchemeOnNand) {
    const SelectionCase cases[] = {
        {5, 6, 1},     {6, 5, 0},  {7, 7, 0},    {255, 0, 1}, {0, 255, 0},
        {254, 255, 1}, {-1, 0, 1}, {255, -1, 0}, {-1, -1, 0},
    };
    runCases(kNand, std::begin(cases), std::end(cases), false);
}

TEST(CopySelection, FlagSchemeOnSerial) {
    const SelectionCase cases[] = {
        {1, 0, 0},
        {0, 1, 1},
        {1, 1, 0},
        {0, 0, 0},
        {-1, 0, 1},
        {0, -1, 0},
        {-1, -1, 0},
        // Other byte values are neither active nor obsolete: the first valid copy wins.
        {0, 2, 0},
        {2, 1, 0},
        {-1, 2, 1},
    };
    runCases(kSerial, std::begin(cases), std::end(cases), true);
}

// A copy whose device fails to open gets no report line; the other copy is
// then the only one reported and is read.
TEST(CopySelection, CopyWhoseDeviceFailsToOpenIsNotReported) {
    SimBoard board;
    writeCopy(board, kSerial, 0, 0);
    writeCopy(board, kSerial, 1, 1);
    const RunResult r = board.run({"/dev/env"}, "open:/dev/env#1");
    EXPECT_EQ(stripBanner(r.err),
              deviceReport("/dev/env", {"Error opening device: /dev/env", envLine(1, true, 1)}) +
                  summary(1, true, {"copy=1"}));
    EXPECT_EQ(r.status, 0);
}

}  // namespace
