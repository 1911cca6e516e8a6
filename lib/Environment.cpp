#include "Environment.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>

#include "DeviceLock.h"
#include "SerialFlash.h"
#include "SignalHold.h"
#include "byte_runs.h"
#include "crc32.h"
#include "sector_protect.h"

namespace {

// One row of the device table: where the two copies of a known location lie.
struct EnvDeviceInfo {
    std::string m_fd;    // path of the device node (not a descriptor)
    int m_size;          // bytes of one copy
    int m_offsetEnv[2];  // byte offset of copy 0 and copy 1 within the device
};

// Indexed by Environment::EnvDevice. The serial location is the partition over
// sectors 6 and 7 of the SPI NOR flash: copy 0 in sector 6, copy 1 in sector 7.
const EnvDeviceInfo s_envDeviceFp[Environment::NumEnvDevices] = {
    {"/dev/environment", 0x20000, {0x60000, 0xC0000}},
    {"/dev/mtd1", 0x20000, {0x60000, 0xC0000}},
    {"/dev/mtd7", 0x20000, {0x60000, 0xC0000}},
    {"/dev/env", 0x10000, {0x0, 0x10000}},
};

// Size of the single image of a device given by path, at offset 0.
const int kPathEnvSize = 65536;

// SectorSelection of the SPI flash sectors holding the serial copies.
const int kSerialCopy0Sector = 0x40;  // sector 6
const int kSerialCopy1Sector = 0x80;  // sector 7

// Writes one line and its line end in a single insertion, then flushes, so a
// message never reaches an unbuffered standard error in pieces.
void printLine(std::string _line) {
    _line += '\n';
    std::cerr << _line << std::flush;
}

}  // namespace

Environment::Environment()
    : m_device(NumEnvDevices),
      m_fd(-1),
      m_offset(0),
      m_size(0),
      m_eraseSize(0),
      m_writeSize(0),
      m_imageReadWhole(false),
      m_runFrom(-1),
      m_facts{false, 0, 0, 0},
      m_dirty(false),
      m_readWhole(false),
      m_eraseValue(-1),
      m_copyHeaders{},
      m_lockSerial(0),
      m_replacing(false),
      m_unverifiedOffset(-1),
      m_erasedInSave(false),
      m_headerDelivered(false) {
    // Only the header is cleared, so that a summary before any read shows red number 0; the rest
    // of the buffer holds nothing until a read or a save puts an image there (clearing 128 KiB
    // would touch every page of it for nothing).
    std::memset(m_envData, 0, m_headerSize);
    m_currentCopy.frontLength = 0;
    m_currentCopy.fill = 0;
    m_currentCopy.size = 0;
    m_currentCopy.offset = 0;
    m_currentCopy.readWhole = false;
    m_currentCopy.crcKnown = false;
    m_currentCopy.crc = 0;
}

Environment::~Environment() { closeDevice(); }

bool Environment::openDevice(std::string _path, int _size, int _offset) {
    // A region opened from outside belongs to no known device: a later save must
    // go to this region, never to a copy of the device opened before.
    m_device = NumEnvDevices;
    m_replacing = false;
    return _openRegion(_path, _size, _offset);
}

bool Environment::openLocation(const std::string& _location) {
    const EnvDevice device = getDevice(_location);
    if (device != NumEnvDevices) {
        return openDevice(device, true);
    }
    return openDevice(_location, kPathEnvSize, 0) && readEnvironment(true);
}

bool Environment::openToReplace(EnvDevice _target) {
    if (!openDevice(_target, false)) {
        return false;
    }
    m_replacing = true;
    return true;
}

bool Environment::_openRegion(const std::string& _path, int _size, int _offset, bool _report) {
    closeDevice();
    m_fd = ::open(_path.c_str(), O_RDWR);
    if (m_fd < 0) {
        if (_report) {
            printLine("Error opening device: " + _path);
        }
        return false;
    }
    m_path = _path;
    mtd_info_user info;
    std::memset(&info, 0, sizeof info);
    if (::ioctl(m_fd, MEMGETINFO, &info) < 0) {
        if (_report) {
            printLine("Error getting MTD memory info for device: " + _path);
        }
        return false;
    }
    if (m_size != _size) {
        m_size = _size;
        _imageChanged();  // the data area's CRC covers m_size bytes
    }
    m_offset = _offset;
    m_eraseSize = static_cast<int>(info.erasesize);
    m_writeSize = static_cast<int>(info.writesize);
    return true;
}

void Environment::closeDevice() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void Environment::_imageChanged(int _runFrom) {
    m_facts.known = false;
    m_runFrom = _runFrom;
}

