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
#include <iostream>
#include <string>

#include "Environment.h"

namespace {

// Size of the single image on a device given by path, at offset 0.
const int kPathEnvSize = 65536;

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
    return 0;
}

int setOrErase(Environment& _env, const std::string& _key, const std::string& _value) {
    // A name holding "=" would be stored as a record that reads back as another
    // variable (split at its first "="), silently replacing that one's value.
    if (_key.find('=') != std::string::npos) {
        printError("Variable name must not contain '='");
        return -1;
    }
    _env.setValue(_key, _value);
    if (!_env.save()) {
        return -1;
    }
    std::cerr << _env;
    return 0;
}

int copy(Environment& _env, const std::string& _source, const std::string& _target) {
    printError("Copying environment from '" + _source + "' to '" + _target + "'...");
    // The variables of the source stay loaded; the target's copies are examined
    // and its current one chosen, but nothing of it is loaded.
    if (!_env.openDevice(Environment::getDevice(_target), false)) {
        printError("Target device invalid");
        return -1;
    }
    if (!_env.save()) {
        printError("writing failed");
        return -1;
    }
    std::cerr << _env;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    Environment env;
    std::cerr << "bootvarctl compiled on " __DATE__ " at " __TIME__ "\n" << std::flush;
    if (argc < 2) {
        return printUsage(argv);
    }

    const std::string fd = argv[1];
    const Environment::EnvDevice dev = Environment::getDevice(fd);
    // Neither result is tested: every command runs on whatever the open and the
    // read left, and a failure shows in its output and exit status.
    if (dev != Environment::NumEnvDevices) {
        env.openDevice(dev, true);
    } else {
        env.openDevice(fd, kPathEnvSize, 0);
        env.readEnvironment(true);
    }

    if (argc == 2) {
        return printAll(env);
    }
    if (argc > 3) {
        return setOrErase(env, argv[2], argv[3]);
    }
    const std::string arg = argv[2];
    if (!arg.empty() && arg[0] == '/') {
        return copy(env, fd, arg);
    }
    return printOne(env, arg);
}
