// Golden environment images for tests, built field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An environment image of _size bytes:
//   bytes 0..3  CRC-32 of bytes 5.._size-1, least significant byte first
//   byte  4     _redNum (save number or active flag)
//   from 5      each record followed by one NUL, then (when _terminate) the NUL of the empty
//               record that ends the list, then _fill up to _size.
// Throws std::length_error when the records do not fit.
std::vector<uint8_t> makeImage(size_t _size, uint8_t _redNum, const std::vector<std::string>& _records,
                               uint8_t _fill = 0xFF, bool _terminate = true);

// Plain bitwise CRC-32 (reflected, polynomial 0xEDB88320, initial and final value 0xFFFFFFFF):
// written apart from the library's table-driven code, to check it.
uint32_t referenceCrc32(const uint8_t* _data, size_t _length);

// Stores the CRC of bytes 5.. of the image in its header again, after a test changed the data.
void resealImage(std::vector<uint8_t>& _image);