const Environment::ImageFacts& Environment::_facts() const {
    if (!m_facts.known) {
        // The data area is a few KiB of records and then one value up to its end (filler or erased
        // flash): the run is found with block compares and taken into the CRC whole.
        const unsigned char* data = m_envData + m_headerSize;
        const int length = m_size - m_headerSize;
        const unsigned char last = data[length - 1];
        const int searched =
            (m_runFrom > m_headerSize && m_runFrom < m_size) ? m_runFrom - m_headerSize : length;
        const int run = (length - searched) + ByteRuns::trailingRun(data, searched, last);
        m_facts.runStart = m_size - run;
        m_facts.runValue = last;
        m_facts.crc = CRC32::crc32Run(CRC32::crc32(0, data, length - run), last, run);
        m_facts.known = true;
    }
    return m_facts;
}

void Environment::_fillImage(int _from, unsigned char _value) {
    int end = std::min(m_size, m_MaxEnvSize);
    // Bytes that already hold the value at the image's end need not be written again: the image
    // put back or laid out there usually ends in the same filler as the one before it.
    if (m_facts.known && m_facts.runValue == _value) {
        end = std::max(_from, std::min(end, m_facts.runStart));
    }
    if (end > _from) {
        std::memset(m_envData + _from, _value, static_cast<size_t>(end - _from));
    }
}

void Environment::_keepCurrentCopy() {
    KeptImage& kept = m_currentCopy;
    kept.size = m_size;
    kept.offset = m_offset;
    kept.readWhole = m_imageReadWhole;
    if (_regionUsable()) {
        const ImageFacts& facts = _facts();
        kept.frontLength = facts.runStart;
        kept.fill = facts.runValue;
        kept.crcKnown = true;
        kept.crc = facts.crc;
    } else {
        // No image to speak of (the region is unknown): what the buffer holds, nothing derived.
        kept.frontLength = std::max(0, std::min(m_size, m_MaxEnvSize));
        kept.fill = 0;
        kept.crcKnown = false;
        kept.crc = 0;
    }
    std::memcpy(kept.front, m_envData, static_cast<size_t>(kept.frontLength));
}

void Environment::_putBackCurrentCopy() {
    const KeptImage& kept = m_currentCopy;
    const int front = std::min(kept.frontLength, std::max(0, std::min(m_size, m_MaxEnvSize)));
    if (_regionUsable()) {
        _facts();  // what the buffer ends in now spares rewriting the same fill
    }
    std::memcpy(m_envData, kept.front, static_cast<size_t>(front));
    _fillImage(front, kept.fill);
    m_imageReadWhole = kept.readWhole;
    _imageChanged(front);
    if (kept.crcKnown && kept.size == m_size) {
        m_facts = ImageFacts{true, kept.frontLength, kept.fill, kept.crc};
    }
}

bool Environment::_regionUsable() const { return m_size > m_headerSize && m_size <= m_MaxEnvSize; }

EnvHeader Environment::_header() const {
    EnvHeader header;
    header.m_crc = static_cast<uint32_t>(m_envData[0]) | static_cast<uint32_t>(m_envData[1]) << 8 |
                   static_cast<uint32_t>(m_envData[2]) << 16 | static_cast<uint32_t>(m_envData[3]) << 24;
    header.m_redNum = m_envData[4];
    return header;
}

void Environment::_setHeader(const EnvHeader& _header) {
    // Least significant byte first, as the boot loader reads it. The header lies outside the data
    // area: what is known of the image stays true.
    m_envData[0] = static_cast<unsigned char>(_header.m_crc);
    m_envData[1] = static_cast<unsigned char>(_header.m_crc >> 8);
    m_envData[2] = static_cast<unsigned char>(_header.m_crc >> 16);
    m_envData[3] = static_cast<unsigned char>(_header.m_crc >> 24);
    m_envData[4] = _header.m_redNum;
}

