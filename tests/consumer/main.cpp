// A program of the board's own software built against an installed bootenv library, through its
// CMake package (CMakeLists.txt beside it) or its pkg-config file. It references every class and free
// function of the installed headers, so that its link fails where one is missing, and it runs
// without flash: it prints one line and exits with 0 when the library answers as documented.
//
//   bootenv_consumer               the checks that need no device
//   bootenv_consumer --flash FILE  also reads the SPI flash's environment copy 0 into FILE
#include <DeviceLock.h>
#include <EnvTransaction.h>
#include <Environment.h>
#include <SerialFlash.h>
#include <SignalHold.h>
#include <sector_protect.h>

#include <cstring>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    bool ok = Environment::getDevice("/dev/env") == Environment::SerialEnv &&
              Environment::getDevice("/dev/mtd7") == Environment::NandEnv1 &&
              Environment::getDevice("/tmp/image") == Environment::NumEnvDevices;

    Environment env;
    env.setValue("bootdelay", "3");
    std::ostringstream listing;
    listing << env;
    ok = ok && env.hasKey("bootdelay") && env.getValue("bootdelay") == "3" && !env.isOpen() &&
         listing.str().find("bootdelay=3") != std::string::npos;

    setSectorSize(65536);
    ok = ok && isSectorSizeSet() && getSectorFromAddress(0x70000) == 0x80 &&
         getSectorStart(0x40) == 0x60000 && getSelectionSize(0xC0) == 0x20000;
    unprotectSectors(0xFF);
    protectSector(0x60000);
    ok = ok && isProtected(0x40) && !isProtected(0x80) && protectSectors(0x80) == 0xC0 &&
         unprotectSector(0x60000) == 0x80 && std::strcmp(devicePath, "/dev/spi_m25p40") == 0;

    // A node that does not exist: the lock is not held, and nothing is printed.
    const DeviceLock lock("/nonexistent/bootenv-consumer");
    ok = ok && !lock.isHeld() && DeviceLock::heldSince(-1) == 0;
    ok = ok && Environment::nameRefusal("a=b") == "Variable name must not contain '='" &&
         Environment::nameRefusal("bootdelay").empty();
    {
        // A transaction on a location that does not exist holds nothing and reads nothing.
        const SignalHold held;
        Environment other;
        EnvTransaction change(other, "/nonexistent/bootenv-consumer");
        (void)change;
    }

    if (argc == 3 && std::strcmp(argv[1], "--flash") == 0) {
        SerialFlash flash;
        const ScopedSectorUnprotect guard(0);
        flash.readEnvironment0(argv[2]);
    }

    std::cout << (ok ? "bootenv consumer: ok" : "bootenv consumer: the library answered wrongly")
              << std::endl;
    return ok ? 0 : 1;
}
