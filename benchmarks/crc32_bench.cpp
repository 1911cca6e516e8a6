// The image CRC over a whole NAND copy's data area and a serial copy's, in bytes per second, beside
// the plain loop of one table lookup per byte that it must agree with.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crc32.h"

namespace {

const int kNandDataArea = 131072 - 5;
const int kSerialDataArea = 65536 - 5;

std::vector<unsigned char> noise(int _length) {
    std::vector<unsigned char> data(static_cast<size_t>(_length));
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245U + 12345U;
        b = static_cast<unsigned char>(x >> 24);
    }
    return data;
}

// The textbook loop: one byte, one lookup of the standard table per pass.
uint32_t plainCrc32(const unsigned char* _buf, int _len) {
    uint32_t c = 0xFFFFFFFFU;
    for (int i = 0; i < _len; ++i) {
        c = CRC32::crc_table[(c ^ _buf[i]) & 0xFFU] ^ (c >> 8);
    }
    return ~c;
}

void BM_Crc32(benchmark::State& _state) {
    const int len = static_cast<int>(_state.range(0));
    const std::vector<unsigned char> data = noise(len);
    if (CRC32::crc32(0, data.data(), len) != plainCrc32(data.data(), len)) {
        _state.SkipWithError("CRC32::crc32 disagrees with the plain byte loop");
        return;
    }
    for (auto _ : _state) {
        benchmark::DoNotOptimize(CRC32::crc32(0, data.data(), len));
    }
    _state.SetBytesProcessed(static_cast<int64_t>(_state.iterations()) * len);
}
BENCHMARK(BM_Crc32)->Arg(kNandDataArea)->Arg(kSerialDataArea);

void BM_Crc32PlainByteLoop(benchmark::State& _state) {
    const int len = static_cast<int>(_state.range(0));
    const std::vector<unsigned char> data = noise(len);
    for (auto _ : _state) {
        benchmark::DoNotOptimize(plainCrc32(data.data(), len));
    }
    _state.SetBytesProcessed(static_cast<int64_t>(_state.iterations()) * len);
}
BENCHMARK(BM_Crc32PlainByteLoop)->Arg(kNandDataArea)->Arg(kSerialDataArea);

}  // namespace
