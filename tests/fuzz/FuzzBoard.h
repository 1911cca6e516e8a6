// Shared by the two fuzz targets: how an input becomes flash contents, the simulated board those
// contents are put on, and an independent reading of an image to check the library against.
//
// The targets run with the flash simulator (libflashsim.so) preloaded, exactly as the unit tests
// and the tool do; fuzzBoardInitialize() makes the process re-execute itself with the simulator
// preloaded when it was started without it.
//
// Input layout (the same for both targets, so they share one seed corpus):
//   byte 0    bits 0-1: known device (0 /dev/environment, 1 /dev/mtd1, 2 /dev/mtd7, 3 /dev/env)
//             bit  2:   the device given by path is a NAND partition (else a NOR chip of its own)
//             bits 3-5: fault to inject (see faultText), 0 for none
//             bit  6:   save target: save on the device given by path instead of the known device
//             bit  7:   the device given by path is "/dev//env", another name of the serial device's
//                       node (its first copy; its SPI sectors stay locked, as the tool only unlocks
//                       them for the known device)
//   byte 1    bit  0:   seal copy 0 (store the CRC of its data area in its header)
//             bit  1:   seal copy 1
//             bit  2:   seal the image of the device given by path
//             bit  3:   fill the regions behind the given bytes with 0x00 instead of erased 0xFF
//             bits 4-6: K - 1, the operation the fault hits (K = 8: every such operation)
//             bit  7:   save target: copy the device given by path (with the key set on top)
//                       onto the known device, as the copy command's target
//   bytes 2-4 length of the copy-0 part, little-endian (cut to what is there)
//   byte 5    key length, byte 6 value length, byte 7 value repetitions (1 + 520 * byte)
//   then      the key, the value, the copy-0 part, the copy-1 part (everything left).
// Each part is laid at offset 0 of its region (header included), cut to the region size, and the
// rest of the region filled. The device given by path gets the copy-0 part (with "/dev//env" on
// the serial device, it is copy 0 itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Environment.h"

// The devices given by path in the fuzz runs: two simulated extra devices, and the serial
// device's node under another name.
extern const char kFuzzNorPath[];
extern const char kFuzzNandPath[];
extern const char kFuzzAliasPath[];

// Size of the single region of a device given by path (what the tool opens).
constexpr int kPathRegionSize = 65536;

struct FuzzInput {
    Environment::EnvDevice device = Environment::NandEnv;
    bool pathNand = false;
    bool pathAlias = false;
    int fault = 0;             // 0: none
    unsigned faultK = 1;       // 1-based operation count
    bool savePath = false;     // save target: work on the device given by path
    bool copyToKnown = false;  // save target: copy from the device given by path
    bool seal[2] = {false, false};
    bool sealPath = false;
    uint8_t fill = 0xFF;
    std::string key, value;
    std::vector<uint8_t> copy[2];  // full regions, as put on flash
    std::vector<uint8_t> pathImage;
    bool valid[2] = {false, false};  // the copy's CRC matches
    bool pathValid = false;

    const char* path() const { return pathAlias ? kFuzzAliasPath : pathNand ? kFuzzNandPath : kFuzzNorPath; }
};

FuzzInput decodeInput(const uint8_t* _data, size_t _size);
// The inverse, for the seed generator: a layout that decodes to the given regions (trailing fill
// bytes are dropped, the decoder puts them back).
std::vector<uint8_t> encodeInput(uint8_t _byte0, uint8_t _byte1, const std::string& _key,
                                 const std::string& _value, uint8_t _repeat,
                                 const std::vector<uint8_t>& _copy0, const std::vector<uint8_t>& _copy1,
                                 uint8_t _fill = 0xFF);

// The FLASHSIM_FAULTS text of a fault choice, "" for 0.
std::string faultText(int _fault, unsigned _k);

// Called from LLVMFuzzerInitialize: re-executes with the simulator preloaded when needed, creates
// the board folder, silences the library's messages (standard error and output) for speed unless
// FUZZ_VERBOSE is set, and checks that the simulated devices answer.
void fuzzBoardInitialize(int* _argc, char*** _argv);

// Puts the input's regions on the board (the rest of every chip holds a fixed pattern), locks the
// SPI flash as at power-on, and clears the log and the faults.
void loadBoard(const FuzzInput& _in);

// The erase and write requests since loadBoard, from the simulator's log (offsets relative to the
// node as opened).
struct FlashChange {
    std::string op, node, line;
    uint64_t start = 0, length = 0;
    bool locked = false;  // ignored by a locked SPI sector: nothing changed
};
std::vector<FlashChange> flashChanges();
// Sets FLASHSIM_FAULTS for what follows; its counters start afresh.
void setFaults(const std::string& _faults);

// The chip ("spi", "nand-mtd1", "extra_dev_mtd4", ...) behind a node.
std::string chipOf(const std::string& _node);
// SPI flash lock mask, 0xFF when never changed.
uint8_t spiLockMask();

// Region size and copy offsets of the known devices, from the harness's board layout (BoardLayout.h),
// indexed by the tool's device numbers.
int regionSize(Environment::EnvDevice _device);
uint32_t copyOffset(Environment::EnvDevice _device, int _copy);  // within the device node
uint32_t nodeBase(const std::string& _node);                     // node offset within its chip
const char* devicePath(Environment::EnvDevice _device);

// An independent reading of an image: CRC, then the records as the image format defines them.
using VarMap = std::map<std::string, std::string>;
uint32_t imageCrc(const std::vector<uint8_t>& _image);
bool imageValid(const std::vector<uint8_t>& _image);
VarMap parseImage(const std::vector<uint8_t>& _image);
// The summary the library prints for an image in its buffer and a map.
std::string summaryText(int _redNum, bool _ok, const VarMap& _vars);
// The variable lines of a summary.
std::string variableLines(const VarMap& _vars);
// The part of a printed summary behind its header lines.
std::string variablesOf(const std::string& _summary);

// The summary of an Environment as text (its messages still go to the silenced standard error).
std::string summaryOf(const Environment& _env);

// Fails the run with a message libFuzzer shows next to the input that caused it.
[[noreturn]] void fuzzFail(const std::string& _what);
#define FUZZ_CHECK(cond, what)       \
    do {                             \
        if (!(cond)) fuzzFail(what); \
    } while (0)
