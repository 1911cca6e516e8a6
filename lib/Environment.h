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
//
// Using it from a program of the board's own (what the tool does, and what each step guarantees):
//   - Change a location through an EnvTransaction (EnvTransaction.h): it takes the location's
//     lock before the read and keeps it until the save has ended, so no other process saves in
//     between. Read, change with setValue() as often as needed, save() once.
//   - save() is safe on its own too. It saves only variables read whole from the location (or
//     those of openToReplace(), a copy); takes the location's lock for its length when this
//     process does not hold it; refuses when another process saved the location after this object
//     read it; holds signals back from before its first unlock until it has ended (SignalHold.h);
//     and after a failure leaves the board starting from the environment it had and the object
//     ready for a retry (save() below).
//   - Threads: an Environment is used by one thread at a time. The locks keep other processes out,
//     not other threads of this one (DeviceLock.h). Signals are held in the saving thread only: a
//     program with several threads blocks the termination signals and SIGPIPE in every thread and
//     takes them in one thread of its own with sigwait() (SignalHold.h), or a SIGTERM sent to the
//     process can end it in the middle of a save from another thread's hands.
//   - The object is large (two 128 KiB image stores inside it): keep it static or on the heap in
//     a thread with a small stack.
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
    // Takes no lock: a caller that will save takes the location's lock first (EnvTransaction).
    // Afterwards isReadWhole() tells whether a save may follow; with _readEnv false it may not
    // (the variables are not the location's), except after openToReplace().
    bool openDevice(EnvDevice _device, bool _readEnv);
    // Opens one region of _size bytes at byte _offset of the MTD device _path.
    // Leaves the image buffer and the variables untouched. The Environment is
    // then a device given by path (no known device), whatever it was before.
    bool openDevice(std::string _path, int _size, int _offset);
    // Opens and reads a location as the tool names it: one of the four known devices by its exact
    // path (openDevice(device, true)), any other path as one image of 65536 bytes at offset 0
    // (openDevice(path, 65536, 0), then readEnvironment(true)). True when a valid environment was
    // read and its variables loaded.
    bool openLocation(const std::string& _location);
    // Opens the known device _target to replace its environment with the variables held now, read
    // from another location or set by the caller: its copies are examined and reported as by
    // openDevice(_target, false), the variables are left as they are, and the next save() writes
    // them there although they were not read from it (a copy). False, with nothing to save, when
    // _target is no known device or neither of its copies opens.
    bool openToReplace(EnvDevice _target);
    void closeDevice();
    // True while a device is open.
    bool isOpen() const { return m_fd >= 0; }

    // Reads the open region into the image buffer. True when it was read whole
    // and its CRC matches; with _loadKeys the variables are then replaced by
    // those of the image (a failed read leaves them as they were), and the image is taken for the
    // location's current one (a device given by path is read so before a save).
    bool readEnvironment(bool _loadKeys);
    // True when the last open and read took in every copy of the location whole
    // (valid or not) and the variables are those of its current copy, or no copy
    // holds a valid image. Only then does a save keep what the location held.
    bool isReadWhole() const { return m_readWhole; }
    // True when every byte of the buffered region is the erased-flash value 0xFF.
    bool isErased() const;

    // Writes the variables as a new image into the device's other copy and reads
    // it back. True when the new image was verified.
    //
    // First: a location read whole (openDevice(device, true), openLocation(), or a device given
    // by path read with readEnvironment(true); isReadWhole() true), or openToReplace() for a copy.
    // Otherwise it refuses with "Environment could not be read, not saving".
    //
    // Locks: the location's (and for "/dev/env" the SPI flash chip's after it) for the save's
    // length, unless this process holds the location's already (an EnvTransaction, a DeviceLock).
    // Where the lock was not held without a break since the read, it reads each copy's header again
    // first and refuses with "Environment changed since it was read, not saving" when another
    // process has saved meanwhile; read the location again and redo the changes. Signals are held
    // back from before the first unlock until the save has ended (SignalHold.h).
    //
    // A failure leaves the board starting from the environment it had: a new copy whose write was
    // issued but not verified is erased again, and on a device given by path the image as it was
    // read is written back. Where that erase fails too ("Could not erase the unverified copy again:
    // the board may start from it"), the unverified copy may hold the new image whole, and on NAND
    // its higher number makes it the one the board starts from; where the write-back fails ("Failed
    // to write back the environment as it was read"), the region may hold no environment. The
    // object is then back on the copy that was current, with its image and the variables to save:
    // save() may be called again, and is as safe as the first time. A power cut during a save
    // leaves the old environment or the new one on a known device; a device given by path holds a
    // single image, rewritten in place, which a cut can lose.
    //
    // After success the object is open on the new copy, which is current; the variables are those
    // read back, and a later save goes on from it.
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

    // Why _key cannot be a variable's name, as the one-line message that refuses it ("Variable
    // name must not be empty", "Variable name must not contain '='"); empty when it can.
    static std::string nameRefusal(const std::string& _key);

    friend std::ostream& operator<<(std::ostream& _stream, const Environment& _env);

