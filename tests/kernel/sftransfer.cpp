// sftransfer: one SerialFlash transfer per run, for the SPI NOR guest's scenarios.
//
//   sftransfer read|write bootstrap|uboot|env0|env1 FILE
//
// It calls the library's read or write of the region named and nothing else, so that a scenario
// sees exactly what SerialFlash prints and leaves in the flash and in the lock bits.
#include <cstring>
#include <iostream>
#include <string>

#include "SerialFlash.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::cerr << "usage: sftransfer read|write bootstrap|uboot|env0|env1 FILE" << std::endl;
        return 2;
    }
    const bool write = std::strcmp(argv[1], "write") == 0;
    const std::string region = argv[2];
    const std::string path = argv[3];
    using Transfer = void (SerialFlash::*)(const std::string&);
    Transfer transfer = nullptr;
    if (region == "bootstrap") {
        transfer = write ? &SerialFlash::writeBootstrap : &SerialFlash::readBootstrap;
    } else if (region == "uboot") {
        transfer = write ? &SerialFlash::writeUboot : &SerialFlash::readUboot;
    } else if (region == "env0") {
        transfer = write ? &SerialFlash::writeEnvironment0 : &SerialFlash::readEnvironment0;
    } else if (region == "env1") {
        transfer = write ? &SerialFlash::writeEnvironment1 : &SerialFlash::readEnvironment1;
    } else {
        std::cerr << "sftransfer: unknown region " << region << std::endl;
        return 2;
    }
    SerialFlash flash;
    (flash.*transfer)(path);
    return 0;
}
