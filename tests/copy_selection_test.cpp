// Which copy a known device reads: the counter scheme on the NAND devices and
// the flag scheme on the serial device, driven through real images on the
// simulated board and checked by the tool's own report lines and listing.
#include <gtest/gtest.h>

#include <string>

#include "Image.h"
#include "SimBoard.h"
#include "Transcript.h"

namespace {

const int kInvalid = -1;  // the copy holds an image whose CRC does not match

struct Layout {
    const char* device;
    uint32_t offset[2];
    size_t size;
};
const Layout kNand = {"/dev/mtd7", {0x60000, 0xC0000}, 0x20000};
const Layout kSerial = {"/dev/env", {0x0, 0x10000}, 0x10000};

// Copy i holds the variable copy=i. An invalid copy is a valid image with one
// bit of its filler flipped, its header byte 9.
void writeCopy(SimBoard& _board, const Layout& _l, int _copy, int _redNum) {
    const std::string var = "copy=" + std::to_string(_copy);
    auto image = makeImage(_l.size, static_cast<uint8_t>(_redNum == kInvalid ? 9 : _redNum), {var});
    if (_redNum == kInvalid) {
        image[_l.size - 1] ^= 0x10;
    }
    _board.write(_l.device, _l.offset[_copy], image);
}

struct SelectionCase {
    int num0, num1;
    int chosen;
};

std::string expected(const Layout& _l, const SelectionCase& _c, bool _flagScheme) {
    const int shown[2] = {_c.num0 == kInvalid ? (_flagScheme ? 0 : -1) : _c.num0,
                          _c.num1 == kInvalid ? (_flagScheme ? 0 : -1) : _c.num1};
    const int nums[2] = {_c.num0, _c.num1};
    std::string err = std::string("\nDevice: ") + _l.device + "\n";
    for (int i = 0; i < 2; ++i) {
        err += "Env" + std::to_string(i) + "\tCRC: " + (nums[i] == kInvalid ? "failed" : "ok") +
               "\tNum: " + std::to_string(shown[i]) + "\n";
    }
    const bool noneValid = _c.num0 == kInvalid && _c.num1 == kInvalid;
    if (noneValid && _flagScheme) {
        err += "No valid environment found (invalid CRC).\n";
    }
    const int chosenNum = nums[_c.chosen];
    if (chosenNum == kInvalid) {
        return err + "\nRed number: 9\nCRC check: failed\n\n";
    }
    return err + "\nRed number: " + std::to_string(chosenNum) + "\nCRC check: ok\n\ncopy=" +
           std::to_string(_c.chosen) + "\n";
}

void runCases(const Layout& _l, const SelectionCase* _begin, const SelectionCase* _end, bool _flagScheme) {
    for (const SelectionCase* c = _begin; c != _end; ++c) {
        SCOPED_TRACE(testing::Message() << _l.device << " (" << c->num0 << ", " << c->num1 << ")");
        SimBoard board;
        writeCopy(board, _l, 0, c->num0);
        writeCopy(board, _l, 1, c->num1);
        const RunResult r = board.run({_l.device});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(stripBanner(r.err), expected(_l, *c, _flagScheme));
        const bool valid = (c->chosen == 0 ? c->num0 : c->num1) != kInvalid;
        EXPECT_EQ(r.status, valid ? 0 : 255);
    }
}

TEST(CopySelection, CounterSchemeOnNand) {
    const SelectionCase cases[] = {
        {5, 6, 1},   {6, 5, 0},   {7, 7, 0},     {255, 0, 1},        {0, 255, 0},
        {254, 255, 1}, {-1, 0, 1}, {255, -1, 0}, {-1, -1, 0},
    };
    runCases(kNand, std::begin(cases), std::end(cases), false);
}

TEST(CopySelection, FlagSchemeOnSerial) {
    const SelectionCase cases[] = {
        {1, 0, 0}, {0, 1, 1}, {1, 1, 0}, {0, 0, 0}, {-1, 0, 1}, {0, -1, 0}, {-1, -1, 0},
        // Other byte values are neither active nor obsolete: the first valid copy wins.
        {0, 2, 0}, {2, 1, 0}, {-1, 2, 1},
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
              "\nDevice: /dev/env\nError opening device: /dev/env\nEnv1\tCRC: ok\tNum: 1\n"
              "\nRed number: 1\nCRC check: ok\n\ncopy=1\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
