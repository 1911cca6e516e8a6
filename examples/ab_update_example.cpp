// The two halves of an A/B update, as a board's update agent and its boot-success service make them
// with the library.
//
//   ab_update_example LOCATION switch SLOT    the update agent, once the new system is in slot SLOT
//   ab_update_example LOCATION boot-success   run once the new system has started and is healthy
//
// LOCATION is an environment location as the tool names it ("/dev/env", "/dev/mtd7", ...). The boot
// loader starts the slot in boot_part; while upgrade_available is set it counts its starts in
// bootcount and falls back to the other slot when the count runs out.
//
// Each half is one transaction (EnvTransaction): the location's locks from before the read to the
// end of the save, and a single save of every change, so that a power cut leaves the board with the
// old variables or with all of the new ones, never with some of them.
//
// Exit status: 0 done (or nothing to do), 1 the location could not be read or saved, 2 usage.
#include <iostream>
#include <string>

#include "EnvTransaction.h"
#include "Environment.h"

namespace {

int usage(const char* _name) {
    std::cerr << "usage: " << _name << " LOCATION switch SLOT | LOCATION boot-success" << std::endl;
    return 2;
}

// How the read went: a valid environment read whole; read whole, but no copy holds a valid one (a
// new board, whose boot loader starts from its built-in defaults); or not read whole, when a save
// could lose the newer copy.
enum class Read { Valid, NoEnvironment, Failed };

Read readLocation(EnvTransaction& _change, const Environment& _env, const std::string& _location) {
    const bool valid = _change.read();
    if (!_env.isReadWhole()) {
        std::cerr << "the environment of " << _location << " could not be read whole, not changing it"
                  << std::endl;
        return Read::Failed;
    }
    return valid ? Read::Valid : Read::NoEnvironment;
}

// The update agent: the new slot, the trial flag and a fresh count, in one save.
int switchSlot(const std::string& _location, const std::string& _slot) {
    Environment env;
    EnvTransaction change(env, _location);
    switch (readLocation(change, env, _location)) {
        case Read::Valid:
            break;
        case Read::NoEnvironment:
            // A save would store these three variables alone, and the boot loader would take them for
            // the whole environment: without its boot command.
            std::cerr << _location << " holds no environment; copy a complete one there first" << std::endl;
            return 1;
        case Read::Failed:
            return 1;
    }
    env.setValue("boot_part", _slot);
    env.setValue("upgrade_available", "1");
    env.setValue("bootcount", "0");
    if (!change.save()) {
        std::cerr << "switching to slot " << _slot << " failed; the board starts as before" << std::endl;
        return 1;
    }
    std::cout << "next start: slot " << _slot << " on trial" << std::endl;
    return 0;
}

// The boot-success step: the trial is over. It saves only when there is something to clear, so that
// a board that starts every day does not erase its flash every day.
int bootSuccess(const std::string& _location) {
    Environment env;
    EnvTransaction change(env, _location);
    const Read read = readLocation(change, env, _location);
    if (read == Read::Failed) {
        return 1;
    }
    if (read == Read::NoEnvironment || (!env.hasKey("upgrade_available") && !env.hasKey("bootcount"))) {
        std::cout << "nothing to clear" << std::endl;
        return 0;
    }
    env.setValue("upgrade_available", "");
    env.setValue("bootcount", "");
    if (!change.save()) {
        std::cerr << "clearing the trial failed; the boot loader keeps counting" << std::endl;
        return 1;
    }
    std::cout << "trial cleared" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[2]) == "switch") {
        return switchSlot(argv[1], argv[3]);
    }
    if (argc == 3 && std::string(argv[2]) == "boot-success") {
        return bootSuccess(argv[1]);
    }
    return usage(argv[0]);
}
