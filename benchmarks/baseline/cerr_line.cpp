// The smallest C++ program that does what every bootvarctl command does first: write one line to
// std::cerr. scripts/perf-report.sh builds it like the tool and measures it beside the tool, so that
// the start-up of the C++ run-time (and its resident pages) can be told apart from the tool's work.
#include <iostream>

int main() {
    std::cerr << "bootvarctl baseline" << std::endl;
    return 0;
}
