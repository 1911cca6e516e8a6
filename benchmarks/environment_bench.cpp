// The environment store through its public API on the flash simulator, with the reference
// environment (reference-env.txt: 100 variables, about 4 KB of records) in both copies of
// /dev/mtd7 and of /dev/env. Reading includes the simulated device's pread; the difference between
// reading with and without loading the variables is the cost of parsing the records.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "Environment.h"
#include "Image.h"
#include "SimBoard.h"

namespace {

std::vector<std::string> referenceRecords() {
    std::ifstream in(BOOTVARCTL_REFERENCE_ENV);
    std::vector<std::string> records;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            records.push_back(line);
        }
    }
    return records;
}

// The board of every benchmark here, made once and removed at exit: NAND copies with save numbers
// 1 and 2, serial copies active and obsolete.
struct ReferenceBoard {
    SimBoard sim;
    ReferenceBoard() {
        const std::vector<std::string> records = referenceRecords();
        sim.write("/dev/mtd7", 0x60000, makeImage(0x20000, 1, records));
        sim.write("/dev/mtd7", 0xC0000, makeImage(0x20000, 2, records));
        sim.write("/dev/env", 0x0, makeImage(0x10000, 1, records));
        sim.write("/dev/env", 0x10000, makeImage(0x10000, 0, records));
        sim.activate();
    }
};

SimBoard& board() {
    static ReferenceBoard s_board;
    return s_board.sim;
}

// Discards the library's messages on standard error while a benchmark runs.
class QuietStderr {
public:
    QuietStderr() : m_saved(std::cerr.rdbuf(&m_null)) {}
    ~QuietStderr() { std::cerr.rdbuf(m_saved); }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    struct NullBuffer : std::streambuf {
        int overflow(int _c) override { return traits_type::not_eof(_c); }
        std::streamsize xsputn(const char*, std::streamsize _n) override { return _n; }
    };
    NullBuffer m_null;
    std::streambuf* m_saved;
};

struct Region {
    const char* path;
    int size;
    int offset;
};
const Region kNand = {"/dev/mtd7", 0x20000, 0x60000};
const Region kSerial = {"/dev/env", 0x10000, 0x0};

void openRegion(benchmark::State& _state, Environment& _env, const Region& _region) {
    board();
    if (!_env.openDevice(_region.path, _region.size, _region.offset)) {
        _state.SkipWithError("cannot open the simulated device");
    }
}

// One read of a copy from flash and its CRC check, as each copy is examined.
void BM_ReadImage(benchmark::State& _state, Region _region) {
    Environment env;
    openRegion(_state, env, _region);
    for (auto _ : _state) {
        if (!env.readEnvironment(false)) {
            _state.SkipWithError("the reference image did not read back valid");
            break;
        }
    }
    _state.SetBytesProcessed(static_cast<int64_t>(_state.iterations()) * _region.size);
}
BENCHMARK_CAPTURE(BM_ReadImage, nand, kNand);
BENCHMARK_CAPTURE(BM_ReadImage, serial, kSerial);

// The same read with the 100 records parsed into the variable map.
void BM_ReadAndParse(benchmark::State& _state, Region _region) {
    Environment env;
    openRegion(_state, env, _region);
    for (auto _ : _state) {
        if (!env.readEnvironment(true) || !env.hasKey("bootargs")) {
            _state.SkipWithError("the reference image did not parse");
            break;
        }
    }
    _state.SetBytesProcessed(static_cast<int64_t>(_state.iterations()) * _region.size);
}
BENCHMARK_CAPTURE(BM_ReadAndParse, nand, kNand);
BENCHMARK_CAPTURE(BM_ReadAndParse, serial, kSerial);

// A further check of an image already in the buffer (report line, red number, summary).
void BM_IsValidAgain(benchmark::State& _state, Region _region) {
    Environment env;
    openRegion(_state, env, _region);
    if (!env.readEnvironment(false)) {
        _state.SkipWithError("the reference image did not read back valid");
    }
    for (auto _ : _state) {
        benchmark::DoNotOptimize(env.isValid());
    }
}
BENCHMARK_CAPTURE(BM_IsValidAgain, nand, kNand);

// What print one does in the library: both copies examined and reported, the current one read and
// parsed.
void BM_OpenKnownDevice(benchmark::State& _state, Environment::EnvDevice _device) {
    board();
    QuietStderr quiet;
    Environment env;
    for (auto _ : _state) {
        if (!env.openDevice(_device, true)) {
            _state.SkipWithError("no valid copy");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_OpenKnownDevice, nand, Environment::NandEnv1);
BENCHMARK_CAPTURE(BM_OpenKnownDevice, serial, Environment::SerialEnv);

// A whole save of the reference environment with one variable changed: the records laid out in
// the other copy behind its erase, the write and the read-back (and, on the serial device, the old
// copy marked obsolete).
void BM_Save(benchmark::State& _state, Environment::EnvDevice _device) {
    board();
    QuietStderr quiet;
    Environment env;
    if (!env.openDevice(_device, true)) {
        _state.SkipWithError("no valid copy");
    }
    int n = 0;
    for (auto _ : _state) {
        env.setValue("bootdelay", (++n % 2) != 0 ? "5" : "2");
        if (!env.save()) {
            _state.SkipWithError("save failed");
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_Save, nand, Environment::NandEnv1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Save, serial, Environment::SerialEnv)->Unit(benchmark::kMicrosecond);

}  // namespace
