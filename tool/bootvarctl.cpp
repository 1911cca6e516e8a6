// bootvarctl: prints and changes the boot loader's environment.
//
//   bootvarctl device                       print all variables
//   bootvarctl device VAR                   print the value of VAR on standard output
//   bootvarctl device VAR VAL               set VAR to VAL; VAL="" erases VAR
//   bootvarctl deviceSource deviceTarget    copy the environment (target begins with "/")
//
// Only the usage text and a printed value go to standard output, so a boot
// script can capture a value from it alone. Everything else goes to standard
// error. Exit status: 0 on success, 255 on failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "EnvTransaction.h"
#include "Environment.h"

namespace {

void printError(const std::string& _line) { std::cerr << _line + "\n" << std::flush; }

int printUsage(char* argv[]) {
    const std::string name = (argv != nullptr && argv[0] != nullptr) ? argv[0] : "bootvarctl";
    std::cout << "Usage: \n"
              << name << " device \n"
              << "\t Print all environment variables\n"
              << name << " device VAR\n"
              << "\t Print value of variable VAR\n"
              << name << " device VAR VAL\n"
              << "\t Set variable VAR to value VAL. VAL=\"\" to erase VAR\n"
              << name << " deviceSource deviceTarget\n"
              << "\t Copy environment from deviceSource to deviceTarget\n"
              << std::flush;
    return -1;
}

int printAll(Environment& _env) {
    std::cerr << _env;
    return _env.isValid() ? 0 : -1;
}

int printOne(Environment& _env, const std::string& _key) {
    const std::string value = _env.getValue(_key);
    if (value.empty()) {
        printError("value not set");
        return -1;
    }
    std::cout << value << std::flush;
    // A script reads the value from standard output: a value that did not get
    // there (a full disk, a closed pipe) is a failure, not an empty success.
    if (!std::cout) {
        printError("Could not write the value to standard output");
        return -1;
    }
    return 0;
}

// A set or erase: the location's locks from before its copies are read until the save has
// ended (EnvTransaction), so that no other command saves in between.
int setOrErase(Environment& _env, const std::string& _path, const std::string& _key,
               const std::string& _value) {
    EnvTransaction change(_env, _path);
    // Its result is not tested: the checks below judge what the read left.
    change.read();
    // A name the boot loader could not use is refused before anything else.
    const std::string refusal = Environment::nameRefusal(_key);
    if (!refusal.empty()) {
        printError(refusal);
        return -1;
    }
    // The new image holds the variables read plus this change: when a copy
    // could not be read, the read ones may not be the location's, and a save
    // would replace the newer environment with an older one or with this
    // change alone. A device that is not open is refused by the save itself.
    if (_env.isOpen() && !_env.isReadWhole()) {
        printError("Environment could not be read, not saving");
        return -1;
    }
    // A path can name any partition, and a typo one holding a boot image or a
    // file system: write only where an environment is, or nothing at all.
    const bool knownDevice = Environment::getDevice(_path) != Environment::NumEnvDevices;
    if (!knownDevice && _env.isOpen() && !_env.isValid() && !_env.isErased()) {
        printError(_path +
                   " holds no environment and is not erased, nothing written; erase it first to store an "
                   "environment there");
        return -1;
    }
    _env.setValue(_key, _value);
    if (!change.save()) {
        return -1;
    }
    std::cerr << _env;
    return 0;
}

// A copy: the target's locks first, then the source is read, so that a save on the target at the
// same time comes wholly before the copy or wholly after it. Only the target's locks are taken: two
// copies in opposite directions cannot wait for each other.
int copy(Environment& _env, const std::string& _source, const std::string& _target) {
    EnvTransaction change(_env, _target);
    if (!change.copyFrom(_source)) {
        return -1;
    }
    if (!change.save()) {
        printError("writing failed");
        return -1;
    }
    std::cerr << _env;
    return 0;
}

// Descriptors 0, 1 and 2 that the caller left closed are opened on /dev/null.
// Otherwise the first device opened would get one of them, and the value or a
// message written to that stream would go into the flash.
void openStandardDescriptors() {
    // Taken in order, so each open gets the lowest free number: the one closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened > 2) {
                ::close(opened);
            }
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    openStandardDescriptors();
    Environment env;
    std::cerr << "bootvarctl compiled on " __DATE__ " at " __TIME__ "\n" << std::flush;
    if (argc < 2) {
        return printUsage(argv);
    }

    const std::string fd = argv[1];
    if (argc > 3) {
        return setOrErase(env, fd, argv[2], argv[3]);
    }
    if (argc == 3 && argv[2][0] == '/') {
        return copy(env, fd, argv[2]);
    }
    // The reading commands take no lock. The read's result is not tested: the command runs on
    // whatever it left, and a failure shows in its output and exit status.
    env.openLocation(fd);
    if (argc == 2) {
        return printAll(env);
    }
    const std::string arg = argv[2];
    return printOne(env, arg);
}
