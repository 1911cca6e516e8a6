// The simulated board as the test harness knows it: every device node, the chip image behind it,
// where the node lies in that chip, and where the two copies of a known environment device lie in
// the node. SimBoard, the test files and the fuzz harness take these facts from here only.
//
// The library has its own table of the known devices; it is what the tests check, so it is not
// used here. This one is written from the board's layout (tests/flashsim/README.md) and is the
// independent reference the library's table is checked against.
#pragma once

#include <cstdint>
#include <string>

namespace board {

// The chips: 1 MiB NAND partitions of eight 128 KiB erase blocks, and the M25P40 SPI NOR flash of
// eight 64 KiB sectors. A NOR device given to the simulator as an extra is a chip of the same size.
constexpr uint32_t kNandChipSize = 1u << 20;
constexpr uint32_t kNandEraseBlock = 128u << 10;
constexpr uint32_t kNorChipSize = 512u << 10;
constexpr uint32_t kNorSector = 64u << 10;
constexpr unsigned kBlocksPerChip = 8;

// A device node of the board. Known environment devices have a region size and two copy offsets;
// the SPI flash's own node has neither (regionSize 0).
struct Node {
    const char* path;
    const char* chip;   // the backing image's name without ".img" ("spi", "nand-mtd7")
    uint32_t base;      // the node's first byte within its chip
    uint32_t size;      // bytes of the node
    uint32_t chipSize;  // bytes of the whole chip
    uint32_t regionSize;
    uint32_t copy[2];  // the copies' offsets within the node
};

constexpr Node kEnvironment = {
    "/dev/environment", "nand-environment", 0, kNandChipSize, kNandChipSize, 0x20000, {0x60000, 0xC0000}};
constexpr Node kMtd1 = {"/dev/mtd1", "nand-mtd1",       0, kNandChipSize, kNandChipSize,
                        0x20000,     {0x60000, 0xC0000}};
constexpr Node kMtd7 = {"/dev/mtd7", "nand-mtd7",       0, kNandChipSize, kNandChipSize,
                        0x20000,     {0x60000, 0xC0000}};
// The SPI environment partition: sectors 6 and 7 of the SPI flash, one copy in each.
constexpr Node kSerial = {"/dev/env", "spi", 0x60000, 0x20000, kNorChipSize, 0x10000, {0x0, 0x10000}};
constexpr Node kSpiFlash = {"/dev/spi_m25p40", "spi", 0, kNorChipSize, kNorChipSize, 0, {0, 0}};

// Every node, and the known environment devices in the order of the tool's device numbers.
constexpr const Node* kNodes[] = {&kEnvironment, &kMtd1, &kMtd7, &kSpiFlash, &kSerial};
constexpr const Node* kKnownDevices[] = {&kEnvironment, &kMtd1, &kMtd7, &kSerial};
constexpr const Node* kNandDevices[] = {&kEnvironment, &kMtd1, &kMtd7};
// The chips every board has, whether or not a run has created their images yet.
constexpr const char* kChips[] = {"nand-environment", "nand-mtd1", "nand-mtd7", "spi"};

// The node at _path exactly as written (no path resolution), nullptr for any other path.
inline const Node* findNode(const std::string& _path) {
    for (const Node* node : kNodes) {
        if (_path == node->path) return node;
    }
    return nullptr;
}

// A device given to the simulator as an extra (FLASHSIM_EXTRA): its chip is named after its path
// ("/dev/mtd3" -> "extra_dev_mtd3"), its size follows its kind ("nand", "nor", or either with
// "-ro" for a read-only node), and the node is the whole chip.
inline std::string extraChip(const std::string& _path) {
    std::string name = "extra" + _path;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}
inline bool isNandKind(const std::string& _kind) { return _kind == "nand" || _kind == "nand-ro"; }
inline bool isExtraKind(const std::string& _kind) {
    return isNandKind(_kind) || _kind == "nor" || _kind == "nor-ro";
}
inline uint32_t extraChipSize(const std::string& _kind) {
    return isNandKind(_kind) ? kNandChipSize : kNorChipSize;
}

}  // namespace board
