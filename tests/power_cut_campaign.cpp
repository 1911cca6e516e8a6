// Runs of power cuts: seeded random scenarios on the simulated board, in which every location meets
// the next cut while the traces of earlier ones are still in flash.
//
// A scenario gives each of the four known locations a starting state (both copies valid, one valid
// beside an erased or torn copy, copy 1 current on "/dev/env", both copies active, save numbers
// around 255), then runs a sequence of sets, erases and copies with the real bootvarctl binary.
// Each step first runs uncut on a scratch copy of the board, which shows what the uncut command
// does: its result (an exit status of 0 must leave exactly the expected variables) and its erase
// requests and writes, from the simulator's log. Most steps are then cut on the board itself, at an
// erase request or at a byte (a page on NAND) of a write, chosen at random over what the uncut run
// did; the other steps take over the uncut result, so that saves that reported success come between
// the cuts.
//
// After every step the test "boots": it reads the copies from the image files with the reference
// CRC and chooses one by the boot loader's rules, independently of the library. The environment
// found must be exactly the one the board held before the step or the one the step was saving;
// every other location must be unchanged. Since the environment held before is the one a save that
// reported success left, or one a later cut left beside it, no cut can bring back anything older.
//
// Environment variables (all optional):
//   BOOTVARCTL_CAMPAIGN_SEED      the campaign's seed (default 1)
//   BOOTVARCTL_CAMPAIGN_CUTS      cuts to make (default: CAMPAIGN_DEFAULT_CUTS, set by the build)
//   BOOTVARCTL_CAMPAIGN_JOB       "J/JOBS": run only scenarios J, J + JOBS, J + 2 JOBS, ... (0-based)
//   BOOTVARCTL_CAMPAIGN_SCENARIO  replay this one scenario of the seed, printing every step
// scripts/power-cut-campaign.sh runs large campaigns; tests/campaign/regressions.txt lists scenarios
// that once failed, replayed by the Regressions tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BoardLayout.h"
#include "Image.h"
#include "SimBoard.h"

