/*
 * Turns one finished run into a line of ten tab-separated fields and appends it to the transcript
 * log named by `BOOTVARCTL_TRANSCRIPT_LOG`. `append()` first swaps the tool path, this board's
 * folder and other boards' folders for fixed tokens. It then escapes each text field and adds
 * FNV-1a digests of the images and of the flash requests. Runs are numbered per test, and the line
 * goes out in one `O_APPEND` write, so processes sharing the log do not interleave lines.
 */
#include "TranscriptLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Transcript.h"

namespace transcript_log {

namespace {

const char kBoardToken[] = "<board>";
const char kToolToken[] = "<tool>";
const char kOtherBoardToken[] = "<other board>";

std::string replaceAll(std::string _text, const std::string& _from, const std::string& _to) {
    // An empty `_from` would match at every position, so it is left alone.
    if (_from.empty()) return _text;
    for (size_t pos = _text.find(_from); pos != std::string::npos;
         pos = _text.find(_from, pos + _to.size())) {
        _text.replace(pos, _from.size(), _to);
    }
    return _text;
}

// A test may pass the folder of another board it made (a directory where a device is expected):
// every folder named like the board's own ("...bootvarctl-board-" and six characters of mkdtemp)
// reads "<other board>".
std::string otherBoards(std::string _text, const std::string& _boardDir) {
    const size_t kUnique = 6;
    if (_boardDir.size() < kUnique) return _text;
    // For "/tmp/bootvarctl-board-Ab12Cd" the prefix is "/tmp/bootvarctl-board-". Any place where
    // it is followed by six more characters becomes "<other board>".
    const std::string prefix = _boardDir.substr(0, _boardDir.size() - kUnique);
    for (size_t pos = _text.find(prefix);
         pos != std::string::npos && pos + prefix.size() + kUnique <= _text.size();
         pos = _text.find(prefix, pos)) {
        _text.replace(pos, prefix.size() + kUnique, kOtherBoardToken);
    }
    return _text;
}

std::string escape(const std::string& _text, bool _blank) {
    std::string out;
    out.reserve(_text.size());
    for (const char c : _text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Tab and newline are escaped too, so the log's field and line separators stay
        // unambiguous.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if ((b > 0x20 && b < 0x7F) || (c == ' ' && !_blank)) {
            out += c;
        } else {
            char hex[8];
            // Every other byte is written as two hex digits, e.g. 0x07 as "\x07".
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

std::string hex64(uint64_t _value) {
    char text[20];
    // Always 16 digits, zero-padded; 20 bytes hold them and the NUL.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(_value));
    return text;
}

// The banner carries the build's date and time, which differ between any two builds.
std::string withoutBuildTime(const std::string& _err) {
    if (!startsWithBanner(_err)) return _err;
    return "bootvarctl compiled on <date> at <time>\n" + _err.substr(_err.find('\n') + 1);
}

std::string currentTest() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // Runs outside any test are logged under "-".
    if (test == nullptr) return "-";
    return std::string(test->test_suite_name()) + "." + test->name();
}

// Runs are numbered per test; a test program running several tests counts each apart.
unsigned nextIndex(const std::string& _test) {
    static std::mutex mutex;
    static std::map<std::string, unsigned> counts;
    std::lock_guard<std::mutex> lock(mutex);
    // Post-increment, so the first run of a test gets index 0; the mutex serialises runs from
    // several threads.
    return counts[_test]++;
}

bool isFlashRequest(const std::string& _line) {
    for (const char* op : {"erase ", "write ", "lock ", "unlock "}) {
        // Matches only at the start of the line; other `ops.log` lines do not enter the request
        // digest.
        if (_line.rfind(op, 0) == 0) return true;
    }
    return false;
}

}  // namespace

std::string logFile() {
    const char* file = std::getenv("BOOTVARCTL_TRANSCRIPT_LOG");
    return file != nullptr ? file : "";
}

// With no bytes, `_hash` comes back unchanged; each byte is XORed in, then multiplied by the
// 64-bit FNV prime.
uint64_t fnv1a64(const void* _data, size_t _length, uint64_t _hash) {
    const unsigned char* bytes = static_cast<const unsigned char*>(_data);
    for (size_t i = 0; i < _length; ++i) {
        _hash ^= bytes[i];
        _hash *= 0x100000001b3ull;
    }
    return _hash;
}

uint64_t imageDigest(const std::vector<uint8_t>& _bytes) {
    // FNV-1a steps over 64-bit words: an eighth of the multiplications of the byte-wise digest, which
    // over the 4.5 MiB of a board's images after every run made the logged suite twice as slow.
    uint64_t hash = 0xcbf29ce484222325ull;
    const size_t words = _bytes.size() / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t word;
        // `memcpy` allows any alignment; the word takes host byte order. The value therefore
        // differs from a byte-wise `fnv1a64` over the same data, and images must only be compared
        // through this function.
        std::memcpy(&word, _bytes.data() + 8 * i, sizeof word);
        hash ^= word;
        hash *= 0x100000001b3ull;
    }
    // The tail that does not fill a word goes byte-wise: 13 bytes give one word, then 5 bytes.
    return fnv1a64(_bytes.data() + 8 * words, _bytes.size() - 8 * words, hash);
}

void append(const Record& _record) {
    const std::string tool = bootvarctlPath();
    const bool isTool = _record.program == tool;
    auto clean = [&](const std::string& _text) {
        // The tool path is replaced first, then this board's folder, and only then other folders.
        // That way this board itself never reads as "<other board>".
        return otherBoards(replaceAll(replaceAll(_text, tool, kToolToken), _record.boardDir, kBoardToken),
                           _record.boardDir);
    };

    const std::string test = currentTest();
    // A program other than the tool is named by its file name alone.
    std::string argv = isTool ? kToolToken : _record.program.substr(_record.program.rfind('/') + 1);
    for (const std::string& arg : _record.args) argv += " " + escape(clean(arg), true);

    std::string images;
    for (const auto& image : _record.images) {
        if (!images.empty()) images += ";";
        images += image.first + "=" + hex64(imageDigest(image.second));
    }

    unsigned requests = 0;
    // With no bytes this yields the starting value, so a run with no flash requests logs "0:" and
    // that value.
    uint64_t requestHash = fnv1a64(nullptr, 0);
    for (const std::string& line : _record.requests) {
        if (!isFlashRequest(line)) continue;
        // Each request is hashed with its line end, so "erase 1" followed by "0" differs from
        // "erase 10".
        const std::string text = line + "\n";
        requestHash = fnv1a64(text.data(), text.size(), requestHash);
        ++requests;
    }

    const std::string fields[] = {escape(test, false),
                                  std::to_string(nextIndex(test)),
                                  argv,
                                  escape(_record.faults, false),
                                  std::to_string(_record.result.status),
                                  escape(clean(_record.result.out), false),
                                  escape(clean(withoutBuildTime(_record.result.err)), false),
                                  escape(images, false),
                                  std::to_string(requests) + ":" + hex64(requestHash),
                                  escape(_record.racy, false)};
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty()) line += '\t';
        line += field;
    }
    line += '\n';

    const std::string file = logFile();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("transcript log: cannot open " + file);
    // One write: O_APPEND places it at the end as a whole, whatever other processes append.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // A short write also counts as a failure, since a partial line would corrupt the log.
    if (n != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("transcript log: cannot write " + file);
}

}  // namespace transcript_log
