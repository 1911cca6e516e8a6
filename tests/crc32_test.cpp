// CRC-32 of the environment image, checked against published vectors and an
// independent bitwise implementation.
#include "crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Image.h"

namespace {

uint32_t crcOf(const std::string& text) {
    return CRC32::crc32(0, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
}

TEST(Crc32, KnownVectors) {
    EXPECT_EQ(crcOf("123456789"), 0xCBF43926U);
    EXPECT_EQ(crcOf(""), 0U);
    EXPECT_EQ(crcOf("a"), 0xE8B7BE43U);
    EXPECT_EQ(crcOf("The quick brown fox jumps over the lazy dog"), 0x414FA339U);
}

TEST(Crc32, ZeroLengthReturnsTheRunningValue) {
    const unsigned char byte = 0x5A;
    EXPECT_EQ(CRC32::crc32(0x12345678U, &byte, 0), 0x12345678U);
}

TEST(Crc32, ContinuesOverSplitData) {
    const std::string text = "bootargs=console=ttyS0,115200 root=/dev/mtdblock3";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const int len = static_cast<int>(text.size());
    for (int split = 0; split <= len; ++split) {
        SCOPED_TRACE(split);
        const uint32_t first = CRC32::crc32(0, bytes, split);
        EXPECT_EQ(CRC32::crc32(first, bytes + split, len - split), crcOf(text));
    }
}

// The eight-bytes-per-pass loop must agree with a plain bitwise CRC on every
// length, so that the tail handling and the pass boundary are both covered,
// and from every alignment of the start.
TEST(Crc32, AgreesWithBitwiseCrcOnAllShortLengths) {
    std::vector<unsigned char> data(64 + 8);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 151 + 7);
    }
    for (int start = 0; start < 8; ++start) {
        for (int len = 0; len <= 64; ++len) {
            SCOPED_TRACE(testing::Message() << "start " << start << " len " << len);
            EXPECT_EQ(CRC32::crc32(0, data.data() + start, len),
                      referenceCrc32(data.data() + start, static_cast<size_t>(len)));
        }
    }
}

TEST(Crc32, AgreesWithBitwiseCrcOnAWholeNandCopy) {
    std::vector<unsigned char> data(131072 - 5);
    uint32_t x = 1;
    for (auto& b : data) {
        x = x * 1103515245U + 12345U;
        b = static_cast<unsigned char>(x >> 24);
    }
    EXPECT_EQ(CRC32::crc32(0, data.data(), static_cast<int>(data.size())),
              referenceCrc32(data.data(), data.size()));
}

}  // namespace
