// One change of one environment location, made the safe way: the way the tool makes it, and the
// way a board's own program (an update agent, a boot-success service) should.
//
//   Environment env;
//   EnvTransaction change(env, "/dev/env");     // waits for the location's locks
//   if (!change.read()) ...                      // every copy examined, the variables loaded
//   env.setValue("boot_part", "b");              // any number of changes
//   env.setValue("upgrade_available", "1");
//   if (!change.save()) ...                      // one save of them all
//
// From construction to destruction the object holds the location's lock (DeviceLock), and for
// "/dev/env" the SPI flash chip's after it, the order every saver takes them in. No other process
// can then save over the location between this read and this save, and none sees this save half
// done. The save holds signals back from before its first unlock until it has ended (SignalHold.h;
// Environment::save() does so itself). Waiting for the locks is silent and unbounded; a lock the
// kernel cannot give is gone without (DeviceLock.h).
//
// A failed save() leaves the location as it was and the Environment on the copy that was current,
// with its image and the variables to save: save() may simply be called again while the object
// lives (Environment.h, save()).
//
// Keep the object only as long as the change takes: while it lives, every other process that
// changes the location waits. Do not take the chip's lock ("/dev/spi_m25p40") yourself before a
// transaction on "/dev/env": the location's lock comes first.
#ifndef BOOTENV_ENVTRANSACTION_H
#define BOOTENV_ENVTRANSACTION_H

#include <optional>
#include <string>

#include "DeviceLock.h"
#include "Environment.h"

class EnvTransaction {
public:
    // Waits for the locks of the location _location, named as the tool names it: one of the four
    // known devices' paths, or any other device. Nothing is read yet.
    EnvTransaction(Environment& _env, const std::string& _location);

    EnvTransaction(const EnvTransaction&) = delete;
    EnvTransaction& operator=(const EnvTransaction&) = delete;

    // Opens and reads the location into the environment (Environment::openLocation): its device
    // report, its current copy's variables. True when a valid environment was loaded. Then
    // env.isReadWhole() tells whether a save keeps what the location held (every copy read whole);
    // where no copy is valid, a save writes an environment of the variables set alone.
    bool read();

    // A copy of another location onto this one, a known device. Reads _source (its device report;
    // its lock is not taken, it is only read), and needs every copy of it read whole and its
    // current one valid, else prints "No valid environment read from '<source>', nothing copied".
    // Then prints "Copying environment from '<source>' to '<location>'..." and opens this location
    // to replace its environment with those variables (Environment::openToReplace); where it is no
    // known device or cannot be opened, prints "Target device invalid". True when save() may follow.
    bool copyFrom(const std::string& _source);

    // Saves the variables into the location (Environment::save). True when the new image was
    // written and verified.
    bool save();

private:
    Environment& m_env;
    std::string m_location;
    DeviceLock m_locationLock;
    std::optional<DeviceLock> m_chipLock;
};

#endif  // BOOTENV_ENVTRANSACTION_H
