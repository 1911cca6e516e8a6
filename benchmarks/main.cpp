// Entry point of the benchmarks. The environment benchmarks drive the library on the flash
// simulator, which must be preloaded when the process starts: without it the program starts itself
// again with the simulator in LD_PRELOAD.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SimBoard.h"

namespace {

void ensurePreloaded(char* argv[]) {
    const std::string lib = flashsimPath();
    const char* preload = getenv("LD_PRELOAD");
    const std::string current = preload != nullptr ? preload : "";
    if (current.find(lib) != std::string::npos) {
        return;
    }
    setenv("LD_PRELOAD", current.empty() ? lib.c_str() : (lib + ":" + current).c_str(), 1);
    // A sanitized build: the simulator comes before the sanitizer runtime, which is safe here.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(),
           1);
    execv("/proc/self/exe", argv);
    std::perror("bootvarctl_bench: cannot start itself again with the flash simulator");
    std::exit(2);
}

}  // namespace

int main(int argc, char* argv[]) {
    ensurePreloaded(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
