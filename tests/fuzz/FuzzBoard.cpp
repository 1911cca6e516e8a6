/*
 * Builds and inspects the simulated board the fuzz targets run on. decodeInput turns raw fuzz
 * bytes into a FuzzInput of full flash regions. fuzzBoardInitialize must run first: it re-executes
 * under the preloaded simulator and writes every chip file once with a fixed pattern. loadBoard
 * then lays each input's regions into those files and deletes the simulator's lock, log and erase
 * records. After a run, flashChanges and spiLockMask read back what the simulator recorded, while
 * imageValid and parseImage read an image with their own CRC-32 to check the library. The folder
 * path and the current fault text are shared state.
 */
#include "FuzzBoard.h"

#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "BoardLayout.h"

// Declared to the simulator as an extra NOR and an extra NAND node through FLASHSIM_EXTRA in
// fuzzBoardInitialize.
const char kFuzzNorPath[] = "/dev/mtd4";
const char kFuzzNandPath[] = "/dev/mtd5";
const char kFuzzAliasPath[] = "/dev//env";

namespace {

// Bytes before an image's data area; the CRC covers everything from this offset on, and seal
// stores it in bytes 0-3.
constexpr size_t kHeader = 5;
const char kPreloadMarker[] = "BOOTVARCTL_FUZZ_PRELOADED";

std::string g_dir;      // the board folder
bool g_ownDir = false;  // created here, removed at exit
std::string g_faults;   // the FLASHSIM_FAULTS value in force

// Swallows everything: the library reports every step on standard error, which would cost more
// than the work itself over millions of runs.
class NullBuffer : public std::streambuf {
protected:
    // Returning not_eof tells the stream the character was accepted, so std::cerr and std::cout
    // never enter a failed state.
    int overflow(int _c) override { return traits_type::not_eof(_c); }
    // Reports every byte as written, for the same reason.
    std::streamsize xsputn(const char*, std::streamsize _n) override { return _n; }
};

// Table-driven reflected CRC-32 (polynomial 0xEDB88320), built here at start-up and apart from
// the library's table, so that the checks below do not rest on the code they check.
struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // Eight shift steps, one per bit of the index byte, xoring in the polynomial whenever
            // the low bit falls out set.
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};
const CrcTable& crcTable() {
    // A function-local static, built on first use and shared by every later call.
    static const CrcTable table;
    return table;
}

