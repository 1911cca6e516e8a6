// Runs of one byte value at the end of a buffer: the filler behind an image's
// records, or erased flash. An environment image is mostly such a run (a few
// KiB of records in a 64 or 128 KiB copy), so finding its length quickly saves
// the byte-by-byte work over it.
//
// Included by the environment source and its unit tests: everything here has
// internal linkage, so each includer has its own copy.
#pragma once

#include <cstring>

namespace ByteRuns {
namespace {

// The number of bytes at the end of buf[0 .. len) that equal value (0 for a
// len of 0 or less). Whole blocks are compared with memcmp against a block of
// the value, which the C library does many bytes at a time; the bytes of the
// last block that only partly belongs to the run are then taken one by one.
inline int trailingRun(const unsigned char* buf, int len, unsigned char value) {
    constexpr int kBlock = 256;
    unsigned char pattern[kBlock];
    std::memset(pattern, value, sizeof pattern);
    int run = 0;
    while (len - run >= kBlock && std::memcmp(buf + len - run - kBlock, pattern, kBlock) == 0) {
        run += kBlock;
    }
    while (run < len && buf[len - run - 1] == value) {
        ++run;
    }
    return run;
}

}  // namespace
}  // namespace ByteRuns
