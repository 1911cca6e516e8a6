// Fuzz target: arbitrary flash contents, read, changed and saved as the set command does it.
//
// The input's regions go on the board (see FuzzBoard.h); the environment is opened like the tool
// opens its first argument (a known device, or a device given by path), the input's key is set to
// its value (an empty value erases it) and save runs, optionally with a fault of the simulated
// driver injected during the save only. In copy mode the device given by path is read, the key set
// on top, the known device opened as the copy command's target, and saved onto. Then:
//   - no byte outside the device's environment regions has changed, and the SPI flash is locked;
//   - without a fault, save succeeds exactly when the records fit, a refused save leaves every byte
//     as it was, and a successful one leaves the environment holding exactly the variables saved,
//     both in the object and for a fresh read of the device (the next start of the board);
//   - with a fault, a save that reports success must also have stored exactly those variables, and
//     a failed save on a known device leaves the board starting with the old or the new variables.
// On "/dev//env" (the serial device's node by another name, its sectors locked) no save can
// succeed. Names cannot hold NUL or "=" on the tool's command line (the tool refuses "="), so the
// key is cleaned of both and the value of NUL before it is set; a name left empty is refused by
// setValue, and the save then fails without touching the flash.
// A fault that hits reading (a short or failed read, a failed open or geometry query) is also
// injected, on a fresh board, while the device is opened and read, and the change saved only as
// the tool would: when every copy was read whole (and, on a device given by path, the region holds
// an environment or is erased). The location then holds either its old variables or the old ones
// with the change.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Environment.h"
#include "FuzzBoard.h"

