// CRC-32 of the environment image, checked against published vectors and an
// independent bitwise implementation.
#include "crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A run of one value taken in a few multiplications must give what the byte
// loop gives, for every value class (0x00, erased 0xFF, others), for lengths
// on both sides of each power of two that the doubling passes through, and
// continued from a running value.
TEST(Crc32, RunOfOneValueAgreesWithTheByteLoop) {
    const int counts[] = {0, 1, 2, 3, 7, 8, 9, 255, 256, 257, 4095, 4096, 65531, 65536, 131067};
    const unsigned char values[] = {0x00, 0xFF, 0x01, 0x80, 0x5A};
    std::vector<unsigned char> run(131072);
    for (const unsigned char value : values) {
        std::fill(run.begin(), run.end(), value);
        for (const uint32_t start : {0U, 0xCBF43926U}) {
            for (const int count : counts) {
                SCOPED_TRACE(testing::Message()
                             << "value " << int(value) << " count " << count << " start " << start);
                EXPECT_EQ(CRC32::crc32Run(start, value, count), CRC32::crc32(start, run.data(), count));
            }
        }
    }
}

// An image: records, then a run of filler. The run found at the end must be
// exactly the trailing bytes of the last value, whether the records end in
// that value too, whether the whole buffer is one run, and across the block
// boundaries of the run search.
TEST(Crc32, ImageCrcAgreesWithTheByteLoop) {
    struct Case {
        const char* name;
        int head;               // bytes of records before the filler
        int len;                // whole buffer
        unsigned char filler;   // value behind the records
        unsigned char headEnd;  // last byte of the records
    };
    const Case cases[] = {
        {"NAND copy, zero filler", 3935, 131067, 0x00, 0x00},  // the records' own NULs join the run
        {"serial copy, erased", 3935, 65531, 0xFF, 0x00},
        {"records end in the filler value", 300, 1000, 0xFF, 0xFF},
        {"all filler", 0, 65531, 0xFF, 0xFF},
        {"no filler", 65531, 65531, 0x00, 0x7E},
        {"run one short of a block", 1000, 1000 + 255, 0xFF, 0x00},
        {"run of a block exactly", 1000, 1000 + 256, 0xFF, 0x00},
        {"run one past a block", 1000, 1000 + 257, 0xFF, 0x00},
        {"one byte", 0, 1, 0x42, 0x42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> image(static_cast<size_t>(c.len), c.filler);
        uint32_t x = 7;
        for (int i = 0; i < c.head; ++i) {
            x = x * 1103515245U + 12345U;
            image[static_cast<size_t>(i)] = static_cast<unsigned char>(x >> 24);
        }
        if (c.head > 0) {
            image[static_cast<size_t>(c.head - 1)] = c.headEnd;
        }
        EXPECT_EQ(CRC32::crc32Image(0, image.data(), c.len), referenceCrc32(image.data(), image.size()));
    }
}

TEST(ByteRuns, TrailingRunCountsOnlyTheLastBytesOfTheValue) {
    std::vector<unsigned char> data(2000, 0xFF);
    EXPECT_EQ(ByteRuns::trailingRun(data.data(), 2000, 0xFF), 2000);
    EXPECT_EQ(ByteRuns::trailingRun(data.data(), 2000, 0x00), 0);
    EXPECT_EQ(ByteRuns::trailingRun(data.data(), 0, 0xFF), 0);
    for (const int at : {0, 1, 1000, 1743, 1744, 1745, 1998, 1999}) {
        SCOPED_TRACE(at);
        std::fill(data.begin(), data.end(), 0xFF);
        data[static_cast<size_t>(at)] = 0xFE;
        EXPECT_EQ(ByteRuns::trailingRun(data.data(), 2000, 0xFF), 1999 - at);
    }
}

}  // namespace
