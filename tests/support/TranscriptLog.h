// The transcript log: with BOOTVARCTL_TRANSCRIPT_LOG=FILE set, every SimBoard::run and
// SimBoard::runProgram appends one record of what the program did to FILE, so that two runs of the
// whole suite (one with the tool before a change, one after; scripts/compare-transcripts.sh) can be
// compared record by record, also where a test's own expectations do not look.
//
// A record is one line of ten fields separated by tabs. Each field is escaped so that it holds no
// tab and no line end: a backslash as "\\", a line end as "\n", a tab as "\t", a blank inside an
// argument as "\x20" and every other byte outside 0x21..0x7E as "\xHH".
//   1  test       the GoogleTest name, "Suite.Test" (with its "/N" parts), "-" outside a test
//   2  index      the run's number within that test, from 0
//   3  argv       the arguments, separated by blanks; argv[0] is "<tool>" for bootvarctl and the
//                 file name alone for another program
//   4  faults     FLASHSIM_FAULTS of the run
//   5  status     the exit status (128 + N after signal N)
//   6  stdout
//   7  stderr     the banner's date and time replaced by "<date>" and "<time>"
//   8  images     "FILE=DIGEST" for every image file of the board after the run, by name, joined by
//                 ";"; DIGEST is imageDigest() of the file at full chip size, in 16 hex digits
//   9  flash      "N:DIGEST": the erase, write, lock and unlock lines the run added to ops.log, their
//                 number and the FNV-1a 64 of their text (each line with its line end)
//   10 racy       why the board's runs race other processes (SimBoard::markNondeterministic), ""
//                 for a deterministic run
// In fields 3, 6 and 7 the board folder reads "<board>", the folder of any other SimBoard "<other
// board>" and the tool's path "<tool>". Each record
// goes to the file in one write to a descriptor opened for appending, so the records of test
// processes running in parallel never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SimBoard.h"

namespace transcript_log {

// The file named by BOOTVARCTL_TRANSCRIPT_LOG, "" when no log is kept.
std::string logFile();

struct Record {
    std::string program;  // argv[0] as started
    std::vector<std::string> args;
    std::string faults;
    RunResult result;
    std::map<std::string, std::vector<uint8_t>> images;
    std::vector<std::string> requests;  // the lines the run added to ops.log
    std::string boardDir;
    std::string racy;
};

// Appends the record of one run to logFile() (which must be set). Throws std::runtime_error when
// the file cannot be written, so that a comparison never runs on a log with holes.
void append(const Record& _record);

// FNV-1a, 64 bits, byte by byte (the flash requests' digest).
uint64_t fnv1a64(const void* _data, size_t _length, uint64_t _hash = 0xcbf29ce484222325ull);
// The images' digest: FNV-1a 64 taken over 64-bit words in the machine's byte order (the bytes
// left over at the end one by one). Only ever compared with digests made on the same machine.
uint64_t imageDigest(const std::vector<uint8_t>& _bytes);

}  // namespace transcript_log
