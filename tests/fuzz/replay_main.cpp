// Runs a fuzz target over fixed inputs without libFuzzer: each argument is an input file or a
// folder of them. Built in every test build, so that the seed corpus and the regression inputs go
// through the targets' checks with the ordinary compilers and sanitizer builds too.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void collect(const std::string& _path, std::vector<std::string>& _files) {
    struct stat st;
    if (::stat(_path.c_str(), &st) != 0) {
        std::fprintf(stderr, "replay: no such input: %s\n", _path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        _files.push_back(_path);
        return;
    }
    std::vector<std::string> names;
    if (DIR* d = ::opendir(_path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) collect(_path + "/" + n, _files);
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replay: %s\n", f.c_str());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::fprintf(stderr, "replay: %zu inputs passed\n", files.size());
    return files.empty() ? 1 : 0;
}