bool Environment::readEnvironment(bool _loadKeys) {
    m_imageReadWhole = false;
    if (_loadKeys) {
        m_readWhole = false;
    }
    if (m_fd < 0) {
        return false;
    }

    // One chunk per erase block, or the whole image when the block is larger.
    // A chunk that would reach past the region or the buffer is never read: the
    // read then stops short and is reported as failed.
    const int readSize = std::min(m_size, m_eraseSize);
    int wOffset = 0;
    int filled = 0;  // bytes the device returned, from the start
    while (wOffset < m_size) {
        if (readSize <= 0 || readSize > m_size - wOffset || readSize > m_MaxEnvSize - wOffset) {
            break;
        }
        const ssize_t got = ::pread(m_fd, m_envData + wOffset, static_cast<size_t>(readSize),
                                    static_cast<off_t>(m_offset) + wOffset);
        if (got > 0) {
            filled = wOffset + static_cast<int>(got);
        }
        if (got < readSize) {
            break;
        }
        wOffset += readSize;
    }
    m_imageReadWhole = wOffset == m_size;
    m_headerDelivered = filled >= m_headerSize;
    // A read cut short leaves zeros behind what the device returned, as if the buffer had been
    // cleared before the read.
    const int image = std::max(0, std::min(m_size, m_MaxEnvSize));
    if (filled < image) {
        std::memset(m_envData + filled, 0, static_cast<size_t>(image - filled));
    }
    _imageChanged();
    if (_loadKeys) {
        // Read whole: the variables are now this image's, or it holds none. The image is the
        // location's current one, kept for a save to mark or put back.
        m_readWhole = m_imageReadWhole;
        _keepCurrentCopy();
        _noteHeader(_copySlot(m_offset), m_headerDelivered);
        _noteLockSerial();
    }
    if (!m_imageReadWhole) {
        printLine("Failed to read all of the environment from device");
        return false;
    }
    if (!isValid()) {
        return false;
    }
    if (_loadKeys) {
        _parseKeys();
    }
    return true;
}

void Environment::_parseKeys() {
    // Records are taken whole, whatever their length: a record cut short here
    // would be written back cut short by the next save.
    m_keyMap.clear();
    const int size = std::min(m_size, m_MaxEnvSize);
    int offset = m_headerSize;
    while (offset < size) {
        const unsigned char* record = m_envData + offset;
        const void* end = std::memchr(record, 0, static_cast<size_t>(size - offset));
        if (end == nullptr) {
            break;  // a last record without its NUL is dropped
        }
        const size_t length = static_cast<size_t>(static_cast<const unsigned char*>(end) - record);
        if (length == 0) {
            break;  // the empty record ends the list
        }
        // Name and value are split at the first "="; a record without one is
        // skipped. A later record of a name replaces an earlier one. Records
        // this tool wrote come in the map's order, so each goes in at the end.
        const char* text = reinterpret_cast<const char*>(record);
        const void* sep = std::memchr(text, '=', length);
        if (sep != nullptr) {
            const size_t nameLength = static_cast<size_t>(static_cast<const char*>(sep) - text);
            m_keyMap.insert_or_assign(m_keyMap.end(), std::string(text, nameLength),
                                      std::string(text + nameLength + 1, length - nameLength - 1));
        }
        offset += static_cast<int>(length) + 1;
    }
}

bool Environment::isValid() const {
    if (m_fd < 0) {
        printLine("Environment not open, can't check CRC!");
        return false;
    }
    // An open descriptor whose region is unknown (its geometry query failed)
    // holds no image: there is no data area to check.
    if (!_regionUsable()) {
        return false;
    }
    return _header().m_crc == _dataCrc();
}

int Environment::getRedNum() const { return isValid() ? _header().m_redNum : -1; }

bool Environment::hasKey(const std::string& _key) const { return m_keyMap.count(_key) != 0; }

std::string Environment::getValue(std::string key) {
    const auto it = m_keyMap.find(key);
    return it == m_keyMap.end() ? std::string() : it->second;
}

std::string Environment::nameRefusal(const std::string& _key) {
    // A record without a name cannot be used by the boot loader; one whose name holds "=" would
    // read back as another variable (split at its first "="), silently replacing that one's value.
    if (_key.empty()) {
        return "Variable name must not be empty";
    }
    if (_key.find('=') != std::string::npos) {
        return "Variable name must not contain '='";
    }
    return std::string();
}

void Environment::setValue(const std::string& _key, const std::string& _value) {
    m_dirty = true;
    const std::string refusal = nameRefusal(_key);
    if (!refusal.empty()) {
        m_refusedName = refusal;
        return;
    }
    if (_value.empty()) {
        m_keyMap.erase(_key);
    } else {
        m_keyMap[_key] = _value;
    }
}

Environment::EnvDevice Environment::getDevice(const std::string& _fd) {
    for (int i = 0; i < NumEnvDevices; ++i) {
        if (s_envDeviceFp[i].m_fd == _fd) {
            return static_cast<EnvDevice>(i);
        }
    }
    return NumEnvDevices;
}

bool Environment::_isNgUboot(EnvDevice _device) {
    return static_cast<unsigned>(_device) > static_cast<unsigned>(NandEnv1);
}

