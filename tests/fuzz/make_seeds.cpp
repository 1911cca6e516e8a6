// Writes the fixed seed corpus of the fuzz targets into the folder given as the only argument:
// the kinds of image the unit tests build (with the same image builder), laid out as fuzz inputs
// (FuzzBoard.h) on each kind of device, with the set operations and faults the tests use.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzBoard.h"
#include "Image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

// byte 0 of an input
enum : uint8_t {
    kEnvironment = 0,
    kMtd1 = 1,
    kMtd7 = 2,
    kSerial = 3,
    kPathNand = 0x04,
    kSavePath = 0x40,
    kAlias = 0x80
};
uint8_t fault(int _kind) { return static_cast<uint8_t>(_kind << 3); }
// byte 1
enum : uint8_t { kSeal0 = 0x01, kSeal1 = 0x02, kSealPath = 0x04, kCopy = 0x80 };
uint8_t faultK(unsigned _k) { return static_cast<uint8_t>((_k - 1) << 4); }

// A data area given byte by byte (records with their NULs), sealed, filled with 0xFF.
Bytes rawImage(size_t _size, uint8_t _redNum, const std::string& _data) {
    Bytes image = makeImage(_size, _redNum, {}, 0xFF, false);
    std::copy(_data.begin(), _data.end(), image.begin() + 5);
    resealImage(image);
    return image;
}

// Records that end exactly _slack bytes before the end of a region of _size (the terminator,
// when there is room, included in what remains).
Bytes nearlyFull(size_t _size, uint8_t _redNum, size_t _slack) {
    const size_t room = _size - 5 - _slack;  // bytes the records take, NULs included
    return makeImage(_size, _redNum, {"fill=" + std::string(room - 6, 'f')}, 0xFF, false);
}

class Writer {
public:
    explicit Writer(std::string _dir) : m_dir(std::move(_dir)) {}
    void add(const std::string& _name, uint8_t _b0, uint8_t _b1, const Bytes& _c0, const Bytes& _c1,
             const std::string& _key = "", const std::string& _value = "", uint8_t _repeat = 0) {
        const Bytes input = encodeInput(_b0, _b1, _key, _value, _repeat, _c0, _c1);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%03d-", ++m_count);
        std::ofstream out(m_dir + "/" + prefix + _name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        if (!out) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", _name.c_str());
            std::exit(1);
        }
    }

private:
    std::string m_dir;
    int m_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    ::mkdir(argv[1], 0755);
    Writer w(argv[1]);
    const size_t nand = 0x20000, serial = 0x10000;
    const Bytes erasedNand(nand, 0xFF), erasedSerial(serial, 0xFF);
    const std::vector<std::string> board = {"bootdelay=3", "Zeta=upper", "arch=arm", "bootargs=a b=c"};
    const std::vector<std::string> odd = {"bootargs=console=ttyS0 root=/dev/mtdblock3 rw", "empty=", "k=v"};

    // Reading: the record forms of the image format, on a NAND device and the serial one.
    const std::string forms[] = {
        "\0"s,
        "a=1\0\0b=2\0\0"s,
        "a=b=c\0\0"s,
        "noequals\0b=2\0\0"s,
        "=x\0k=\0\0"s,
        "k=old\0j=1\0k=new\0\0"s,
        "b=1\0B=2\0ab=3\0a=4\0A=5\0\xe9=6\0_=7\0\0"s,
        "k=\t\x80\xff\r\0\0"s,
    };
    int n = 0;
    for (const std::string& data : forms) {
        const std::string name = "form" + std::to_string(n++);
        w.add(name + "-nand", kMtd1, kSeal0 | kSealPath, rawImage(nand, 3, data), erasedNand);
        w.add(name + "-serial", kSerial, kSeal0 | kSealPath, rawImage(serial, 1, data), erasedSerial);
    }
    // An unterminated last record, and records longer than 255 bytes.
    {
        Bytes image = makeImage(serial, 1, {"a=1"}, 0xFF, false);
        std::fill(image.begin() + 9, image.end(), 'x');
        image[9] = 'b';
        image[10] = '=';
        resealImage(image);
        w.add("unterminated", kSerial, kSeal0 | kSealPath, image, erasedSerial);
        w.add("long-records", kMtd7, kSeal0 | kSealPath,
              makeImage(nand, 3, {"bootargs=" + std::string(300, 'c'), "after=1", "z=last"}), erasedNand);
    }

    // Copy selection: the counter scheme's pairs, the flag scheme's pairs, an invalid copy.
    const int counters[][2] = {{5, 6}, {6, 5}, {7, 7}, {255, 0}, {0, 255}, {254, 255}};
    for (const auto& c : counters) {
        w.add("counter-" + std::to_string(c[0]) + "-" + std::to_string(c[1]), kEnvironment, kSeal0 | kSeal1,
              makeImage(nand, static_cast<uint8_t>(c[0]), {"copy=0"}),
              makeImage(nand, static_cast<uint8_t>(c[1]), {"copy=1"}));
    }
    const int flags[][2] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    for (const auto& f : flags) {
        w.add("flag-" + std::to_string(f[0]) + "-" + std::to_string(f[1]), kSerial, kSeal0 | kSeal1,
              makeImage(serial, static_cast<uint8_t>(f[0]), {"copy=0"}),
              makeImage(serial, static_cast<uint8_t>(f[1]), {"copy=1"}));
    }
    {
        Bytes broken = makeImage(nand, 9, board);
        broken[20] ^= 0x01;  // CRC no longer matches
        w.add("nand-copy0-broken", kMtd1, kSeal1, broken, makeImage(nand, 4, odd));
        w.add("nand-none-valid", kMtd1, 0, broken, erasedNand);
        w.add("serial-none-valid", kSerial, 0, erasedSerial, erasedSerial);
    }