private:
    static constexpr int m_MaxEnvSize = 131072;  // capacity of the image buffer, bytes
    static constexpr int m_headerSize = 5;       // bytes of EnvHeader in the image

    // What examining one copy of a known device found (openDevice).
    struct CopyState {
        bool opened;     // its device opened and told its geometry
        bool readWhole;  // its image was read whole, valid or not
        bool valid;      // read whole, and its CRC matches
        int redNum;      // its header byte when valid; else 0 (flag scheme) or -1 (counter scheme)
    };

    // An image kept aside while the image buffer serves another: its bytes up to the run of one
    // value that ends it (the run is most of a copy: filler or erased flash), that run's value, and
    // what was known of the image. See m_currentCopy.
    struct KeptImage {
        unsigned char front[m_MaxEnvSize];
        int frontLength;     // bytes of front that hold the image
        unsigned char fill;  // the value of every byte from frontLength to size - 1
        int size;            // the image's size (m_size when it was kept)
        int offset;          // the copy it is the image of
        bool readWhole;      // it was read whole from that copy
        bool crcKnown;       // crc holds the CRC of its data area
        uint32_t crc;
    };

    // What is known of the image in m_envData, computed once per content: where the run of one
    // value that ends its data area begins (no earlier than the data area), and the data area's CRC.
    struct ImageFacts {
        bool known;
        int runStart;
        unsigned char runValue;
        uint32_t crc;
    };

    // True where the redundancy byte is an active flag (serial device, path)
    // rather than a save counter (the NAND devices).
    static bool _isNgUboot(EnvDevice _device);
    // Opens a region of the device _path, keeping m_device: the known device's
    // own opens and the switch between its copies. A failure prints its line where _report.
    bool _openRegion(const std::string& _path, int _size, int _offset, bool _report = true);
    // Opens copy _index of the known device _device, reads it and prints its report line.
    CopyState _examineCopy(EnvDevice _device, int _index);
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
    // Lays the variables out in m_envData as a new image with _redNum, behind which the data area
    // holds _fill up to its end. The result is the bytes up to and with its terminating empty
    // record; 0, after the overflow message, when they do not fit.
    int _layOutImage(int _redNum, unsigned char _fill);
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

    // The image store of the current copy (m_currentCopy): _keepCurrentCopy puts the image of
    // m_envData there as that of the copy at m_offset; _putBackCurrentCopy makes m_envData that
    // image again, with what was known of it.
    void _keepCurrentCopy();
    void _putBackCurrentCopy();

    EnvHeader _header() const;
    void _setHeader(const EnvHeader& _header);
    // Sets bytes _from .. m_size-1 of m_envData to _value. Bytes at the end that hold it already
    // (known from the facts of the image there before) are not written again.
    void _fillImage(int _from, unsigned char _value);
    // Every function that changes m_envData's data area or m_size tells so here, once: what was
    // known of the image is forgotten. _runFrom, where the caller knows it, is a position from
    // which every byte of the data area equals the last one, so the run is searched only before it.
    void _imageChanged(int _runFrom = -1);
    // The facts of the image in m_envData; only for a usable region.
    const ImageFacts& _facts() const;
    // CRC-32 of the data area (bytes 5 .. m_size-1).
    uint32_t _dataCrc() const { return _facts().crc; }
    // True when m_size describes a region the buffer can hold with its header.
    bool _regionUsable() const;

    EnvDevice m_device;
    int m_fd;
    int m_offset;
    int m_size;
    int m_eraseSize;
    int m_writeSize;
    // Bytes 0 .. m_size-1 of the image, as read from the open copy or laid out by a save. Behind
    // m_size it holds nothing of the image.
    unsigned char m_envData[m_MaxEnvSize];
    // Whether the image in m_envData was read whole from the device.
    bool m_imageReadWhole;
    // Hint for _facts(): the bytes of the data area from here on are known to equal its last.
    int m_runFrom;
    mutable ImageFacts m_facts;
    // The image of the copy that was current when the location was read: kept from the open (and
    // from readEnvironment(true) of a device given by path) until a save has ended, which keeps the
    // new copy's image there when it succeeds. While an open examines the copies, it holds copy 0's
    // image as copy 1 is read. A save marks the old copy obsolete from it.
    KeptImage m_currentCopy;
    std::map<const std::string, std::string> m_keyMap;
    bool m_dirty;
    // Why the last refused setValue was refused, until a save reports it; empty when none was.
    std::string m_refusedName;
    // See isReadWhole().
    bool m_readWhole;
    // The value a byte of this device's erased flash reads as, -1 until a save has erased a copy.
    int m_eraseValue;

    // What keeps a save from writing over a change that another process saved after this object
    // read the location: the header of each copy as last read or written here (copy 0 and 1; a
    // device given by path has copy 0 only), and which holding of the location's lock this process
    // had then (DeviceLock::heldSince, 0 for none). A save by another process always rewrites the
    // header of one copy at least.
    struct CopyHeader {
        bool known;  // the header was read or written whole
        unsigned char bytes[m_headerSize];
    };
    CopyHeader m_copyHeaders[2];
    unsigned long m_lockSerial;
    // The next save replaces the location's environment with variables not read from it.
    bool m_replacing;
    // Path of the node of the open region (its lock is taken through it).
    std::string m_path;
    // Within a save: the offset of a copy whose new image was written but not yet verified (it may
    // hold a valid image the board would take), -1 for none; and whether anything was erased.
    int m_unverifiedOffset;
    bool m_erasedInSave;
    // Whether the last read delivered the image's header at least.
    bool m_headerDelivered;

    // The copies of the location: two on a known device, the one open region of a device given by
    // path; and the offset of copy _slot.
    int _copyCount() const { return m_device == NumEnvDevices ? 1 : 2; }
    int _copyOffset(int _slot) const;
    // Index in m_copyHeaders of the copy at _offset.
    int _copySlot(int _offset) const;
    // Records the header of m_envData as the one now in copy _slot (whole, or not read whole).
    void _noteHeader(int _slot, bool _known);
    // Reads the header of the copy at _offset from the device into its record.
    void _readHeader(int _offset);
    // True when every copy's header on the device is the one recorded; reads the headers.
    bool _headersUnchanged();
    // Where this object read the location or ended its last save: the lock serial now.
    void _noteLockSerial();
    // Erases the open copy and writes the image of m_envData back into it: what the erase took,
    // without the erased bytes at its end where the erased value is known. False when the erase
    // was refused at its first request; *_written tells whether the write went through.
    bool _writeBackImage(bool* _written);
    // After a failed save: the location is left as it was where that can be done (see save()), and
    // the object is back on the copy that was current, with its image.
    void _recoverFromFailedSave();
    // The open region's descriptor, opened again without messages on m_path at _offset where it
    // was closed. False when it cannot be.
    bool _reopenQuietly(int _offset);
};

std::ostream& operator<<(std::ostream& _stream, const Environment& _env);