namespace {

// Counter scheme: the larger save number wins, 0 follows 255, equal numbers and
// two invalid copies (-1) choose copy 0.
int chooseByCounter(const int _redNo[2]) {
    if (_redNo[0] == 255 && _redNo[1] == 0) {
        return 1;
    }
    if (_redNo[0] == 0 && _redNo[1] == 255) {
        return 0;
    }
    return _redNo[0] < _redNo[1] ? 1 : 0;
}

// Flag scheme: an active copy (1) beside an obsolete or invalid one (0) wins;
// otherwise the first valid copy.
int chooseByFlag(const int _redNo[2], const bool _crcValid[2]) {
    if (_redNo[0] == 1 && _redNo[1] == 0) {
        return 0;
    }
    if (_redNo[0] == 0 && _redNo[1] == 1) {
        return 1;
    }
    if (_crcValid[0]) {
        return 0;
    }
    if (_crcValid[1]) {
        return 1;
    }
    printLine("No valid environment found (invalid CRC).");
    return 0;
}

}  // namespace

Environment::CopyState Environment::_examineCopy(EnvDevice _device, int _index) {
    const EnvDeviceInfo& info = s_envDeviceFp[_device];
    CopyState copy{false, false, false, _isNgUboot(_device) ? 0 : -1};
    if (!_openRegion(info.m_fd, info.m_size, info.m_offsetEnv[_index])) {
        return copy;  // the open printed why; the copy gets no report line
    }
    copy.opened = true;
    copy.valid = readEnvironment(false);
    copy.readWhole = m_imageReadWhole;
    _noteHeader(_index, m_headerDelivered);
    if (copy.valid) {
        copy.redNum = getRedNum();
    }
    printLine("Env" + std::to_string(_index) + "\tCRC: " + (isValid() ? "ok" : "failed") +
              "\tNum: " + std::to_string(copy.redNum));
    return copy;
}

bool Environment::openDevice(EnvDevice _device, bool _readEnv) {
    if (static_cast<unsigned>(_device) >= static_cast<unsigned>(NumEnvDevices)) {
        return false;
    }
    const EnvDeviceInfo& info = s_envDeviceFp[_device];
    printLine("");
    printLine("Device: " + info.m_fd);
    m_replacing = false;

    // Each copy is read once. Copy 0's image waits in the current copy's store while copy 1 is
    // read into the image buffer; the chosen one ends in both.
    const CopyState copy0 = _examineCopy(_device, 0);
    _keepCurrentCopy();
    const CopyState copy1 = _examineCopy(_device, 1);
    if (!copy0.opened && !copy1.opened) {
        m_readWhole = false;
        return false;
    }

    m_device = _device;
    _noteLockSerial();
    const int redNo[2] = {copy0.redNum, copy1.redNum};
    const bool crcValid[2] = {copy0.valid, copy1.valid};
    const int devIdx = _isNgUboot(_device) ? chooseByFlag(redNo, crcValid) : chooseByCounter(redNo);
    const CopyState& chosen = devIdx == 0 ? copy0 : copy1;
    // The descriptor of the last successful open stays in use; only the offset
    // moves to the chosen copy. A save takes the next save number from its image.
    m_offset = info.m_offsetEnv[devIdx];
    if (devIdx == 0) {
        _putBackCurrentCopy();
        m_currentCopy.offset = m_offset;
    } else {
        _keepCurrentCopy();
    }
    bool loaded = true;
    if (_readEnv) {
        if (m_fd >= 0 && chosen.readWhole) {
            // Read whole just now: its variables are taken from the buffer.
            loaded = chosen.valid;
            if (loaded) {
                _parseKeys();
            }
        } else {
            // Not read whole, or no descriptor left open: read it as the choice
            // names it, with that read's messages and result (it keeps what it read).
            loaded = readEnvironment(true);
        }
    }
    // A save keeps the location's variables only if they are all known: a
    // copy that could not be read may be the newer one, and a chosen copy
    // that fails to load would leave the map without its variables.
    const bool allRead = copy0.opened && copy0.readWhole && copy1.opened && copy1.readWhole;
    m_readWhole = _readEnv && allRead && m_imageReadWhole && (loaded || (!copy0.valid && !copy1.valid));
    return loaded;
}

bool Environment::_openRedundantDev() {
    if (static_cast<unsigned>(m_device) >= static_cast<unsigned>(NumEnvDevices)) {
        return false;
    }
    const EnvDeviceInfo& info = s_envDeviceFp[m_device];
    const int redIdx = (m_offset == info.m_offsetEnv[0]) ? 1 : 0;
    if (_openRegion(info.m_fd, info.m_size, info.m_offsetEnv[redIdx])) {
        return true;
    }
    printLine("Failed to open redundant environment");
    return false;
}

