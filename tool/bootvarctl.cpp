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
#include <optional>
#include <string>

#include "DeviceLock.h"
#include "Environment.h"
#include "SignalHold.h"
#include "sector_protect.h"

namespace {

// Size of the single image on a device given by path, at offset 0.
const int kPathEnvSize = 65536;

void printError(const std::string& _line) { std::cerr << _line + "\n" << std::flush; }

// What a changing command holds from before it reads the copies it may save
// over until its save has ended, so that two commands never interleave their
// saves: the lock of the location's node, then, for the serial location, the
// chip's (which SerialFlash transfers and other saves take too).
class SaveLock {
public:
    explicit SaveLock(const std::string& _node) : m_node(_node) {
        if (Environment::getDevice(_node) == Environment::SerialEnv) {
            m_chip.emplace(devicePath);
        }
    }

private:
    DeviceLock m_node;
    std::optional<DeviceLock> m_chip;
};

// A save runs to its end: a signal that arrives meanwhile (an interrupt, a termination, the broken
// pipe of a reader that went away) would stop it between an unlock and its relock, or between the
// new copy and the old one's mark. Signals are held back until the save has returned, then take
// effect with their usual action.
bool saveUninterrupted(Environment& _env) {
    const SignalHold held;
    return _env.save();
}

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

int setOrErase(Environment& _env, const std::string& _path, bool _knownDevice, const std::string& _key,
               const std::string& _value) {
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
    if (!_knownDevice && _env.isOpen() && !_env.isValid() && !_env.isErased()) {
        printError(_path +
                   " holds no environment and is not erased, nothing written; erase it first to store an "
                   "environment there");
        return -1;
    }
    _env.setValue(_key, _value);
    if (!saveUninterrupted(_env)) {
        return -1;
    }
    std::cerr << _env;
    return 0;
}

int copy(Environment& _env, bool _sourceRead, const std::string& _source, const std::string& _target) {
    // The target's environment is replaced whole: without a valid source there
    // is nothing to replace it with (a typo for the source would wipe it).
    if (!_sourceRead) {
        printError("No valid environment read from '" + _source + "', nothing copied");
        return -1;
    }
    printError("Copying environment from '" + _source + "' to '" + _target + "'...");
    // Only the target is saved over; the source has been read and is left alone.
    const Environment::EnvDevice target = Environment::getDevice(_target);
    std::optional<SaveLock> lock;
    if (target != Environment::NumEnvDevices) {
        lock.emplace(_target);
    }
    // The variables of the source stay loaded; the target's copies are examined
    // and its current one chosen, but nothing of it is loaded.
    if (!_env.openDevice(target, false)) {
        printError("Target device invalid");
        return -1;
    }
    if (!saveUninterrupted(_env)) {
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
    const Environment::EnvDevice dev = Environment::getDevice(fd);
    // A set or erase may save over the copies it is about to read.
    std::optional<SaveLock> lock;
    if (argc > 3) {
        lock.emplace(fd);
    }
    // Neither result is tested: every command runs on whatever the open and the
    // read left, and a failure shows in its output and exit status.
    bool read = false;
    if (dev != Environment::NumEnvDevices) {
        read = env.openDevice(dev, true);
    } else {
        read = env.openDevice(fd, kPathEnvSize, 0) && env.readEnvironment(true);
    }

    if (argc == 2) {
        return printAll(env);
    }
    if (argc > 3) {
        return setOrErase(env, fd, dev != Environment::NumEnvDevices, argv[2], argv[3]);
    }
    const std::string arg = argv[2];
    if (!arg.empty() && arg[0] == '/') {
        return copy(env, read, fd, arg);
    }
    return printOne(env, arg);
}
