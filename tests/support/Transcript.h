// Whole-transcript comparisons: bootvarctl starts standard error with a banner that carries its
// build date and time, so tests check its form and compare the rest exactly.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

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