int Environment::_getWriteSector() {
    if (m_device != SerialEnv) {
        return 0;
    }
    return m_offset == s_envDeviceFp[SerialEnv].m_offsetEnv[0] ? kSerialCopy0Sector : kSerialCopy1Sector;
}

int Environment::_eraseMemory(int _size) {
    const int eraseSize = _size < 0 ? std::min(m_eraseSize, m_size) : m_eraseSize;
    printLine("Erasing flash...");
    if (eraseSize <= 0 && m_size > 0) {
        // A device without an erase block size cannot be erased; stepping by
        // zero would never end.
        printLine("Memory block erase failed");
        return 0;
    }
    int eraseOffset = 0;
    while (eraseOffset < m_size) {
        ScopedSectorUnprotect sectorUnprotect(static_cast<SectorSelection>(_getWriteSector()));
        erase_info_user ioctl_erase;
        ioctl_erase.start = static_cast<uint32_t>(m_offset + eraseOffset);
        ioctl_erase.length = static_cast<uint32_t>(eraseSize);
        if (::ioctl(m_fd, MEMERASE, &ioctl_erase) < 0) {
            printLine("Memory block erase failed");
            return eraseOffset;
        }
        m_erasedInSave = true;
        eraseOffset += eraseSize;
    }
    return eraseOffset;
}

bool Environment::_writeMemory(int _size) {
    ScopedSectorUnprotect sectorUnprotect(static_cast<SectorSelection>(_getWriteSector()));
    printLine("Writing to flash...");
    // Never read past the buffer: a larger request ends short and fails.
    const int limit = std::min(_size, m_MaxEnvSize);
    int wOffset = 0;
    while (wOffset < limit) {
        const ssize_t written = ::pwrite(m_fd, m_envData + wOffset, static_cast<size_t>(limit - wOffset),
                                         static_cast<off_t>(m_offset) + wOffset);
        if (written <= 0) {
            break;
        }
        wOffset += static_cast<int>(written);
    }
    return wOffset == _size;
}

bool Environment::_recordsFit() const {
    // Each record is key, "=", value and a NUL; behind the last one the
    // terminating empty record needs one more byte inside the image.
    long offset = m_headerSize;
    for (const auto& entry : m_keyMap) {
        const long record = static_cast<long>(entry.first.size() + entry.second.size()) + 2;
        if (offset + record > m_size) {
            return false;
        }
        offset += record;
    }
    return offset < m_size;
}

int Environment::_layOutImage(int _redNum, unsigned char _fill) {
    if (!_regionUsable() || !_recordsFit()) {
        printLine("Environment overflow! Cannot store all variables!");
        return 0;
    }
    // What the buffer ends in now is known before the records overwrite its front, so that the
    // fill behind them is written only where the buffer does not hold it already.
    _facts();
    int offset = m_headerSize;
    // Each record is name, "=", value and its NUL; _recordsFit() has made sure
    // they all fit. A name or value is taken up to a NUL it may hold (a caller of
    // setValue can pass one), as the record would end there anyway.
    for (const auto& entry : m_keyMap) {
        const size_t keyLength = std::strlen(entry.first.c_str());
        const size_t valueLength = std::strlen(entry.second.c_str());
        unsigned char* record = m_envData + offset;
        std::memcpy(record, entry.first.c_str(), keyLength);
        record[keyLength] = '=';
        std::memcpy(record + keyLength + 1, entry.second.c_str(), valueLength);
        record[keyLength + 1 + valueLength] = 0;
        offset += static_cast<int>(keyLength + 1 + valueLength) + 1;
    }
    m_envData[offset] = 0;
    // Behind the terminator, the filler up to the image's end.
    _fillImage(offset + 1, _fill);
    m_imageReadWhole = false;
    _imageChanged(offset + 1);

    EnvHeader header;
    header.m_redNum = static_cast<unsigned char>(_redNum);
    header.m_crc = _dataCrc();
    _setHeader(header);
    return offset + 1;
}

bool Environment::_writeNewCopy(int _redNum) {
    // The argument only picks the request size: negative erases in requests of
    // the smaller of the erase block and the image.
    if (_eraseMemory(-1) <= 0) {
        return false;
    }
    // The first byte of the freshly erased copy is the erased-flash value. On the
    // serial device only the used front is written and the rest keeps that
    // value, so the image's filler must be it too for the CRC to match.
    unsigned char eraseVal = 0;
    if (::pread(m_fd, &eraseVal, 1, static_cast<off_t>(m_offset)) != 1) {
        eraseVal = 0;
        m_eraseValue = -1;
    } else {
        m_eraseValue = eraseVal;
    }
    const int used = _layOutImage(_redNum, eraseVal);
    if (used == 0) {
        return false;
    }
    // On the serial device the records and the terminator; elsewhere the whole image.
    const int length = (m_device == SerialEnv) ? used : m_size;
    m_unverifiedOffset = m_offset;
    if (!_writeMemory(length)) {
        printLine("Failed to write all of the environment to device");
        return false;
    }
    return true;
}

