/*
 * Turns one policy text into a crontab record and a window length. The parser splits the text at
 * whitespace, needs exactly six words, and checks the duration before it allocates the record.
 * Each of the first five words is then expanded into an array ended by -1, with every number
 * checked against its field's range. On success the caller owns the record; on failure it is freed
 * here and *minutes keeps its old value.
 */
#include "reservation/PowerPolicyText.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Takes digits only, so a sign or an empty string fails. The limit of 9 characters keeps the value
// within even a 32-bit long, so strtol can't overflow.
bool number(const std::string& s, long low, long high, long& v) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    v = std::strtol(s.c_str(), nullptr, 10);
    return v >= low && v <= high;
}

// "*" gives a null field; otherwise the values in the order written, ended by -1.
bool field(const std::string& text, int low, int high, int*& out) {
    out = nullptr;
    if (text == "*") return true;
    std::vector<int> values;
    std::string::size_type at = 0;
    while (true) {
        const std::string::size_type comma = text.find(',', at);
        // For "1-3,12" the items are "1-3" and "12", which give 1, 2, 3, 12. A trailing comma
        // leaves an empty last item, which number refuses.
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const std::string::size_type dash = item.find('-');
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!number(item, low, high, a)) return false;
            values.push_back(static_cast<int>(a));
        } else {
            if (!number(item.substr(0, dash), low, high, a) || !number(item.substr(dash + 1), low, high, b) || a > b)
                return false;
            for (long v = a; v <= b; ++v) values.push_back(static_cast<int>(v));
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // Allocated with malloc because free_crontab releases the fields with free; the extra element
    // holds the closing -1.
    out = static_cast<int*>(std::malloc((values.size() + 1) * sizeof(int)));
    if (out == nullptr) return false;
    for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    out[values.size()] = -1;
    return true;
}

}  // namespace

int parsePowerManagementPolicy(const char* text, QV_crontab_time** record, int* minutes) {
    if (record == nullptr || minutes == nullptr) return -1;
    *record = nullptr;
    if (text == nullptr) return -1;
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.size() != 6) return -1;
    long duration = 0;
    if (!number(w[5], 1, 1000000, duration)) return -1;
    auto* r = new QV_crontab_time;
    // Evaluation stops at the first bad field. The fields after it are still null, so free_crontab
    // can release a half-filled record.
    const bool ok = field(w[0], 0, 59, r->minutes) && field(w[1], 0, 23, r->hours) && field(w[2], 1, 31, r->dom) &&
                    field(w[3], 1, 12, r->months) && field(w[4], 0, 6, r->dow);
    if (!ok) {
        free_crontab(r);
        return -1;
    }
    *record = r;
    *minutes = static_cast<int>(duration);
    return 0;
}
