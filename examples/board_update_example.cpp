// How a board-update program uses SerialFlash: keep copies of the boot loader and the bootstrap as
// they are on the flash, and only when both are stored put a new bootstrap in place.
//
//   board_update_example NEW_BOOTSTRAP BACKUP_DIR
//
// Exit status 0 when the bootstrap region holds the new image (the library has read it back), 1 when
// the update stopped or failed, 2 for a wrong command line. SerialFlash prints the reason of a failed
// transfer on standard output; this program adds one line of its own on standard error.
//
// The try operations tell how each transfer ended, so the program stops before anything is erased
// when a backup could not be stored (a full or read-only disk, a backup folder that is missing, a
// chip that cannot be read): without the backups a bootstrap that does not start could not be put
// back. A termination signal that arrives while the bootstrap is being written takes effect once the
// region is written and locked again (see SerialFlash.h); one before that ends the program with the
// old bootstrap in place.
#include <sys/stat.h>

#include <iostream>
#include <string>

#include "SerialFlash.h"

namespace {

using Result = SerialFlash::Result;

int stop(const std::string& why) {
    std::cerr << "bootstrap update stopped: " << why << std::endl;
    return 1;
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
    if (flash.tryReadUboot(backupDir + "/uboot.img") != Result::Done) {
        return stop("no backup of U-Boot in " + backupDir);
    }
    if (flash.tryReadBootstrap(backupDir + "/bootstrap.img") != Result::Done) {
        return stop("no backup of the bootstrap in " + backupDir);
    }

    // A bootstrap longer than its region would be cut, and a cut bootstrap does not start: such a
    // file is the wrong file. (The sector size is set: the backups above have read the chip.)
    struct stat image {};
    if (stat(newBootstrap.c_str(), &image) == 0 &&
        image.st_size > static_cast<off_t>(getSelectionSize(0x01))) {
        return stop(newBootstrap + " is longer than the bootstrap region");
    }

    const Result written = flash.tryWriteBootstrap(newBootstrap);
    if (written != Result::Done) {
        std::cerr << "bootstrap update failed: " << newBootstrap << " is not in the bootstrap region";
        if (written == Result::DeviceWriteFailed || written == Result::VerifyFailed) {
            // The region was erased: the board does not start until a bootstrap is written again.
            std::cerr << "; put " << backupDir << "/bootstrap.img back before the board restarts";
        }
        std::cerr << std::endl;
        return 1;
    }
    std::cout << "bootstrap updated: " << image.st_size << " bytes" << std::endl;
    return 0;
}