bool Environment::_markObsolete() {
    // A region smaller than its erase block (a 64 KiB image opened by path on
    // 128 KiB NAND blocks) cannot be erased without the bytes behind it, which
    // are not ours; such a region cannot be rewritten at all, so leave it as it is.
    if (m_eraseSize > m_size) {
        return false;
    }
    // The copy's image is in the buffer as it was read before the save; a copy
    // that was not read whole or is not valid is left as it is.
    if (!m_imageReadWhole || !isValid()) {
        return false;
    }
    EnvHeader header = _header();
    header.m_redNum = 0;  // byte 4 is outside the CRC: the CRC is unchanged
    _setHeader(header);
    bool written = false;
    const bool erased = _writeBackImage(&written);
    if (written) {
        _noteHeader(_copySlot(m_offset), true);
    } else if (erased) {
        _readHeader(m_offset);  // what an incomplete write-back left
    }
    // Once the block holding the header is erased the copy is no longer active,
    // whatever the write-back achieved: obsolete, or not valid at all.
    return erased;
}

bool Environment::_writeBackImage(bool* _written) {
    *_written = false;
    // The argument only picks the request size: zero or more erases whole erase
    // blocks (the image is never smaller than its block here).
    const int size = _eraseMemory(m_headerSize);
    if (size < m_headerSize) {
        return false;
    }
    // Write back what was erased, never more than the buffer. An erase block can be larger
    // than the image: behind the image the write-back carries zeros. Where the erased value
    // is known (from the new copy's erase), the bytes behind the last one that differs from
    // it read so already and are not programmed.
    int length = std::min(size, m_MaxEnvSize);
    if (length > m_size) {
        std::memset(m_envData + m_size, 0, static_cast<size_t>(length - m_size));
    }
    if (m_eraseValue >= 0) {
        const unsigned char erased = static_cast<unsigned char>(m_eraseValue);
        // A run of erased bytes up to the image's end is known without looking at it again.
        if (length <= m_size && _facts().runValue == erased) {
            length = _facts().runStart;
        }
        length -= ByteRuns::trailingRun(m_envData, length, erased);
    }
    *_written = _writeMemory(length);
    return true;
}

bool Environment::_reportReadBackFailure() {
    const EnvHeader header = _header();
    // Open, so that isValid() prints nothing of its own here.
    const bool valid = m_fd >= 0 && m_imageReadWhole && isValid();
    const uint32_t crc = _regionUsable() ? _dataCrc() : 0;
    std::cerr << "Serial: " << static_cast<int>(header.m_redNum) << std::endl;
    std::cerr << "Target CRC: \t" << std::hex << header.m_crc << std::dec << std::endl;
    std::cerr << "Computed CRC: \t" << std::hex << crc << std::dec << std::endl;
    if (valid) {
        // Two equal CRCs above a failed check: the copy holds a valid image, but
        // not the one written (the flash ignored the erase and the write, as a
        // sector that stayed locked does).
        printLine("Read back an image other than the one written");
    }
    printLine("CRC readback check failed");
    return false;
}