namespace {

struct Loaded {
    VarMap vars;
    bool valid = false;  // read from a copy with a matching CRC
};

// Which image the open loaded, found by its summary among the candidates.
Loaded loadedVariables(const FuzzInput& _in, bool _onPath, const std::string& _summary) {
    if (_onPath) {
        return {_in.pathValid ? parseImage(_in.pathImage) : VarMap(), _in.pathValid};
    }
    for (int i = 0; i < 2; ++i) {
        if (_in.valid[i] && summaryText(_in.copy[i][4], true, parseImage(_in.copy[i])) == _summary) {
            return {parseImage(_in.copy[i]), true};
        }
    }
    FUZZ_CHECK(!_in.valid[0] && !_in.valid[1], "summary matches no valid copy:\n" + _summary);
    return {VarMap(), false};
}

std::string without(std::string _s, const std::string& _chars) {
    _s.erase(
        std::remove_if(_s.begin(), _s.end(), [&](char _c) { return _chars.find(_c) != std::string::npos; }),
        _s.end());
    return _s;
}

// The records and the terminating empty record inside the region.
bool recordsFit(const VarMap& _vars, size_t _size) {
    size_t offset = 5;
    for (const auto& v : _vars) {
        const size_t record = v.first.size() + v.second.size() + 2;
        if (offset + record > _size) return false;
        offset += record;
    }
    return offset < _size;
}

// The board's next start: a fresh environment opened like the tool opens the device.
std::string nextStart(const FuzzInput& _in, bool _onPath, bool* _ok) {
    Environment env;
    if (_onPath) {
        env.openDevice(_in.path(), kPathRegionSize, 0);
        *_ok = env.readEnvironment(true);
    } else {
        *_ok = env.openDevice(_in.device, true);
    }
    return variablesOf(summaryOf(env));
}

struct Region {
    uint64_t start, length;  // within the device node
};

// Every erase and write of the save lies inside the device's environment regions, and on its node.
void checkChangesInside(const std::string& _node, const std::vector<Region>& _regions) {
    for (const FlashChange& c : flashChanges()) {
        bool inside = false;
        for (const Region& r : _regions) {
            inside = inside || (c.start >= r.start && c.start + c.length <= r.start + r.length);
        }
        FUZZ_CHECK(c.node == _node && inside, "flash changed outside the environment: " + c.line);
    }
}

// The same change with the fault injected while the device is opened and read, saved only as the
// tool saves: the location ends with its old variables, or with the old ones and the change.
void checkFaultWhileReading(const FuzzInput& _in, bool _onPath, const std::string& _key,
                            const std::string& _value) {
    loadBoard(_in);
    const Environment::EnvDevice target = _in.device;
    bool wasValid = false;
    const std::string before = nextStart(_in, _onPath && !_in.copyToKnown, &wasValid);

    Environment env;
    setFaults(faultText(_in.fault, _in.faultK));
    bool save = true;
    if (_in.copyToKnown) {
        // The copy command: only from a source read whole with a valid CRC, onto a target that opens.
        save = env.openDevice(_in.path(), kPathRegionSize, 0) && env.readEnvironment(true);
        if (save) {
            env.setValue(_key, _value);
            save = env.openToReplace(target);
        }
    } else {
        if (_onPath) {
            env.openDevice(_in.path(), kPathRegionSize, 0);
            env.readEnvironment(true);
        } else {
            env.openDevice(target, true);
        }
        save = env.isOpen() && env.isReadWhole() && (!_onPath || env.isValid() || env.isErased());
        env.setValue(_key, _value);
    }
    setFaults("");
    // What a save may store: the variables of a read without the fault, with the change.
    Environment clean;
    if (_in.copyToKnown || _onPath) {
        clean.openDevice(_in.path(), kPathRegionSize, 0);
        clean.readEnvironment(true);
    } else {
        clean.openDevice(target, true);
    }
    clean.setValue(_key, _value);
    const std::string after = variablesOf(summaryOf(clean));
    const bool saved = save && env.save();
    bool startOk = false;
    const std::string atStart = nextStart(_in, _onPath && !_in.copyToKnown, &startOk);
    const bool old = (wasValid ? startOk : !startOk) && atStart == before;
    FUZZ_CHECK(old || (saved && startOk && atStart == after),
               "a fault while reading left the location holding:\n" + atStart + "instead of:\n" + before +
                   (saved ? "or:\n" + after : std::string()));
    FUZZ_CHECK(saved || old, "a save that was not made changed the location");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzBoardInitialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzInput in = decodeInput(data, size);
    loadBoard(in);

    // Where the save goes: the device given by path, or the known device (also for a copy).
    const bool onPath = in.savePath && !in.copyToKnown;
    Environment env;
    const std::string node = onPath ? in.path() : devicePath(in.device);
    const size_t regionBytes = onPath ? kPathRegionSize : static_cast<size_t>(regionSize(in.device));
    Loaded old;
    VarMap vars;
    if (in.copyToKnown) {
        // What the target holds before, then the source's variables, read as the copy command
        // reads them.
        {
            Environment target;
            target.openDevice(in.device, true);
            old = loadedVariables(in, false, summaryOf(target));
        }
        env.openDevice(in.path(), kPathRegionSize, 0);
        env.readEnvironment(true);
        if (in.pathValid) vars = parseImage(in.pathImage);
    } else {
        if (onPath) {
            env.openDevice(node, kPathRegionSize, 0);
            env.readEnvironment(true);
        } else {
            env.openDevice(in.device, true);
        }
        old = loadedVariables(in, onPath, summaryOf(env));
        vars = old.vars;
    }

    const std::string key = without(in.key, std::string("=\0", 2));
    const std::string value = without(in.value, std::string(1, '\0'));
    const bool setsKey = !in.key.empty() || !in.value.empty();
    const bool refusedName = setsKey && key.empty();
    if (setsKey) {
        env.setValue(key, value);
    }
    if (setsKey && !refusedName) {
        if (value.empty()) {
            vars.erase(key);
        } else {
            vars[key] = value;
        }
    }
    const std::string expected = variableLines(vars);
    FUZZ_CHECK(variablesOf(summaryOf(env)) == expected, "setValue");
    // A copy keeps the variables and examines the target's copies, choosing its current one.
    if (in.copyToKnown) FUZZ_CHECK(env.openToReplace(in.device), "the copy target does not open");

    // Where the save may write: the two copies, or the single region of a device given by path
    // (on a NAND partition the whole erase block around it: the block is the smallest erase).
    std::vector<Region> regions;
    if (onPath) {
        regions.push_back({0, in.pathNand ? 0x20000u : static_cast<uint64_t>(kPathRegionSize)});
    } else {
        for (int i = 0; i < 2; ++i) regions.push_back({copyOffset(in.device, i), regionBytes});
    }

    setFaults(faultText(in.fault, in.faultK));
    const bool saved = env.save();
    setFaults("");

    // Flash changes only through erase and write requests, which the simulator logs (and marks
    // when a locked sector ignored them).
    bool unchanged = true;
    for (const FlashChange& c : flashChanges()) unchanged = unchanged && c.locked;
    checkChangesInside(node, regions);
    FUZZ_CHECK(spiLockMask() == 0xFF, "the SPI flash is left unlocked");

    bool startOk = false;
    const std::string atStart = nextStart(in, onPath, &startOk);
    if (in.fault == 0) {
        // A NAND partition given by path has 128 KiB erase blocks: the 64 KiB region cannot be
        // erased. The serial device's node under another name keeps its sectors locked, so its
        // flash ignores the erases and writes.
        const bool canSave =
            !refusedName && recordsFit(vars, regionBytes) && !(onPath && (in.pathNand || in.pathAlias));
        FUZZ_CHECK(saved == canSave, saved ? "save succeeded, but it cannot have stored the variables"
                                           : "save failed, but it should have succeeded");
        if (!saved) {
            if (!(onPath && in.pathNand)) FUZZ_CHECK(unchanged, "a refused save changed the flash");
            return 0;
        }
    }
    if (saved) {
        const std::string summary = summaryOf(env);
        FUZZ_CHECK(summary.find("\nCRC check: ok\n") != std::string::npos, "summary after save: CRC not ok");
        FUZZ_CHECK(variablesOf(summary) == expected, "summary after save:\n" + summary);
        FUZZ_CHECK(startOk && atStart == expected, "save succeeded, but the next start reads " +
                                                       std::string(startOk ? "" : "(invalid) ") + ":\n" +
                                                       atStart + "instead of:\n" + expected);
    } else if (!onPath) {
        // Never without an environment, and never a mixture: the old variables or the new ones.
        const bool oldOnes = old.valid ? (startOk && atStart == variableLines(old.vars)) : !startOk;
        FUZZ_CHECK(oldOnes || (startOk && atStart == expected),
                   "failed save left the board starting with:\n" + atStart);
    }
    if (in.fault >= 1 && in.fault <= 4 && !refusedName) {
        checkFaultWhileReading(in, onPath, key, value);
    }
    return 0;
}
