/*
 * Builds golden environment images: makeImage fills the buffer, writes the red number at byte 4,
 * lays out NUL-terminated records from byte 5, then resealImage stores referenceCrc32 of
 * everything past the header in bytes 0..3. Any later change to the data needs resealImage again.
 */
#include "Image.h"

#include <stdexcept>

namespace {

constexpr size_t kHeaderSize = 5;  // CRC (4 bytes) + red number (1 byte)

}  // namespace

uint32_t referenceCrc32(const uint8_t* _data, size_t _length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < _length; ++i) {
        crc ^= _data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

void resealImage(std::vector<uint8_t>& _image) {
    if (_image.size() < kHeaderSize) throw std::length_error("resealImage: shorter than the header");
    const uint32_t crc = referenceCrc32(_image.data() + kHeaderSize, _image.size() - kHeaderSize);
    // Least significant byte first: a CRC of 0x12345678 becomes bytes 78 56 34 12.
    for (int i = 0; i < 4; ++i) _image[static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

std::vector<uint8_t> makeImage(size_t _size, uint8_t _redNum, const std::vector<std::string>& _records,
                               uint8_t _fill, bool _terminate) {
    if (_size < kHeaderSize) throw std::length_error("makeImage: shorter than the header");
    std::vector<uint8_t> image(_size, _fill);
    image[4] = _redNum;
    size_t pos = kHeaderSize;
    auto put = [&](const std::string& _bytes) {
        // The +1 reserves the record's NUL; pos never exceeds _size, so the subtraction cannot
        // wrap.
        if (_bytes.size() + 1 > _size - pos) throw std::length_error("makeImage: records do not fit");
        std::copy(_bytes.begin(), _bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += _bytes.size();
        image[pos++] = 0;
    };
    for (const std::string& record : _records) put(record);
    // The terminator is an empty record, so it adds only one NUL.
    if (_terminate) put("");
    resealImage(image);
    return image;
}