    // Saving: set, erase, erase of an absent name, an empty name, values with control and high
    // bytes, on each kind of device and on devices given by path.
    const Bytes nandBoard = makeImage(nand, 7, board), serialBoard = makeImage(serial, 1, board);
    const std::string high = "\t\n\r\x80\x9f\xa0\xc3\xa9\xff";
    w.add("set-nand", kMtd1, kSeal0, nandBoard, erasedNand, "bootdelay", "5");
    w.add("set-serial", kSerial, kSeal0, serialBoard, erasedSerial, "bootdelay", "5");
    w.add("erase-nand", kMtd7, kSeal0, nandBoard, erasedNand, "arch", "");
    w.add("erase-absent-serial", kSerial, kSeal0, serialBoard, erasedSerial, "absent", "");
    w.add("empty-name", kSerial, kSeal0, serialBoard, erasedSerial, "", "value");
    w.add("name-with-equals", kMtd1, kSeal0, nandBoard, erasedNand, "a=b", "c");
    w.add("high-bytes", kSerial, kSeal0, serialBoard, erasedSerial, "k\x80\xff", high);
    w.add("set-path-nor", kSavePath, kSealPath, serialBoard, erasedSerial, "where", "path");
    w.add("set-path-nand", kSavePath | kPathNand, kSealPath, serialBoard, erasedSerial, "where", "path");
    w.add("set-on-blank-serial", kSerial, 0, erasedSerial, erasedSerial, "first", "1");
    w.add("counter-wrap", kEnvironment, kSeal0 | kSeal1, makeImage(nand, 255, {"n=255"}),
          makeImage(nand, 254, {"n=254"}), "n", "0");

    // Overflow at the boundary: a last NUL at size - 2 (fits), at size - 1 (no room for the
    // terminator), one more record behind the first, and values far too large (repeated).
    w.add("last-nul-at-size-2", kSerial, kSeal0, nearlyFull(serial, 1, 1), erasedSerial);
    w.add("no-room-for-terminator", kSerial, kSeal0, nearlyFull(serial, 1, 0), erasedSerial);
    w.add("one-byte-too-many", kSerial, kSeal0, nearlyFull(serial, 1, 1), erasedSerial, "x", "1");
    w.add("serial-overflow", kSerial, kSeal0, serialBoard, erasedSerial, "big", "v", 250);
    w.add("nand-overflow", kMtd1, kSeal0, nandBoard, erasedNand, "big", "vv", 255);

    // Copies of a device given by path (holding copy 0's bytes, with a variable set on top) onto
    // each known device, whichever copy is current there; from a blank source; from the serial
    // device's node under another name onto the serial device itself.
    for (const auto& c : counters) {
        w.add("copy-to-nand-" + std::to_string(c[0]) + "-" + std::to_string(c[1]), kMtd1,
              kSeal0 | kSeal1 | kSealPath | kCopy, makeImage(nand, static_cast<uint8_t>(c[0]), board),
              makeImage(nand, static_cast<uint8_t>(c[1]), odd), "copied", "yes");
    }
    for (const auto& f : flags) {
        w.add("copy-to-serial-" + std::to_string(f[0]) + "-" + std::to_string(f[1]), kSerial,
              kSeal0 | kSeal1 | kSealPath | kCopy, makeImage(serial, static_cast<uint8_t>(f[0]), board),
              makeImage(serial, static_cast<uint8_t>(f[1]), odd), "copied", "yes");
    }
    w.add("copy-from-blank-path", kMtd7, kSeal1 | kCopy, erasedNand, makeImage(nand, 3, odd));
    w.add("copy-onto-itself", kSerial | kAlias, kSeal0 | kSeal1 | kCopy, serialBoard,
          makeImage(serial, 0, odd), "copied", "yes");

    // Faults during the save, each on an early operation.
    for (int kind = 1; kind <= 7; ++kind) {
        for (unsigned k : {1u, 2u, 3u}) {
            w.add("fault" + std::to_string(kind) + "-" + std::to_string(k) + "-serial", kSerial | fault(kind),
                  kSeal0 | kSeal1 | faultK(k), makeImage(serial, 1, board), makeImage(serial, 0, odd),
                  "bootdelay", "9");
            w.add("fault" + std::to_string(kind) + "-" + std::to_string(k) + "-nand", kMtd7 | fault(kind),
                  kSeal0 | kSeal1 | faultK(k), makeImage(nand, 8, board), makeImage(nand, 7, odd),
                  "bootdelay", "9");
        }
    }
    return 0;
}
