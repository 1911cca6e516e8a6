// How a board-update script uses SerialFlash: keep copies of the boot loader and the bootstrap as they
// are on the flash, put a new bootstrap in place, and read it back to check it before the board is
// restarted.
//
//   board_update_example NEW_BOOTSTRAP BACKUP_DIR
//
// SerialFlash reports failures only as messages, so the script judges the update by what it reads
// back: the new image at the start of the bootstrap region, the rest of the region erased.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "SerialFlash.h"

namespace {

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " NEW_BOOTSTRAP BACKUP_DIR" << std::endl;
        return 2;
    }
    const std::string newBootstrap = argv[1];
    const std::string backupDir = argv[2];

    SerialFlash flash;

    // Copies of what the board starts from now, to put back if the new bootstrap does not work.
    flash.readUboot(backupDir + "/uboot.img");
    flash.readBootstrap(backupDir + "/bootstrap.img");

    flash.writeBootstrap(newBootstrap);

    const std::string checkPath = backupDir + "/bootstrap-check.img";
    flash.readBootstrap(checkPath);
    const std::vector<char> wanted = readFile(newBootstrap);
    const std::vector<char> region = readFile(checkPath);
    bool ok = !wanted.empty() && wanted.size() <= region.size();
    for (size_t i = 0; ok && i < region.size(); ++i) {
        ok = region[i] == (i < wanted.size() ? wanted[i] : char(0xFF));
    }
    if (!ok) {
        std::cerr << "bootstrap update failed: " << checkPath << " does not hold " << newBootstrap
                  << std::endl;
        return 1;
    }
    std::cout << "bootstrap updated: " << wanted.size() << " bytes" << std::endl;
    return 0;
}
