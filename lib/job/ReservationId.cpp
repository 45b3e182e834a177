/*
 * Composes and splits reservation id strings purely as text; an id that cut cannot split comes
 * back unchanged.
 */
#include "job/ReservationId.h"

#include <cctype>
#include <climits>
#include <string>

string ReservationId::make(const string& host, int number) {
    std::string s = std::string(host.c_str()) + "." + std::to_string(number) + ".r";
    return string(s.c_str());
}

string ReservationId::occurrence(const string& id, int k) {
    const std::string s = id.c_str();
    const size_t r = s.rfind('r');
    const std::string head = (r == std::string::npos || r == 0) ? std::string() : s.substr(0, r);
    return string((head + "r." + std::to_string(k)).c_str());
}

string ReservationId::cut(const string& id, int& occurrence) {
    occurrence = -1;
    const std::string s = id.c_str();
    // For "host.12.r.5" the mark is at 7, the digits start at 10, and the first 9 characters,
    // "host.12.r", are returned.
    const size_t mark = s.rfind(".r.");
    if (mark == std::string::npos || mark + 3 >= s.size()) return id;
    long long k = 0;
    for (size_t i = mark + 3; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return id;
        k = k * 10 + (s[i] - '0');
        // Tested after each digit, so k stays far below the long long limit.
        if (k > INT_MAX) return id;
    }
    occurrence = static_cast<int>(k);
    return string(s.substr(0, mark + 2).c_str());
}