bool Environment::save() {
    if (m_fd < 0) {
        printLine("Not valid device available for saving");
        return false;
    }
    // A refused change is reported here, where its caller learns of it, before
    // anything is erased.
    if (!m_refusedName.empty()) {
        printLine(m_refusedName);
        m_refusedName.clear();
        return false;
    }
    // Refuse a set of variables that cannot fit before anything is erased.
    if (m_size > 0 && !_recordsFit()) {
        printLine("Environment overflow! Cannot store all variables!");
        return false;
    }
    // The new image holds the variables read plus the changes: where the location was not read
    // whole, the variables may not be its own, and a save would replace a newer environment with
    // an older one or with the changes alone. A copy says that it means to replace it.
    if (!m_readWhole && !m_replacing) {
        printLine("Environment could not be read, not saving");
        return false;
    }
    // The location's lock for the save's length, unless this process holds it: then the caller
    // took it, as the tool does from before its read.
    std::optional<DeviceLock> locationLock;
    std::optional<DeviceLock> chipLock;
    const unsigned long serial = DeviceLock::heldSince(m_fd);
    if (serial == 0) {
        locationLock.emplace(m_path);
        if (m_device == SerialEnv) {
            chipLock.emplace(devicePath);
        }
    }
    // Unless the lock was held without a break since the location was read, another process may
    // have saved meanwhile: its save rewrote a copy's header. Writing over it would lose its change.
    if ((serial == 0 || serial != m_lockSerial) && !_headersUnchanged()) {
        printLine("Environment changed since it was read, not saving");
        return false;
    }
    // From before the first unlock until the save has ended, no signal stops it (SignalHold.h).
    const SignalHold held;
    m_unverifiedOffset = -1;
    m_erasedInSave = false;
    bool saved;
    if (!_isNgUboot(m_device)) {
        saved = _saveByCounter();
    } else if (m_device == NumEnvDevices) {
        saved = _saveInPlace();
    } else {
        saved = _saveByFlag();
    }
    if (saved) {
        // The new copy is the location's current one now: a later save goes on from its image.
        _keepCurrentCopy();
        m_replacing = false;
    } else {
        _recoverFromFailedSave();
    }
    _noteLockSerial();
    return saved;
}

void Environment::_recoverFromFailedSave() {
    const int currentOffset = m_currentCopy.offset;
    if (m_device == NumEnvDevices) {
        // One region, rewritten in place: where anything of it was erased, the image as it was read
        // goes back, with its header byte as it was. A region that held no valid image has nothing
        // to put back.
        _putBackCurrentCopy();
        const bool keptValid = m_imageReadWhole && _regionUsable() && _header().m_crc == _dataCrc();
        if (m_erasedInSave && keptValid && m_eraseSize <= m_size) {
            bool written = false;
            if (_reopenQuietly(currentOffset)) {
                _writeBackImage(&written);
            }
            if (!written) {
                printLine("Failed to write back the environment as it was read");
            }
        }
    } else if (m_unverifiedOffset >= 0) {
        // The new copy was written but not verified: it may hold a valid image all the same, which
        // the board would take for the newer one. It is erased again, so that the copy that was
        // current stays so.
        if (!_reopenQuietly(m_unverifiedOffset) || _eraseMemory(-1) < m_size) {
            printLine("Could not erase the unverified copy again: the board may start from it");
        }
    }
    // Back on the copy that was current, with its image: a later save is as safe as this one was.
    _reopenQuietly(currentOffset);
    _putBackCurrentCopy();
    // What this save left in the copies, so that a later save does not take it for another
    // process's change.
    for (int slot = 0; slot < _copyCount(); ++slot) {
        _readHeader(_copyOffset(slot));
    }
}

bool Environment::_reopenQuietly(int _offset) {
    if (m_fd < 0) {
        // A descriptor whose geometry cannot be read is of no use here: it is not kept.
        if (m_path.empty() || !_openRegion(m_path, m_size, _offset, false)) {
            closeDevice();
            return false;
        }
        return true;
    }
    // Both copies lie on the one node: an open descriptor only needs the offset moved.
    m_offset = _offset;
    return true;
}

int Environment::_copyOffset(int _slot) const {
    return m_device == NumEnvDevices ? m_offset : s_envDeviceFp[m_device].m_offsetEnv[_slot];
}

int Environment::_copySlot(int _offset) const {
    if (m_device == NumEnvDevices) {
        return 0;
    }
    return _offset == s_envDeviceFp[m_device].m_offsetEnv[1] ? 1 : 0;
}

void Environment::_noteHeader(int _slot, bool _known) {
    CopyHeader& header = m_copyHeaders[_slot];
    header.known = _known;
    std::memcpy(header.bytes, m_envData, m_headerSize);
}

void Environment::_readHeader(int _offset) {
    CopyHeader& header = m_copyHeaders[_copySlot(_offset)];
    header.known =
        m_fd >= 0 && ::pread(m_fd, header.bytes, m_headerSize, static_cast<off_t>(_offset)) == m_headerSize;
}

bool Environment::_headersUnchanged() {
    for (int slot = 0; slot < _copyCount(); ++slot) {
        unsigned char now[m_headerSize];
        const bool known =
            ::pread(m_fd, now, m_headerSize, static_cast<off_t>(_copyOffset(slot))) == m_headerSize;
        const CopyHeader& was = m_copyHeaders[slot];
        if (known != was.known || (known && std::memcmp(now, was.bytes, m_headerSize) != 0)) {
            return false;
        }
    }
    return true;
}

void Environment::_noteLockSerial() { m_lockSerial = DeviceLock::heldSince(m_fd); }

