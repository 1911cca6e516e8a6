// The boot loader's persistent environment: one image in memory, the MTD device
// region it came from, and the variables parsed out of it.
//
// Image layout (all locations, little-endian CRC whatever the host's byte order):
//   bytes 0..3  CRC-32 of bytes 5 .. size-1 (the whole data area, filler included)
//   byte  4     redundancy byte: save counter (NAND) or active flag (serial, path)
//   bytes 5..   "key=value\0" records, an empty record ("\0"), filler up to size
//
// Every operation reports failure by its result after printing its own one-line
// reason on standard error; nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

// The 5-byte image header exactly as it lies at the start of a copy. The buffer
// is never accessed through a cast to this record: it is copied in and out
// byte by byte, so alignment and the host's byte order do not matter.
struct EnvHeader {
    uint32_t m_crc;          // CRC-32 of the data area
    unsigned char m_redNum;  // redundancy byte
};

class Environment {
public:
    // The four known environment locations; the value indexes the device table.
    // NumEnvDevices also stands for "no known device" (a device opened by path).
    enum EnvDevice { NandEnv, NandEnv0, NandEnv1, SerialEnv, NumEnvDevices };

    Environment();
    virtual ~Environment();

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // Opens a known device, reports both copies on standard error and makes the
    // current one the open region. With _readEnv, also reads that copy and loads
    // its variables; the result is then whether that copy is valid.
    bool openDevice(EnvDevice _device, bool _readEnv);
    // Opens one region of _size bytes at byte _offset of the MTD device _path.
    // Leaves the image buffer and the variables untouched. The Environment is
    // then a device given by path (no known device), whatever it was before.
    bool openDevice(std::string _path, int _size, int _offset);
    void closeDevice();
    // True while a device is open.
    bool isOpen() const { return m_fd >= 0; }

    // Reads the open region into the image buffer. True when it was read whole
    // and its CRC matches; with _loadKeys the variables are then replaced by
    // those of the image (a failed read leaves them as they were).
    bool readEnvironment(bool _loadKeys);
    // True when the last open and read took in every copy of the location whole
    // (valid or not) and the variables are those of its current copy, or no copy
    // holds a valid image. Only then does a save keep what the location held.
    bool isReadWhole() const { return m_readWhole; }
    // True when every byte of the buffered region is the erased-flash value 0xFF.
    bool isErased() const;

    // Writes the variables as a new image into the device's other copy and reads
    // it back. True when the new image was verified.
    bool save();

    // CRC check of the buffered image; does not read the device.
    bool isValid() const;
    // The buffered image's redundancy byte (0..255) when it is valid, else -1.
    int getRedNum() const;

    bool hasKey(const std::string& _key) const;
    // The value of key, or "" when absent (an empty value reads the same).
    std::string getValue(std::string key);
    // Stores a non-empty value; an empty value erases the key. A name that is
    // empty or holds "=" is refused: the map stays as it was and the next save
    // fails with the reason (the boot loader cannot use such a record, and one
    // holding "=" reads back as another variable).
    void setValue(const std::string& _key, const std::string& _value);

    // The known device whose path is exactly _fd, or NumEnvDevices.
    static EnvDevice getDevice(const std::string& _fd);

    friend std::ostream& operator<<(std::ostream& _stream, const Environment& _env);

private:
    static constexpr int m_MaxEnvSize = 131072;  // capacity of the image buffer, bytes
    static constexpr int m_headerSize = 5;       // bytes of EnvHeader in the image

    // True where the redundancy byte is an active flag (serial device, path)
    // rather than a save counter (the NAND devices).
    static bool _isNgUboot(EnvDevice _device);
    // Opens a region of the device _path, keeping m_device: the known device's
    // own opens and the switch between its copies.
    bool _openRegion(const std::string& _path, int _size, int _offset);
    // Reopens the current known device at its other copy.
    bool _openRedundantDev();
    // SectorSelection of the SPI flash sector holding the open copy, 0 for none.
    int _getWriteSector();
    // Erases the open copy; returns the bytes erased before the first refusal.
    int _eraseMemory(int _size);
    // Writes the first _size bytes of the buffer at the open copy.
    bool _writeMemory(int _size);

