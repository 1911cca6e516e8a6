// Whole-transcript comparisons: bootvarctl starts standard error with a banner that carries its
// build date and time, so tests check its form and compare the rest exactly. Below it, the texts the
// tool prints, built from their parts, and the checks of a whole run.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "SimBoard.h"

namespace transcript_detail {

inline bool digit(char _c) { return std::isdigit(static_cast<unsigned char>(_c)) != 0; }

// "Mmm dd yyyy" as __DATE__ gives it: the day padded with a blank to two places.
inline bool isBuildDate(const std::string& _s) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (_s.size() != 11 || _s[3] != ' ' || _s[6] != ' ') return false;
    bool month = false;
    for (const char* m : kMonths) month = month || _s.compare(0, 3, m) == 0;
    const bool day = (_s[4] == ' ' ? _s[5] >= '1' : (_s[4] >= '1' && _s[4] <= '3')) && digit(_s[5]);
    return month && day && digit(_s[7]) && digit(_s[8]) && digit(_s[9]) && digit(_s[10]);
}

// "hh:mm:ss" as __TIME__ gives it.
inline bool isBuildTime(const std::string& _s) {
    return _s.size() == 8 && digit(_s[0]) && digit(_s[1]) && _s[2] == ':' && digit(_s[3]) && digit(_s[4]) &&
           _s[5] == ':' && digit(_s[6]) && digit(_s[7]);
}

}  // namespace transcript_detail

// The banner line "bootvarctl compiled on Mmm dd yyyy at hh:mm:ss\n".
inline bool startsWithBanner(const std::string& _err) {
    static const std::string kPrefix = "bootvarctl compiled on ";
    static const std::string kAt = " at ";
    const size_t length = kPrefix.size() + 11 + kAt.size() + 8 + 1;
    return _err.size() >= length && _err.compare(0, kPrefix.size(), kPrefix) == 0 &&
           transcript_detail::isBuildDate(_err.substr(kPrefix.size(), 11)) &&
           _err.compare(kPrefix.size() + 11, kAt.size(), kAt) == 0 &&
           transcript_detail::isBuildTime(_err.substr(kPrefix.size() + 11 + kAt.size(), 8)) &&
           _err[length - 1] == '\n';
}

// Standard error after the banner. Without a well-formed banner the text comes back whole behind
// a marker line, so that comparing it with the expected rest fails and shows why.
inline std::string stripBanner(const std::string& _err) {
    if (!startsWithBanner(_err)) return "[no bootvarctl banner at the start of standard error]\n" + _err;
    return _err.substr(_err.find('\n') + 1);
}

// The texts and checks live in a namespace of their own: a test file may still define a helper of
// the same name for its own use, which argument-dependent lookup on RunResult would otherwise pair
// with these.
namespace transcript {

// The device report of a known device: an empty line, "Device: " and the path, then _lines.
inline std::string deviceReport(const std::string& _path, const std::vector<std::string>& _lines) {
    std::string text = "\nDevice: " + _path + "\n";
    for (const std::string& line : _lines) text += line + "\n";
    return text;
}

// One copy's line of the device report.
inline std::string envLine(int _copy, bool _ok, int _num) {
    return "Env" + std::to_string(_copy) + "\tCRC: " + (_ok ? "ok" : "failed") +
           "\tNum: " + std::to_string(_num);
}

// The summary: an empty line, the red number, the CRC line, an empty line, one line per variable.
inline std::string summary(int _redNum, bool _ok, const std::vector<std::string>& _vars) {
    std::string text =
        "\nRed number: " + std::to_string(_redNum) + "\nCRC check: " + (_ok ? "ok" : "failed") + "\n\n";
    for (const std::string& var : _vars) text += var + "\n";
    return text;
}

// The summary of a device that did not open: the not-open message inside the CRC line, and again
// from the final check.
inline const std::string kNotOpen = "Environment not open, can't check CRC!\n";
inline const std::string kSummaryNotOpen =
    "\nRed number: 0\nCRC check: " + kNotOpen + "failed\n\n" + kNotOpen;

inline std::string copyingLine(const std::string& _source, const std::string& _target) {
    return "Copying environment from '" + _source + "' to '" + _target + "'...\n";
}

// Progress of one erase and one write.
inline const std::string kEraseWrite = "Erasing flash...\nWriting to flash...\n";

// A whole run: standard output, standard error after the banner, and the exit status.
inline void expectTranscript(const RunResult& _r, const std::string& _out, const std::string& _err,
                             int _status) {
    EXPECT_EQ(_r.out, _out);
    EXPECT_EQ(stripBanner(_r.err), _err);
    EXPECT_EQ(_r.status, _status);
}

// A run that prints nothing on standard output (every command but print one and usage).
inline void expectRun(const RunResult& _r, const std::string& _err, int _status) {
    expectTranscript(_r, "", _err, _status);
}

}  // namespace transcript