uint32_t crcOf(const uint8_t* _data, size_t _length) {
    const CrcTable& t = crcTable();
    // Standard CRC-32 start value and final inversion, so "123456789" gives 0xCBF43926.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < _length; ++i) c = t.entry[(c ^ _data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void seal(std::vector<uint8_t>& _image) {
    const uint32_t crc = crcOf(_image.data() + kHeader, _image.size() - kHeader);
    // Little-endian: the lowest CRC byte goes to byte 0, matching how imageValid reads it back.
    for (int i = 0; i < 4; ++i) _image[static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

// A region of _size bytes: the part at its start, the fill behind it.
std::vector<uint8_t> region(const uint8_t* _part, size_t _length, size_t _size, uint8_t _fill, bool _seal) {
    std::vector<uint8_t> image(_size, _fill);
    // A part longer than the region is cut; a shorter one leaves the fill behind it, e.g. 3 bytes
    // in a 65536-byte region leave 65533 fill bytes.
    std::copy(_part, _part + std::min(_length, _size), image.begin());
    if (_seal) seal(image);
    return image;
}

// What lies on a chip outside the environment regions (boot loader, other partitions): a fixed
// pattern, so that a stray erase or write shows up as a changed byte.
std::vector<uint8_t> background(uint32_t _size) {
    std::vector<uint8_t> bytes(_size);
    // Xorshift generator with a fixed seed, so every call of a given size yields the same bytes,
    // and loadBoard can rebuild the pattern later.
    uint32_t state = 0x2545F491u;
    for (uint8_t& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state);
    }
    return bytes;
}

std::string chipFile(const std::string& _chip) { return g_dir + "/" + _chip + ".img"; }

void writeFile(const std::string& _path, const std::vector<uint8_t>& _bytes) {
    // Creates or truncates, so each chip file starts at exactly the given size.
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fuzzFail("cannot create " + _path);
    size_t done = 0;
    // write may take fewer bytes than asked; the loop resumes at the first unwritten byte, and an
    // error or a zero-length write aborts the run.
    while (done < _bytes.size()) {
        const ssize_t n = ::write(fd, _bytes.data() + done, _bytes.size() - done);
        if (n <= 0) fuzzFail("cannot write " + _path);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void writeAt(const std::string& _path, uint32_t _offset, const std::vector<uint8_t>& _bytes) {
    // No O_CREAT: the chip file must already exist from fuzzBoardInitialize, and its length is
    // left as it is.
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fuzzFail("cannot open " + _path);
    size_t done = 0;
    while (done < _bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, _bytes.data() + done, _bytes.size() - done, static_cast<off_t>(_offset + done));
        if (n <= 0) fuzzFail("cannot write " + _path);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void removeBoard() {
    // A folder given through FLASHSIM_DIR belongs to the caller and is kept.
    if (!g_ownDir) return;
    if (DIR* d = ::opendir(g_dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            // Deletes only the entries directly in the folder, so rmdir below succeeds only when
            // none of them is a subfolder.
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                ::unlink((g_dir + "/" + e->d_name).c_str());
            }
        }
        ::closedir(d);
    }
    ::rmdir(g_dir.c_str());
}

bool isDirectory(const char* _path) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(_path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

[[noreturn]] void fuzzFail(const std::string& _what) {
    std::fprintf(stderr, "\n*** fuzz check failed: %s\n*** board folder left as it was: %s\n", _what.c_str(),
                 g_dir.c_str());
    std::fflush(stderr);
    // abort skips atexit handlers, so removeBoard does not run and the chip files stay for
    // inspection, while libFuzzer records the input as a crash.
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// Input

FuzzInput decodeInput(const uint8_t* _data, size_t _size) {
    FuzzInput in;
    // Reads past the end give 0, so a short input still decodes, with the missing fields zero.
    auto byte = [&](size_t _i) -> uint8_t { return _i < _size ? _data[_i] : 0; };
    in.device = static_cast<Environment::EnvDevice>(byte(0) & 0x03);
    in.pathNand = (byte(0) & 0x04) != 0;
    in.fault = (byte(0) >> 3) & 0x07;
    in.savePath = (byte(0) & 0x40) != 0;
    in.pathAlias = (byte(0) & 0x80) != 0;
    // The alias wins over the NAND bit, so path() returns the alias name.
    if (in.pathAlias) in.pathNand = false;
    in.seal[0] = (byte(1) & 0x01) != 0;
    in.seal[1] = (byte(1) & 0x02) != 0;
    in.sealPath = (byte(1) & 0x04) != 0;
    in.fill = (byte(1) & 0x08) ? 0x00 : 0xFF;
    // Ranges 1 to 8; faultText turns 8 into "every operation".
    in.faultK = 1u + ((byte(1) >> 4) & 0x07);
    in.copyToKnown = (byte(1) & 0x80) != 0;
    size_t split =
        static_cast<size_t>(byte(2)) | static_cast<size_t>(byte(3)) << 8 | static_cast<size_t>(byte(4)) << 16;
    size_t keyLength = byte(5);
    size_t valueLength = byte(6);
    // Byte 7 = 2 gives 1041 copies of the value unit; an empty unit leaves the value empty
    // whatever the count.
    const size_t repeat = 1 + 520 * static_cast<size_t>(byte(7));

    // pos never passes _size, so the subtractions below cannot wrap.
    size_t pos = std::min<size_t>(8, _size);
    keyLength = std::min(keyLength, _size - pos);
    in.key.assign(reinterpret_cast<const char*>(_data + pos), keyLength);
    pos += keyLength;
    valueLength = std::min(valueLength, _size - pos);
    const std::string unit(reinterpret_cast<const char*>(_data + pos), valueLength);
    pos += valueLength;
    in.value.reserve(unit.size() * repeat);
    for (size_t i = 0; i < repeat && !unit.empty(); ++i) in.value += unit;

    // The copy-0 length is cut to what remains, and copy 1 takes everything after it, possibly
    // nothing.
    split = std::min(split, _size - pos);
    const uint8_t* part0 = _data + pos;
    const uint8_t* part1 = part0 + split;
    const size_t length1 = _size - pos - split;
    const size_t size = static_cast<size_t>(regionSize(in.device));
    in.copy[0] = region(part0, split, size, in.fill, in.seal[0]);
    in.copy[1] = region(part1, length1, size, in.fill, in.seal[1]);
    // The path image reuses the copy-0 bytes, laid out in the fixed path region size instead of
    // the device's region size.
    in.pathImage = region(part0, split, kPathRegionSize, in.fill, in.sealPath);
    // A sealed region is valid by construction; the others are checked once here.
    for (int i = 0; i < 2; ++i) in.valid[i] = in.seal[i] || imageValid(in.copy[i]);
    in.pathValid = in.sealPath || imageValid(in.pathImage);
    // On the serial device the alias is copy 0's own node, so its image must be copy 0 exactly,
    // not a separately built region.
    if (in.pathAlias && in.device == Environment::SerialEnv) {
        in.pathImage = in.copy[0];
        in.pathValid = in.valid[0];
    }
    return in;
}

std::vector<uint8_t> encodeInput(uint8_t _byte0, uint8_t _byte1, const std::string& _key,
                                 const std::string& _value, uint8_t _repeat,
                                 const std::vector<uint8_t>& _copy0, const std::vector<uint8_t>& _copy1,
                                 uint8_t _fill) {
    auto trimmed = [&](const std::vector<uint8_t>& _image) {
        size_t n = _image.size();
        while (n > 0 && _image[n - 1] == _fill) --n;
        return std::vector<uint8_t>(_image.begin(), _image.begin() + static_cast<std::ptrdiff_t>(n));
    };
    const std::vector<uint8_t> a = trimmed(_copy0), b = trimmed(_copy1);
    // Copy 1 has no length field (it takes the rest of the input), so only copy 0, key and value
    // are limited by their field widths.
    if (a.size() > 0xFFFFFF || _key.size() > 0xFF || _value.size() > 0xFF) {
        fuzzFail("encodeInput: part too long for the layout");
    }
    std::vector<uint8_t> out = {_byte0,
                                static_cast<uint8_t>(_byte1 | (_fill == 0 ? 0x08 : 0x00)),
                                static_cast<uint8_t>(a.size()),
                                static_cast<uint8_t>(a.size() >> 8),
                                static_cast<uint8_t>(a.size() >> 16),
                                static_cast<uint8_t>(_key.size()),
                                static_cast<uint8_t>(_value.size()),
                                _repeat};
    out.insert(out.end(), _key.begin(), _key.end());
    out.insert(out.end(), _value.begin(), _value.end());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::string faultText(int _fault, unsigned _k) {
    static const char* const kKinds[] = {"",     "shortread", "readfail",   "open",
                                         "info", "erasefail", "writeshort", "writefail"};
    // faultText(2, 3) gives "readfail:*#3"; faultText(2, 8) gives "readfail:*"; 0 or anything
    // above 7 gives "".
    if (_fault <= 0 || _fault > 7) return "";
    // The largest K stands for every such operation.
    return std::string(kKinds[_fault]) + ":*" + (_k >= 8 ? std::string() : "#" + std::to_string(_k));
}

// ---------------------------------------------------------------------------------------------
// Board

void fuzzBoardInitialize(int* _argc, char*** _argv) {
    (void)_argc;
    // The marker is set before re-executing, so the second process sees it and does not exec
    // again.
    if (std::getenv(kPreloadMarker) == nullptr) {
        // Started without the simulator: run again with it preloaded. Everything libFuzzer was
        // given (flags, corpus folders) comes along unchanged.
        std::string preload = FLASHSIM_LIBRARY;
        if (const char* old = std::getenv("LD_PRELOAD")) {
            // Earlier preloads stay in effect, listed after the simulator.
            if (*old != '\0') preload += std::string(":") + old;
        }
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(kPreloadMarker, "1", 1);
        ::execv("/proc/self/exe", *_argv);
        // Reached only when execv fails.
        std::perror("fuzz: cannot re-execute with the flash simulator preloaded");
        std::exit(2);
    }

    const char* dir = std::getenv("FLASHSIM_DIR");
    if (dir != nullptr && *dir != '\0' && isDirectory(dir)) {
        g_dir = dir;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        // /dev/shm is preferred, then TMPDIR, then /tmp.
        std::string base = isDirectory("/dev/shm") ? "/dev/shm" : (tmp != nullptr && *tmp ? tmp : "/tmp");
        std::string pattern = base + "/bootvarctl-fuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) fuzzFail("cannot create a board folder under " + base);
        g_dir = buf.data();
        g_ownDir = true;
        // Registered only for a folder created here, so removeBoard deletes nothing else.
        std::atexit(removeBoard);
        // The simulator reads FLASHSIM_DIR to find the chip files.
        setenv("FLASHSIM_DIR", g_dir.c_str(), 1);
    }
    setenv("FLASHSIM_EXTRA", (std::string(kFuzzNorPath) + "=nor;" + kFuzzNandPath + "=nand").c_str(), 1);
    // Matches g_faults being empty, so the first setFaults call needs no reset pass.
    setenv("FLASHSIM_FAULTS", "", 1);

    // The simulated SPI flash must answer, or every run would test nothing.
    const int fd = ::open("/dev/spi_m25p40", O_RDWR);
    mtd_info_user info;
    std::memset(&info, 0, sizeof info);
    // A size other than the layout's NOR chip size means the real device or a different simulator
    // answered.
    if (fd < 0 || ::ioctl(fd, MEMGETINFO, &info) != 0 || info.size != board::kNorChipSize) {
        fuzzFail("the flash simulator is not active (LD_PRELOAD=" FLASHSIM_LIBRARY ")");
    }
    ::close(fd);

    // Every chip the runs use, filled with the pattern once; /dev/env erased.
    std::vector<uint8_t> spi = background(board::kNorChipSize);
    // From the serial device's base to the chip's end is erased; below it keeps the pattern.
    std::fill(spi.begin() + board::kSerial.base, spi.end(), 0xFF);
    writeFile(chipFile("spi"), spi);
    // Extra chips are named through chipOf, as the simulator names them from FLASHSIM_EXTRA.
    writeFile(chipFile(chipOf(kFuzzNorPath)), background(board::extraChipSize("nor")));
    for (const board::Node* node : board::kNandDevices) {
        writeFile(chipFile(node->chip), background(node->chipSize));
    }
    writeFile(chipFile(chipOf(kFuzzNandPath)), background(board::extraChipSize("nand")));

    // FUZZ_VERBOSE=1 keeps the library's messages, to follow one input by hand.
    const char* verbose = std::getenv("FUZZ_VERBOSE");
    // Unset, empty or starting with '0' all count as silenced.
    if (verbose == nullptr || *verbose == '\0' || *verbose == '0') {
        // Never destroyed: the standard streams flush through it until the very end of the process.
        static NullBuffer* const null = new NullBuffer;
        // Only the stream buffers are swapped, so anything else writing to file descriptor 2
        // directly still shows.
        std::cerr.rdbuf(null);
        std::cout.rdbuf(null);
    }
}

void setFaults(const std::string& _faults) {
    // The simulator restarts its counters only when the text changes; passing through "" (seen by
    // one simulated open) makes an equal text count afresh too.
    if (!g_faults.empty()) {
        // Empty the variable, then force one simulated open so the simulator sees the empty text
        // before the new one.
        setenv("FLASHSIM_FAULTS", "", 1);
        const int fd = ::open("/dev/spi_m25p40", O_RDONLY);
        if (fd >= 0) ::close(fd);
    }
    setenv("FLASHSIM_FAULTS", _faults.c_str(), 1);
    g_faults = _faults;
}

void loadBoard(const FuzzInput& _in) {
    // Clears any faults left by the last run before the chip files are written.
    setFaults("");
    // Only the regions are written: everything else holds the pattern written at start-up, which
    // the targets check no run has changed (a run that changes it fails).
    if (_in.device == Environment::SerialEnv) {
        // Serial copies sit at the serial device's base within the shared SPI chip file, plus each
        // copy's offset.
        for (int i = 0; i < 2; ++i)
            writeAt(chipFile("spi"), board::kSerial.base + copyOffset(_in.device, i), _in.copy[i]);
    } else {
        for (int i = 0; i < 2; ++i) {
            writeAt(chipFile(chipOf(devicePath(_in.device))), copyOffset(_in.device, i), _in.copy[i]);
        }
    }
    // For an extra node nodeBase is 0, so the path image lands at the start of its chip.
    writeAt(chipFile(chipOf(_in.path())), nodeBase(_in.path()), _in.pathImage);
    if (_in.pathNand) {
        // The rest of the erase block around the region, which a save on it may erase.
        static const std::vector<uint8_t> rest = [] {
            const std::vector<uint8_t> b = background(board::extraChipSize("nand"));
            // Bytes from the end of the path region to the end of the first erase block, taken
            // from the same pattern the chip was filled with.
            return std::vector<uint8_t>(b.begin() + kPathRegionSize, b.begin() + board::kNandEraseBlock);
        }();
        // Restores them, since an earlier run's save may have erased the whole block.
        writeAt(chipFile(chipOf(_in.path())), kPathRegionSize, rest);
    }
    // Built once: the simulator's lock file, its operation log and one erase counter per chip.
    static const std::vector<std::string> records = [] {
        std::vector<std::string> files = {"spi.lock", "ops.log"};
        for (const char* chip : board::kChips) files.push_back(std::string(chip) + ".erases");
        for (const char* node : {kFuzzNorPath, kFuzzNandPath}) files.push_back(chipOf(node) + ".erases");
        return files;
    }();
    // Removing spi.lock makes spiLockMask read 0xFF again, and removing ops.log leaves only what
    // the coming run logs.
    for (const std::string& name : records) ::unlink((g_dir + "/" + name).c_str());
}

std::vector<FlashChange> flashChanges() {
    std::vector<FlashChange> changes;
    const int fd = ::open((g_dir + "/ops.log").c_str(), O_RDONLY | O_CLOEXEC);
    // No log yet means no recorded change.
    if (fd < 0) return changes;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        FlashChange c;
        std::string range;
        words >> c.op >> c.node >> range;
        // Only write and erase requests are kept; any other logged operation is skipped.
        if (c.op != "write" && c.op != "erase") continue;
        unsigned long long start = 0, length = 0;
        // The third word must read as "0x<start>+0x<length>": "0x20+0x8" gives start 32, length 8;
        // anything else fails the run.
        if (std::sscanf(range.c_str(), "0x%llx+0x%llx", &start, &length) != 2)
            fuzzFail("ops.log line: " + line);
        c.start = start;
        c.length = length;
        c.line = line;
        // A trailing " locked" marks a request a locked SPI sector refused.
        c.locked = line.size() >= 7 && line.compare(line.size() - 7, 7, " locked") == 0;
        changes.push_back(c);
    }
    return changes;
}

namespace {

// The alias is the serial device's node under another name; any other node that is not the board's
// own is an extra device.
const board::Node* boardNode(const std::string& _node) {
    // Any node the layout does not know yields null, which callers treat as an extra device.
    return board::findNode(_node == kFuzzAliasPath ? board::kSerial.path : _node);
}

}  // namespace

std::string chipOf(const std::string& _node) {
    const board::Node* node = boardNode(_node);
    return node != nullptr ? node->chip : board::extraChip(_node);
}

uint8_t spiLockMask() {
    const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        const int fd = ::open((g_dir + "/spi.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return b;
        uint8_t c;
        // Only the first byte matters; a missing or empty file gives no byte.
        if (::read(fd, &c, 1) == 1) b.push_back(c);
        ::close(fd);
        return b;
    }();
    return bytes.empty() ? 0xFF : bytes[0];
}

int regionSize(Environment::EnvDevice _device) {
    // Indexed by the device number, which decodeInput takes from two bits, so 0 to 3.
    return static_cast<int>(board::kKnownDevices[_device]->regionSize);
}

uint32_t copyOffset(Environment::EnvDevice _device, int _copy) {
    return board::kKnownDevices[_device]->copy[_copy];
}

uint32_t nodeBase(const std::string& _node) {
    const board::Node* node = boardNode(_node);
    // Extra devices start at offset 0 of their own chip.
    return node != nullptr ? node->base : 0;
}

const char* devicePath(Environment::EnvDevice _device) { return board::kKnownDevices[_device]->path; }

// ---------------------------------------------------------------------------------------------
// Reading an image independently

uint32_t imageCrc(const std::vector<uint8_t>& _image) {
    return crcOf(_image.data() + kHeader, _image.size() - kHeader);
}

bool imageValid(const std::vector<uint8_t>& _image) {
    // Stored CRC read little-endian from bytes 0-3, the order seal writes it in.
    const uint32_t stored = static_cast<uint32_t>(_image[0]) | static_cast<uint32_t>(_image[1]) << 8 |
                            static_cast<uint32_t>(_image[2]) << 16 | static_cast<uint32_t>(_image[3]) << 24;
    return stored == imageCrc(_image);
}

VarMap parseImage(const std::vector<uint8_t>& _image) {
    VarMap vars;
    size_t pos = kHeader;
    while (pos < _image.size()) {
        size_t end = pos;
        while (end < _image.size() && _image[end] != 0) ++end;
        // A record without its NUL is dropped, and an empty record (two NULs in a row) ends the
        // list.
        if (end == _image.size() || end == pos) break;  // no NUL before the end, or the empty record
        const std::string record(_image.begin() + static_cast<std::ptrdiff_t>(pos),
                                 _image.begin() + static_cast<std::ptrdiff_t>(end));
        const size_t eq = record.find('=');
        // Splits at the first '=', so "a=b=c" gives a -> "b=c"; records without '=' are skipped,
        // and a repeated name keeps its last value.
        if (eq != std::string::npos) vars[record.substr(0, eq)] = record.substr(eq + 1);
        pos = end + 1;
    }
    return vars;
}

std::string variableLines(const VarMap& _vars) {
    std::string text;
    // The map keeps names sorted, so the lines come in name order.
    for (const auto& v : _vars) text += v.first + "=" + v.second + "\n";
    return text;
}

std::string summaryText(int _redNum, bool _ok, const VarMap& _vars) {
    return "\nRed number: " + std::to_string(_redNum) + "\nCRC check: " + (_ok ? "ok" : "failed") + "\n\n" +
           variableLines(_vars);
}

std::string variablesOf(const std::string& _summary) {
    // The search starts at index 1, so a "\n\n" at the very start is not taken as the blank line;
    // without one the result is "".
    const size_t start = _summary.find("\n\n", 1);
    return start == std::string::npos ? std::string() : _summary.substr(start + 2);
}

std::string summaryOf(const Environment& _env) {
    std::ostringstream out;
    // Uses Environment's own output operator, the same text the library prints.
    out << _env;
    return out.str();
}