    // The save of each scheme, after save()'s common checks (see each one's
    // comment for what a power cut leaves).
    bool _saveByCounter();
    bool _saveByFlag();
    bool _saveInPlace();
    // Helpers of the saves.
    bool _recordsFit() const;
    // Erases the open copy and writes the variables into it as a new image.
    bool _writeNewCopy(int _redNum);
    // _writeNewCopy, then the read-back check of what was written.
    bool _writeAndVerify(int _redNum);
    // Ends a successful save open on the new copy at _offset.
    void _endOnCopy(int _offset);
    bool _reportReadBackFailure();
    // Rewrites the open copy with its header byte at 0. False when the copy was left as it was
    // (not readable whole, or its erase refused at the first request), so still active.
    bool _markObsolete();

    // Replaces the variables by the records of the buffered image.
    void _parseKeys();

    // Byte _index (0 .. m_MaxEnvSize - 1) of the image in the buffer, stored or not.
    unsigned char _imageByte(int _index) const;
    // Stores the image's first _length bytes (up to m_MaxEnvSize) in the buffer, so they can be
    // changed or written out.
    void _storeImage(int _length);
    EnvHeader _header() const;
    void _setHeader(const EnvHeader& _header);
    // CRC-32 of the data area (bytes 5 .. m_size-1). Computed once per content of the data area:
    // every change of those bytes or of m_size calls _dataChanged().
    uint32_t _dataCrc() const;
    void _dataChanged() { m_image.crcKnown = false; }
    // Exchanges the image buffer with the second one, with what is known of each.
    void _swapBuffers();
    // Gives up the second buffer's image and places the buffer behind the image buffer's first
    // _reserve bytes (at most m_MaxEnvSize), the image buffer moving to the front of m_images
    // where there would not be room for a region behind them. The image buffer must not store
    // more than _reserve bytes while the second one is in use.
    void _placeSecondBuffer(int _reserve);
    // True when m_size describes a region the buffer can hold with its header.
    bool _regionUsable() const;

    EnvDevice m_device;
    int m_fd;
    int m_offset;
    int m_size;
    int m_eraseSize;
    int m_writeSize;
    // One image buffer: where it lies in m_images and what is known of its contents.
    //
    // Only the front of an image is kept in the buffer: bytes from `stored` on are not there and
    // read as `fill` up to the region's end (m_size), as 0 behind it (_imageByte). A read keeps
    // what lies before the run of one value that ends the image (its filler or erased flash; most
    // of a copy), so the pages behind it are never touched, and the CRC takes the run whole.
    struct ImageBuffer {
        unsigned char* data;
        int stored;
        unsigned char fill;
        // Whether the last read into it got every byte.
        bool readWhole;
        // The last CRC computed over its data area, valid while crcKnown: the report line, the
        // red number, the summary and the final check all ask again about an unchanged buffer.
        mutable bool crcKnown;
        mutable uint32_t crc;
    };
    // The image buffer and a second one, both inside m_images; the second holds another image
    // while the open compares the two copies and while a save needs both: the old copy being
    // marked obsolete beside the new copy just verified. Where each lies: _placeSecondBuffer.
    ImageBuffer m_image;
    ImageBuffer m_other;
    unsigned char m_images[2 * m_MaxEnvSize];
    std::map<const std::string, std::string> m_keyMap;
    bool m_dirty;
    // Why the last refused setValue was refused, until a save reports it; empty when none was.
    std::string m_refusedName;
    // See isReadWhole().
    bool m_readWhole;
    // The value a byte of this device's erased flash reads as, -1 until a save has erased a copy.
    int m_eraseValue;
};

std::ostream& operator<<(std::ostream& _stream, const Environment& _env);
