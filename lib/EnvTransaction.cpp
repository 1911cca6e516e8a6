#include "EnvTransaction.h"

#include <iostream>

#include "sector_protect.h"

namespace {

void printLine(const std::string& _line) { std::cerr << _line + "\n" << std::flush; }

}  // namespace

EnvTransaction::EnvTransaction(Environment& _env, const std::string& _location)
    : m_env(_env), m_location(_location), m_locationLock(_location) {
    // The serial location lies on the SPI flash: its chip's lock too, after the location's.
    if (Environment::getDevice(_location) == Environment::SerialEnv) {
        m_chipLock.emplace(devicePath);
    }
}

bool EnvTransaction::read() { return m_env.openLocation(m_location); }

bool EnvTransaction::copyFrom(const std::string& _source) {
    // The target's environment is replaced whole: without a valid source read whole there is
    // nothing to replace it with (a typo for the source would wipe it, and a copy not read may be
    // the newer one).
    const bool sourceRead = m_env.openLocation(_source) && m_env.isReadWhole();
    if (!sourceRead) {
        printLine("No valid environment read from '" + _source + "', nothing copied");
        return false;
    }
    printLine("Copying environment from '" + _source + "' to '" + m_location + "'...");
    // The variables of the source stay loaded; the target's copies are examined and its current
    // one chosen, but nothing of it is loaded.
    if (!m_env.openToReplace(Environment::getDevice(m_location))) {
        printLine("Target device invalid");
        return false;
    }
    return true;
}

bool EnvTransaction::save() { return m_env.save(); }