// NAND locations: the new image goes into the other copy with the next save
// number, and the current copy is never touched. A power cut at any point
// leaves the current copy as it was; a new copy cut short fails its CRC and
// loses to it at the next start.
bool Environment::_saveByCounter() {
    const int redNum = (_header().m_redNum + 1) % 256;
    if (!_openRedundantDev()) {
        return false;  // without the other copy there is no save
    }
    return _writeAndVerify(redNum);
}

// A device given by path: one region, both "copies" the same bytes. It is
// marked obsolete, then rewritten in place with the active flag. A power cut
// during the save can lose the region's environment.
bool Environment::_saveInPlace() {
    _markObsolete();
    return _writeAndVerify(1);
}

// The serial location (active flag): the new copy is written with flag 1 and
// verified before the old copy is touched; only then is the old one rewritten
// with flag 0. A power cut leaves the old environment (new copy incomplete),
// both copies active (the first wins, its environment whole), or the new one
// alone active.
bool Environment::_saveByFlag() {
    // Whether the current copy is active, so that it would compete with the new
    // copy at the next start if left as it is.
    const bool oldActive = isValid() && _header().m_redNum != 0;
    if (!_openRedundantDev()) {
        return false;
    }
    if (!_writeAndVerify(1)) {
        return false;
    }
    const int newOffset = m_offset;
    // The old copy is marked from its image as the open read it, kept in the current copy's
    // store; the verified image is then laid out again from the variables it was read back with
    // (the same bytes).
    _putBackCurrentCopy();
    const bool marked = _openRedundantDev() && _markObsolete();
    _layOutImage(1, static_cast<unsigned char>(m_eraseValue < 0 ? 0 : m_eraseValue));
    m_imageReadWhole = true;  // the image read back whole
    // An old copy left active beside the new one loses only when it is the
    // second copy: with both active the next start chooses the first. If the
    // old copy is the first, the board would start with the old variables, so
    // the save has failed (the reopen, re-read or erase printed why). The new
    // copy stays in place; a later save finds the old one current again.
    if (oldActive && !marked && newOffset != s_envDeviceFp[m_device].m_offsetEnv[0]) {
        return false;
    }
    _endOnCopy(newOffset);
    return true;
}

// The save has succeeded: the new copy is verified and the only active one.
// Nothing from here on may turn that into a failure. The buffer and the
// variables are those verified; the Environment ends open on the new copy. Both
// copies lie on the one device node, so an open descriptor only needs the
// offset moved.
void Environment::_endOnCopy(int _offset) {
    if (m_fd >= 0) {
        m_offset = _offset;
    } else {
        const EnvDeviceInfo& info = s_envDeviceFp[m_device];
        _openRegion(info.m_fd, info.m_size, _offset);
    }
}

// Writes the variables as a new image with _redNum into the open copy and reads
// it back. The read-back must find the image just written, not merely a valid
// one: where the flash ignored the erase and the write (a sector left locked,
// as for the serial device's node under another name), the copy still holds its
// old image, and that CRC matches too. So the header read back must be the one
// written before the variables are reloaded from it; on a mismatch the map keeps
// the variables saved and a known device moves back to the copy it came from.
bool Environment::_writeAndVerify(int _redNum) {
    if (!_writeNewCopy(_redNum)) {
        return false;
    }
    m_dirty = false;
    const EnvHeader written = _header();
    if (!readEnvironment(false) || _header().m_crc != written.m_crc ||
        _header().m_redNum != written.m_redNum) {
        _reportReadBackFailure();
        _openRedundantDev();
        return false;
    }
    m_unverifiedOffset = -1;
    _noteHeader(_copySlot(m_offset), true);
    _parseKeys();
    m_readWhole = true;
    return true;
}

bool Environment::isErased() const {
    if (!_regionUsable()) {
        return false;
    }
    const ImageFacts& facts = _facts();
    return facts.runValue == 0xFF && facts.runStart == m_headerSize &&
           ByteRuns::trailingRun(m_envData, m_headerSize, 0xFF) == m_headerSize;
}

std::ostream& operator<<(std::ostream& _stream, const Environment& _env) {
    _stream << "\nRed number: " + std::to_string(_env._header().m_redNum) + "\n" << std::flush;
    _stream << "CRC check: " << std::flush;
    // Evaluated after "CRC check: " is out, so a not-open message lands between.
    const bool valid = _env.isValid();
    _stream << (valid ? "ok\n\n" : "failed\n\n") << std::flush;
    std::string line;
    for (const auto& entry : _env.m_keyMap) {
        line.assign(entry.first).append("=").append(entry.second).append("\n");
        _stream << line << std::flush;
    }
    return _stream;
}