namespace {

#ifndef CAMPAIGN_DEFAULT_CUTS
#define CAMPAIGN_DEFAULT_CUTS 2000
#endif

constexpr uint32_t kNandPage = 2048;
constexpr unsigned kCutPercent = 90;  // steps cut; the others are taken over uncut
constexpr int kCutsPerStep = 6;       // cuts of one step at different points, each from the same board
constexpr int kBoards = kCutsPerStep + 2;
constexpr uint8_t kErased = 0xFF;

// The four known locations as the boot loader finds them in the board's image files, in the
// tool's order of device numbers (the board's own description: BoardLayout.h).
struct Location {
    std::string node;
    std::string file;  // backing image in the board folder
    uint32_t base;     // first byte of the node in that file
    uint32_t size;     // bytes of one copy
    uint32_t copy[2];  // offsets of the copies within the node
    bool counter;      // save numbers (NAND) rather than the active flag
};

Location location(const board::Node& _node) {
    bool nand = false;
    for (const board::Node* n : board::kNandDevices) nand = nand || n == &_node;
    return {_node.path,       std::string(_node.chip) + ".img", _node.base,
            _node.regionSize, {_node.copy[0], _node.copy[1]},   nand};
}

const Location kLocations[] = {location(*board::kKnownDevices[0]), location(*board::kKnownDevices[1]),
                               location(*board::kKnownDevices[2]), location(*board::kKnownDevices[3])};
constexpr int kNumLocations = 4;
constexpr int kSerial = 3;

// The files that make up a board's state: the chips and the lock state of the SPI flash.
std::vector<std::string> boardFiles() {
    std::vector<std::string> files;
    for (const char* chip : board::kChips) files.push_back(std::string(chip) + ".img");
    files.push_back(std::string(board::kSpiFlash.chip) + ".lock");
    return files;
}

using Records = std::vector<std::string>;  // "key=value", in the order stored
using Vars = std::map<std::string, std::string>;

Records recordsOf(const Vars& _vars) {
    Records records;
    for (const auto& v : _vars) records.push_back(v.first + "=" + v.second);
    return records;
}

Vars varsOf(const Records& _records) {
    Vars vars;
    for (const std::string& r : _records) {
        const size_t eq = r.find('=');
        if (eq != std::string::npos) vars[r.substr(0, eq)] = r.substr(eq + 1);
    }
    return vars;
}

std::string describe(const Records& _records) {
    std::string text = "{";
    for (size_t i = 0; i < _records.size(); ++i) {
        std::string r = _records[i];
        if (r.size() > 40) r = r.substr(0, 32) + "...(" + std::to_string(r.size()) + " bytes)";
        text += (i == 0 ? "" : ", ") + r;
    }
    return text + "}";
}

// ---------------------------------------------------------------------------------------------------
// The boot loader's view, written apart from the library: the reference CRC and the selection rules.

std::vector<uint8_t> readCopy(const std::string& _dir, const Location& _loc, int _copy) {
    std::vector<uint8_t> bytes(_loc.size, kErased);  // a missing file or part of it is erased flash
    const int fd = ::open((_dir + "/" + _loc.file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(_loc.base + _loc.copy[_copy] + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return bytes;
}

// Whether the CRC of a copy matches. The bit-by-bit reference CRC costs milliseconds per NAND copy
// and most copies are the same from one step to the next, so the last few images of each copy are
// remembered with their result (compared whole, byte by byte).
bool crcMatches(int _location, int _copy, const std::vector<uint8_t>& _image) {
    struct Known {
        std::vector<uint8_t> image;
        bool valid;
    };
    static std::vector<Known> known[kNumLocations][2];
    std::vector<Known>& list = known[_location][_copy];
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].image == _image) {
            std::swap(list[i], list[0]);
            return list[0].valid;
        }
    }
    const uint32_t stored = static_cast<uint32_t>(_image[0]) | static_cast<uint32_t>(_image[1]) << 8 |
                            static_cast<uint32_t>(_image[2]) << 16 | static_cast<uint32_t>(_image[3]) << 24;
    const bool valid = referenceCrc32(_image.data() + 5, _image.size() - 5) == stored;
    if (list.size() == 4) list.pop_back();
    list.insert(list.begin(), Known{_image, valid});
    return valid;
}

struct Boot {
    bool found = false;
    int copy = -1, num = -1;  // the chosen copy and its header byte
    Records records;
    int crcValid[2] = {0, 0};
    int header[2] = {0, 0};
};

std::string describe(const Boot& _boot) {
    std::ostringstream s;
    s << "copy 0 " << (_boot.crcValid[0] ? "valid" : "invalid") << " (byte " << _boot.header[0]
      << "), copy 1 " << (_boot.crcValid[1] ? "valid" : "invalid") << " (byte " << _boot.header[1] << "): ";
    if (!_boot.found) {
        s << "no environment";
    } else {
        s << "copy " << _boot.copy << " chosen, " << describe(_boot.records);
    }
    return s.str();
}

Boot boot(const std::string& _dir, int _location) {
    const Location& loc = kLocations[_location];
    Boot result;
    std::vector<uint8_t> image[2];
    int redNo[2];
    for (int i = 0; i < 2; ++i) {
        image[i] = readCopy(_dir, loc, i);
        result.crcValid[i] = crcMatches(_location, i, image[i]);
        result.header[i] = image[i][4];
        redNo[i] = result.crcValid[i] ? image[i][4] : (loc.counter ? -1 : 0);
    }
    int chosen;
    if (loc.counter) {
        // The larger save number wins, 0 wins over 255, equal numbers choose copy 0.
        if (!result.crcValid[0] && !result.crcValid[1]) return result;
        if (redNo[0] == 255 && redNo[1] == 0) {
            chosen = 1;
        } else if (redNo[0] == 0 && redNo[1] == 255) {
            chosen = 0;
        } else {
            chosen = redNo[0] < redNo[1] ? 1 : 0;
        }
    } else {
        // An active copy beside an obsolete or invalid one wins; otherwise the first valid copy.
        if (redNo[0] == 1 && redNo[1] == 0) {
            chosen = 0;
        } else if (redNo[0] == 0 && redNo[1] == 1) {
            chosen = 1;
        } else if (result.crcValid[0]) {
            chosen = 0;
        } else if (result.crcValid[1]) {
            chosen = 1;
        } else {
            return result;
        }
    }
    result.found = true;
    result.copy = chosen;
    result.num = image[chosen][4];
    const std::vector<uint8_t>& img = image[chosen];
    for (size_t pos = 5; pos < img.size();) {
        size_t end = pos;
        while (end < img.size() && img[end] != 0) ++end;
        if (end == img.size() || end == pos) break;  // no NUL: dropped; the empty record ends the list
        result.records.emplace_back(reinterpret_cast<const char*>(img.data() + pos), end - pos);
        pos = end + 1;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Boards.

// Makes the files of _to what they are on _from (a file missing there is removed). Files are
// overwritten in place: truncating a megabyte of RAM file system costs more than a run of the tool.
void syncFiles(const SimBoard& _from, const SimBoard& _to) {
    static std::vector<char> buffer;
    for (const std::string& file : boardFiles()) {
        const std::string from = _from.dir() + "/" + file, to = _to.dir() + "/" + file;
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            ::unlink(to.c_str());
            continue;
        }
        const off_t size = ::lseek(in, 0, SEEK_END);
        buffer.resize(size > 0 ? static_cast<size_t>(size) : 0);
        bool ok =
            size >= 0 && ::pread(in, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(buffer.size());
        ::close(in);
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ok = ok && fd >= 0 &&
             ::pwrite(fd, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(buffer.size()) &&
             ::ftruncate(fd, size) == 0;
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
        if (!ok) throw std::runtime_error("cannot copy " + from + " to " + to);
    }
    _to.clearLog();
}

// The same for what one command can change: the two copies of its target location and the lock
// state of the SPI flash. The rest of the boards is the same already.
void syncLocation(const SimBoard& _from, const SimBoard& _to, int _location) {
    const Location& loc = kLocations[_location];
    const int fd = ::open((_to.dir() + "/" + loc.file).c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    for (int i = 0; i < 2 && ok; ++i) {
        const std::vector<uint8_t> bytes = readCopy(_from.dir(), loc, i);
        ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(loc.base + loc.copy[i])) ==
             static_cast<ssize_t>(bytes.size());
    }
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) throw std::runtime_error(std::string("cannot copy ") + loc.node + " to " + _to.dir());
    const std::string from = _from.dir() + "/spi.lock", to = _to.dir() + "/spi.lock";
    std::ifstream in(from, std::ios::binary);
    char mask = 0;
    if (in.get(mask)) {
        std::ofstream(to, std::ios::binary | std::ios::trunc).put(mask);
    } else {
        ::unlink(to.c_str());
    }
    _to.clearLog();
}

// A point at which the power can go, in the terms of the simulator's faults.
struct CutPoint {
    std::string fault;
    std::string where;  // for the report: which request of the uncut run, how far into it
};

// The requests the uncut run made, from its log: accepted erase requests and programmed writes.
struct Request {
    bool erase;
    std::string line;
    uint32_t bytes;   // write: bytes programmed
    uint64_t before;  // write: bytes programmed by earlier writes
    bool nand;
};

std::vector<Request> requestsOf(const std::vector<std::string>& _log) {
    std::vector<Request> requests;
    uint64_t programmed = 0;
    for (const std::string& line : _log) {
        char op[16] = {0}, path[64] = {0};
        unsigned start = 0, length = 0;
        long result = -1;
        if (std::sscanf(line.c_str(), "%15s %63s 0x%x+0x%x = %ld", op, path, &start, &length, &result) != 5)
            continue;
        const bool nand = std::string(path) != "/dev/env" && std::string(path) != "/dev/spi_m25p40";
        if (std::string(op) == "erase" && result == 0 && length > 0) {
            requests.push_back({true, line, 0, 0, nand});
        } else if (std::string(op) == "write" && result > 0) {
            requests.push_back({false, line, static_cast<uint32_t>(result), programmed, nand});
            programmed += static_cast<uint64_t>(result);
        }
    }
    return requests;
}

class Rng {
public:
    explicit Rng(uint64_t _seed) : m_engine(_seed) {}
    uint64_t below(uint64_t _n) { return _n == 0 ? 0 : m_engine() % _n; }
    bool chance(unsigned _percent) { return below(100) < _percent; }
    template <class T>
    const T& pick(const std::vector<T>& _items) {
        return _items[static_cast<size_t>(below(_items.size()))];
    }

private:
    std::mt19937_64 m_engine;  // fully specified by the standard: the same runs everywhere
};

// The request first, uniformly over the erase requests and writes of the uncut run, then the point
// inside it: any number of its bytes programmed on NOR, a byte inside any of its pages on NAND.
CutPoint chooseCut(Rng& _rng, const std::vector<Request>& _requests) {
    const size_t index = static_cast<size_t>(_rng.below(_requests.size()));
    const Request& r = _requests[index];
    if (r.erase) {
        unsigned k = 0;
        for (size_t i = 0; i <= index; ++i) k += _requests[i].erase ? 1 : 0;
        return {"cuterase:" + std::to_string(k), "during \"" + r.line + "\""};
    }
    uint64_t into;
    if (r.nand) {
        const uint64_t page = _rng.below(r.bytes / kNandPage + 1);
        into = std::min<uint64_t>(r.bytes, page * kNandPage + _rng.below(kNandPage));
    } else {
        into = _rng.below(uint64_t{r.bytes} + 1);
    }
    return {"cutbytes:" + std::to_string(r.before + into),
            "after " + std::to_string(into) + " bytes of \"" + r.line + "\""};
}

// ---------------------------------------------------------------------------------------------------
// Starting states.

const std::vector<std::string> kNames = {"bootcmd", "bootdelay", "bootargs", "ipaddr", "serverip",
                                         "ethaddr", "a",         "b",        "c",      "zz"};

std::string randomValue(Rng& _rng) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 ,.:/-_";
    size_t length = 1 + _rng.below(24);
    if (_rng.chance(15)) length = 200 + _rng.below(6000);  // long values: writes of many pages and bytes
    std::string value;
    for (size_t i = 0; i < length; ++i) value += kChars[_rng.below(sizeof kChars - 1)];
    return value;
}

Vars randomVars(Rng& _rng) {
    Vars vars;
    const size_t count = 1 + _rng.below(6);
    for (size_t i = 0; i < count; ++i) vars[_rng.pick(kNames)] = randomValue(_rng);
    return vars;
}

// What an earlier cut can leave in a copy: a write stopped after some bytes, or an erase stopped
// half way (the front erased, the rest garbage).
std::vector<uint8_t> torn(Rng& _rng, std::vector<uint8_t> _image, size_t _used) {
    if (_rng.chance(50)) {
        for (size_t i = static_cast<size_t>(_rng.below(_used)); i < _image.size(); ++i) _image[i] = kErased;
    } else {
        for (size_t i = 0; i < _image.size(); ++i) {
            _image[i] = i < _image.size() / 2 ? kErased : static_cast<uint8_t>(_rng.below(256));
        }
    }
    return _image;
}

size_t usedBytes(const Vars& _vars) {
    size_t used = 5 + 1;
    for (const auto& v : _vars) used += v.first.size() + v.second.size() + 2;
    return used;
}

// Writes both copies of a location and says what it wrote.
std::string prepare(Rng& _rng, const SimBoard& _board, const Location& _loc) {
    const Vars current = randomVars(_rng), older = randomVars(_rng);
    const int cur = static_cast<int>(_rng.below(2));
    std::vector<uint8_t> image[2];
    std::string text;
    // The other copy: an older save, erased flash, a torn newer save; on "/dev/env" also a copy
    // left active by a cut between the new copy's write and the old one's mark.
    const unsigned kind = static_cast<unsigned>(_rng.below(_loc.counter ? 3 : 4));
    if (_loc.counter) {
        static const std::vector<int> kNumbers = {254, 255, 0, 1, 7, 128};
        const int num = _rng.pick(kNumbers);
        image[cur] = makeImage(_loc.size, static_cast<uint8_t>(num), recordsOf(current));
        text = "copy " + std::to_string(cur) + " number " + std::to_string(num);
        if (kind == 0) {
            image[1 - cur] = makeImage(_loc.size, static_cast<uint8_t>((num + 255) % 256), recordsOf(older));
            text += ", the other an older save";
        } else if (kind == 1) {
            image[1 - cur].assign(_loc.size, kErased);
            text += ", the other erased";
        } else {
            const Vars newer = randomVars(_rng);
            image[1 - cur] =
                torn(_rng, makeImage(_loc.size, static_cast<uint8_t>((num + 1) % 256), recordsOf(newer)),
                     usedBytes(newer));
            text += ", the other torn";
        }
    } else {
        image[cur] = makeImage(_loc.size, 1, recordsOf(current));
        text = "copy " + std::to_string(cur) + " active";
        if (kind == 0) {
            image[1 - cur] = makeImage(_loc.size, 0, recordsOf(older));
            text += ", the other obsolete";
        } else if (kind == 1) {
            image[1 - cur].assign(_loc.size, kErased);
            text += ", the other erased";
        } else if (kind == 2) {
            const bool oldMark = _rng.chance(50);  // the rewrite of an old copy as obsolete, or a new copy
            const Vars other = randomVars(_rng);
            image[1 - cur] =
                torn(_rng, makeImage(_loc.size, oldMark ? 0 : 1, recordsOf(other)), usedBytes(other));
            text += oldMark ? ", the other torn while marked obsolete" : ", the other torn while written";
        } else {
            image[1 - cur] = makeImage(_loc.size, 1, recordsOf(older));
            text += ", the other active too";
        }
    }
    for (int i = 0; i < 2; ++i) _board.write(_loc.node, _loc.copy[i], image[i]);
    return text;
}

// ---------------------------------------------------------------------------------------------------
// A scenario.

struct Outcome {
    unsigned cuts = 0;
    unsigned lost = 0;      // cuts after which the environment found was missing, older or mixed
    unsigned failures = 0;  // other broken invariants: an uncut command, a cut that did not happen
    unsigned refused = 0;   // uncut commands that exited 255
    std::vector<std::string> reports;
};

struct Step {
    std::vector<std::string> args;
    int target;
    Records expected;  // what the target holds after the command succeeds
    std::string text;
};

uint64_t scenarioSeed(uint64_t _seed, uint64_t _scenario) {
    // splitmix64 over the pair, so that neighbouring scenarios share nothing
    uint64_t z = _seed * 0x9E3779B97F4A7C15ull + _scenario + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Step randomStep(Rng& _rng, const Records (&_held)[kNumLocations]) {
    Step step;
    const int target = static_cast<int>(_rng.below(kNumLocations));
    step.target = target;
    const unsigned what = static_cast<unsigned>(_rng.below(100));
    if (what < 45) {
        const std::string name = _rng.pick(kNames), value = randomValue(_rng);
        Vars vars = varsOf(_held[target]);
        vars[name] = value;
        step.args = {kLocations[target].node, name, value};
        step.expected = recordsOf(vars);
        step.text = std::string(kLocations[target].node) + " set " + name + " (" +
                    std::to_string(value.size()) + " bytes)";
    } else if (what < 60) {
        Vars vars = varsOf(_held[target]);
        std::string name = _rng.pick(kNames);
        if (!vars.empty() && _rng.chance(80)) {
            auto it = vars.begin();
            std::advance(it, static_cast<long>(_rng.below(vars.size())));
            name = it->first;
        }
        vars.erase(name);
        step.args = {kLocations[target].node, name, ""};
        step.expected = recordsOf(vars);
        step.text = std::string(kLocations[target].node) + " erase " + name;
    } else {
        // A copy: often between NAND and "/dev/env", in either direction, sometimes onto itself.
        int source;
        if (_rng.chance(20)) {
            source = target;
        } else if (target == kSerial || _rng.chance(60)) {
            source = target == kSerial ? static_cast<int>(_rng.below(3)) : kSerial;
        } else {
            source = static_cast<int>(_rng.below(kNumLocations));
        }
        step.args = {kLocations[source].node, kLocations[target].node};
        step.expected = _held[source];
        step.text = std::string("copy ") + kLocations[source].node + " -> " + kLocations[target].node;
    }
    return step;
}

class Scenario {
public:
    Scenario(uint64_t _seed, uint64_t _index, bool _verbose)
        : m_seed(_seed), m_index(_index), m_verbose(_verbose), m_rng(scenarioSeed(_seed, _index)) {}

    // Runs the scenario's steps; stops early at the first broken invariant.
    void run(Outcome& _out) {
        std::string start;
        for (int l = 0; l < kNumLocations; ++l) {
            start += std::string(l == 0 ? "" : "; ") + kLocations[l].node + ": " +
                     prepare(m_rng, board(), kLocations[l]);
        }
        if (m_verbose) std::printf("seed %llu scenario %llu: %s\n", ull(m_seed), ull(m_index), start.c_str());
        for (int l = 0; l < kNumLocations; ++l) {
            const Boot b = boot(board().dir(), l);
            if (!b.found) {
                fail(_out, 0, "start state of " + std::string(kLocations[l].node) + " holds no environment");
                return;
            }
            m_held[l] = b.records;
            m_history[l].push_back({0, b.records});
        }
        const unsigned steps = 10 + static_cast<unsigned>(m_rng.below(21));
        for (unsigned s = 1; s <= steps; ++s) {
            if (!step(_out, s)) return;
        }
    }

private:
    static unsigned long long ull(uint64_t _v) { return static_cast<unsigned long long>(_v); }
    const SimBoard& board() const { return m_boards[m_current]; }
    // The _n-th board after _board, round the pool.
    static int other(int _board, int _n) { return (_board + _n) % kBoards; }

    std::string where(unsigned _step) const {
        return "seed " + std::to_string(m_seed) + " scenario " + std::to_string(m_index) + " step " +
               std::to_string(_step);
    }

    // A broken invariant: an environment lost (missing, older or mixed after a cut), or any other.
    void fail(Outcome& _out, unsigned _step, const std::string& _what, bool _lost = false) {
        ++(_lost ? _out.lost : _out.failures);
        _out.reports.push_back(where(_step) + ": " + _what);
    }

    // Every location other than the target holds what it held; the target one of _allowed, which
    // goes to _found. Returns what went wrong, or an empty string.
    std::string check(const std::string& _dir, const Step& _step, const std::vector<const Records*>& _allowed,
                      Records& _found) const {
        for (int l = 0; l < kNumLocations; ++l) {
            const Boot b = boot(_dir, l);
            if (l != _step.target) {
                if (!b.found || b.records != m_held[l]) {
                    return std::string(kLocations[l].node) +
                           ", which the command does not change, now holds " + describe(b) + " instead of " +
                           describe(m_held[l]);
                }
                continue;
            }
            if (!b.found) return std::string(kLocations[l].node) + ": the boot finds " + describe(b);
            for (const Records* allowed : _allowed) {
                if (b.records == *allowed) {
                    _found = b.records;
                    return "";
                }
            }
            std::string text =
                std::string(kLocations[l].node) + ": the boot finds " + describe(b) + "; expected ";
            for (size_t i = 0; i < _allowed.size(); ++i) {
                text += (i == 0 ? "" : " or ") + describe(*_allowed[i]);
            }
            for (size_t i = m_history[l].size(); i-- > 0;) {
                if (b.records == m_history[l][i].second) {
                    text +=
                        " (it is the environment held after step " + std::to_string(m_history[l][i].first);
                    if (i < m_lastSaved[l]) text += ", older than the save that exited 0 after it";
                    text += ")";
                    break;
                }
            }
            return text;
        }
        return "";
    }

    bool step(Outcome& _out, unsigned _s) {
        // A stream of its own for each step: a replay after a change of the tool makes the same
        // choices up to the step where the outcomes differ, and at that step the same command.
        Rng rng(scenarioSeed(scenarioSeed(m_seed, m_index), _s));
        const Step st = randomStep(rng, m_held);
        const Records before = m_held[st.target];
        std::string cmd = "bootvarctl";
        for (const std::string& a : st.args)
            cmd += " '" + (a.size() > 40 ? a.substr(0, 16) + "...'" : a + "'");

        // Every other board becomes a copy of the board as it is before the step.
        for (int i = 0; i < kBoards; ++i) {
            if (i == m_current) continue;
            if (m_unsynced < 0) {
                syncFiles(board(), m_boards[i]);
            } else {
                syncLocation(board(), m_boards[i], m_unsynced);
            }
        }
        m_unsynced = st.target;
        const int scratch = other(m_current, 1);

        // Uncut, on the first of them.
        const RunResult dry = m_boards[scratch].run(st.args);
        if (dry.status != 0 && dry.status != 255) {
            fail(_out, _s, cmd + " (uncut) ended with status " + std::to_string(dry.status) + ": " + dry.err);
            return false;
        }
        Records found;
        const std::string problem = dry.status == 0
                                        ? check(m_boards[scratch].dir(), st, {&st.expected}, found)
                                        : check(m_boards[scratch].dir(), st, {&before, &st.expected}, found);
        if (!problem.empty()) {
            fail(_out, _s, cmd + " (uncut, exit " + std::to_string(dry.status) + "): " + problem);
            return false;
        }
        if (dry.status != 0) ++_out.refused;
        const std::vector<Request> requests = requestsOf(m_boards[scratch].log());
        if (m_verbose) {
            std::printf("  step %u: %s: uncut exit %d, %zu erase requests and writes\n", _s, st.text.c_str(),
                        dry.status, requests.size());
        }
        if (requests.empty() || !rng.chance(kCutPercent)) {
            // Taken over uncut.
            m_current = scratch;
            hold(st.target, found, _s, dry.status == 0);
            return true;
        }

        // Cut at several points, each on a board of its own; the sequence goes on from one of them.
        Records outcome[kCutsPerStep];
        for (int c = 0; c < kCutsPerStep; ++c) {
            const SimBoard& b = m_boards[other(m_current, 2 + c)];
            const CutPoint cut = chooseCut(rng, requests);
            const RunResult r = b.run(st.args, cut.fault);
            ++_out.cuts;
            const std::vector<std::string> log = b.log();
            const std::string at = cmd + " cut " + cut.where + " (" + cut.fault + ")";
            if (r.status != 137 || log.empty() || log.back().find("= cut") == std::string::npos) {
                fail(_out, _s, at + ": the power was not cut (exit " + std::to_string(r.status) + ")");
                return false;
            }
            const std::string lost = check(b.dir(), st, {&before, &st.expected}, outcome[c]);
            if (!lost.empty()) {
                fail(_out, _s, at + ": " + lost, true);
                return false;
            }
            if (m_verbose) {
                std::printf("    cut %s (%s): the boot finds the %s environment\n", cut.where.c_str(),
                            cut.fault.c_str(), outcome[c] == st.expected ? "new" : "old");
            }
        }
        const int chosen = static_cast<int>(rng.below(kCutsPerStep));
        m_current = other(m_current, 2 + chosen);
        hold(st.target, outcome[chosen], _s, false);
        return true;
    }

    void hold(int _target, const Records& _found, unsigned _step, bool _saved) {
        m_held[_target] = _found;
        m_history[_target].push_back({_step, _found});
        if (_saved) m_lastSaved[_target] = m_history[_target].size() - 1;
    }

    uint64_t m_seed, m_index;
    bool m_verbose;
    Rng m_rng;                   // the starting state and the number of steps
    SimBoard m_boards[kBoards];  // the board, a scratch board for the uncut run, one per cut
    int m_current = 0;
    Records m_held[kNumLocations];  // the environment each location holds now, as the boot finds it
    // Where the boards may differ: everywhere at the start (-1), then the last step's target.
    int m_unsynced = -1;
    std::vector<std::pair<unsigned, Records>> m_history[kNumLocations];  // (step, environment held after it)
    size_t m_lastSaved[kNumLocations] = {0, 0, 0, 0};  // index in m_history of the last save that exited 0
};

// ---------------------------------------------------------------------------------------------------

uint64_t envNumber(const char* _name, uint64_t _default) {
    const char* value = std::getenv(_name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : _default;
}

class PowerCutCampaign : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Thousands of runs: the sanitizer's leak check at every exit would cost more than the run.
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string value = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", value.c_str(), 1);
        // The boards on a RAM file system when there is one: every step copies one.
        const char* tmp = std::getenv("TMPDIR");
        if ((tmp == nullptr || *tmp == '\0') && ::access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
        // Images of 128 KiB are made and dropped at every step: keep them on the heap instead of
        // mapping fresh zeroed pages for each (page faults were a fifth of the test's time).
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
    }
};

void printOutcome(const Outcome& _out, uint64_t _seed, uint64_t _scenarios) {
    for (const std::string& r : _out.reports) std::printf("campaign: FAILED %s\n", r.c_str());
    std::printf(
        "campaign: %u cuts, %u environments lost (seed %llu, %llu scenarios, %u uncut commands refused)\n",
        _out.cuts, _out.lost, static_cast<unsigned long long>(_seed),
        static_cast<unsigned long long>(_scenarios), _out.refused);
    std::fflush(stdout);
}

TEST_F(PowerCutCampaign, SeededRun) {
    const uint64_t seed = envNumber("BOOTVARCTL_CAMPAIGN_SEED", 1);
    Outcome out;
    if (std::getenv("BOOTVARCTL_CAMPAIGN_SCENARIO") != nullptr) {
        const uint64_t index = envNumber("BOOTVARCTL_CAMPAIGN_SCENARIO", 0);
        Scenario(seed, index, true).run(out);
        printOutcome(out, seed, 1);
    } else {
        const uint64_t cuts = envNumber("BOOTVARCTL_CAMPAIGN_CUTS", CAMPAIGN_DEFAULT_CUTS);
        unsigned long long job = 0, jobs = 1;
        const char* spec = std::getenv("BOOTVARCTL_CAMPAIGN_JOB");
        if (spec != nullptr) {
            ASSERT_EQ(std::sscanf(spec, "%llu/%llu", &job, &jobs), 2) << spec;
        }
        ASSERT_LT(job, jobs);
        uint64_t scenarios = 0;
        unsigned nextReport = 10000;  // long runs show how far they got
        for (uint64_t index = job; out.cuts < cuts; index += jobs, ++scenarios) {
            Scenario(seed, index, false).run(out);
            if (out.cuts >= nextReport) {
                std::printf("campaign: so far %u cuts, %u environments lost\n", out.cuts, out.lost);
                std::fflush(stdout);
                nextReport += 10000;
            }
        }
        printOutcome(out, seed, scenarios);
    }
    EXPECT_EQ(out.lost, 0u);
    EXPECT_EQ(out.failures, 0u);
    RecordProperty("cuts", static_cast<int>(out.cuts));
}

// Scenarios that once broke an invariant, from tests/campaign/regressions.txt: "SEED SCENARIO", an
// optional "expect-failure" while the fault is still open, and a comment after "#".
struct Regression {
    uint64_t seed, scenario;
    bool expectFailure;
};

void PrintTo(const Regression& _r, std::ostream* _os) {
    *_os << "seed " << _r.seed << " scenario " << _r.scenario
         << (_r.expectFailure ? " (expect-failure)" : "");
}

std::vector<Regression> loadRegressions() {
    std::vector<Regression> list;
    std::ifstream in(CAMPAIGN_REGRESSIONS);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        Regression r{0, 0, false};
        std::string mark;
        if (!(fields >> r.seed >> r.scenario)) continue;
        r.expectFailure = (fields >> mark) && mark == "expect-failure";
        list.push_back(r);
    }
    return list;
}

class CampaignRegression : public PowerCutCampaign, public testing::WithParamInterface<Regression> {};

TEST_P(CampaignRegression, Replay) {
    const Regression& r = GetParam();
    Outcome out;
    Scenario(r.seed, r.scenario, true).run(out);
    printOutcome(out, r.seed, 1);
    if (r.expectFailure) {
        EXPECT_GT(out.lost + out.failures, 0u) << "the scenario passes now: drop its expect-failure mark";
    } else {
        EXPECT_EQ(out.lost, 0u);
        EXPECT_EQ(out.failures, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Regressions, CampaignRegression, testing::ValuesIn(loadRegressions()),
                         [](const testing::TestParamInfo<Regression>& _p) {
                             return "seed" + std::to_string(_p.param.seed) + "_scenario" +
                                    std::to_string(_p.param.scenario);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CampaignRegression);

}  // namespace
