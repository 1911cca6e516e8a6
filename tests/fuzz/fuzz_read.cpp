// Fuzz target: arbitrary flash contents through the tool's read path.
//
// The input becomes both copies of one known device and the image of a device given by path (see
// FuzzBoard.h), optionally with a fault of the simulated driver. Each is then read as the tool does
// it: openDevice with a known device, or openDevice by path and readEnvironment; then the summary,
// getValue and hasKey; the input's key also goes through getDevice. AddressSanitizer and
// UndefinedBehaviorSanitizer watch the memory; without a fault, the result is also checked against
// an independent reading of the same bytes. With or without a fault, reading must not issue a
// single erase or write.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Environment.h"
#include "FuzzBoard.h"

namespace {

// Faults 1 to 4 hit opening and reading; the others (erase, write) never fire on the read path.
bool readFault(const FuzzInput& _in) { return _in.fault >= 1 && _in.fault <= 4; }

// What the summary after opening a known device may be: that of a valid copy, the one chosen,
// or, when neither copy is valid, that of copy 0 with its CRC failed and no variables.
std::vector<std::string> knownDeviceSummaries(const FuzzInput& _in) {
    std::vector<std::string> options;
    for (int i = 0; i < 2; ++i) {
        if (_in.valid[i]) options.push_back(summaryText(_in.copy[i][4], true, parseImage(_in.copy[i])));
    }
    if (options.empty()) options.push_back(summaryText(_in.copy[0][4], false, {}));
    return options;
}

void checkKnownDevice(const FuzzInput& _in) {
    Environment env;
    const bool opened = env.openDevice(_in.device, true);
    const std::string summary = summaryOf(env);
    const std::string value = env.getValue(_in.key);
    if (readFault(_in)) return;

    const std::vector<std::string> options = knownDeviceSummaries(_in);
    bool matched = false;
    for (const std::string& o : options) matched = matched || o == summary;
    FUZZ_CHECK(matched,
               std::string("summary of ") + devicePath(_in.device) + " is none of the copies':\n" + summary);
    const bool anyValid = _in.valid[0] || _in.valid[1];
    FUZZ_CHECK(opened == anyValid, "openDevice result does not match the copies' CRCs");
    FUZZ_CHECK(env.isValid() == anyValid, "isValid does not match the copies' CRCs");
}

void checkPathDevice(const FuzzInput& _in) {
    Environment env;
    const bool opened = env.openDevice(_in.path(), kPathRegionSize, 0);
    const bool read = env.readEnvironment(true);
    const std::string summary = summaryOf(env);
    const std::string value = env.getValue(_in.key);
    if (readFault(_in)) return;

    FUZZ_CHECK(opened, std::string("cannot open ") + _in.path());
    const bool valid = _in.pathValid;
    FUZZ_CHECK(read == valid, "readEnvironment result does not match the image's CRC");
    const VarMap vars = valid ? parseImage(_in.pathImage) : VarMap();
    FUZZ_CHECK(summary == summaryText(_in.pathImage[4], valid, vars),
               "summary of the path device:\n" + summary);
    const auto it = vars.find(_in.key);
    FUZZ_CHECK(value == (it == vars.end() ? std::string() : it->second), "getValue of the path device");
    FUZZ_CHECK(env.hasKey(_in.key) == (it != vars.end()), "hasKey of the path device");
}

// The key as a device argument: a known device exactly when it is one of the four paths.
void checkDeviceLookup(const FuzzInput& _in) {
    const Environment::EnvDevice found = Environment::getDevice(_in.key);
    Environment::EnvDevice expected = Environment::NumEnvDevices;
    for (int d = Environment::NandEnv; d < Environment::NumEnvDevices; ++d) {
        if (_in.key == devicePath(static_cast<Environment::EnvDevice>(d)))
            expected = static_cast<Environment::EnvDevice>(d);
    }
    FUZZ_CHECK(found == expected, "getDevice of \"" + _in.key + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzBoardInitialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzInput in = decodeInput(data, size);
    loadBoard(in);
    setFaults(faultText(in.fault, in.faultK));
    checkKnownDevice(in);
    setFaults(faultText(in.fault, in.faultK));
    checkPathDevice(in);
    checkDeviceLookup(in);
    // Reading never erases or writes.
    for (const FlashChange& c : flashChanges()) fuzzFail("the read path changed flash: " + c.line);
    return 0;
}
