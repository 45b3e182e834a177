/*
 * Fills one settings object from a parsed configuration tree. The read method sends the interval
 * to parseInterval and the six limit pairs to parseRange, and both write their result only once
 * the whole text has been accepted. A refused text is therefore reported in diag and leaves the
 * default in force, while an absent keyword does so silently. Directory and file names are taken
 * over as they stand.
 */
#include "config/FsMonitorSettings.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <string>

#include "config/parser/ConfigDiagnostics.h"
#include "config/parser/ConfigTree.h"
#include "util/ScaledNumber.h"

bool FsMonitorSettings::parseInterval(const char* text, int& minutes) {
    if (text == nullptr) return false;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char* end = nullptr;
    // An out-of-range number shows only through errno, and a value left by an earlier call would
    // refuse a good one.
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    while (isspace(static_cast<unsigned char>(*end))) ++end;
    // The whole remainder must be a unit, so 1.5h is refused: the number stops at 1 and leaves
    // .5h.
    std::string unit(end);
    while (!unit.empty() && isspace(static_cast<unsigned char>(unit.back()))) unit.pop_back();
    long long factor;
    if (unit.empty() || strcasecmp(unit.c_str(), "m") == 0 || strcasecmp(unit.c_str(), "min") == 0)
        factor = 1;
    else if (strcasecmp(unit.c_str(), "h") == 0 || strcasecmp(unit.c_str(), "hr") == 0)
        factor = 60;
    else
        return false;
    // The timer takes milliseconds in an int.
    if (v > INT_MAX / 60000 / factor || v < INT_MIN / 60000 / factor) return false;
    // The bound is 35791 minutes, or 596 hours after the division by 60: 596h gives 35760, and
    // 597h is refused. Zero and negative numbers pass.
    minutes = static_cast<int>(v * factor);
    return true;
}

bool FsMonitorSettings::parseRange(const char* text, bool bytes, Range& out) {
    if (text == nullptr) return false;
    const char* comma = strchr(text, ',');
    // Exactly one comma is allowed, so digits cannot be grouped with commas.
    if (comma == nullptr || strchr(comma + 1, ',') != nullptr) return false;
    const std::string first(text, comma);
    // Parsed into a local, so a bad upper bound does not leave out with only its lower bound
    // replaced.
    Range r;
    if (!ScaledNumber::parse(first.c_str(), bytes, r.lower) || !ScaledNumber::parse(comma + 1, bytes, r.upper))
        return false;
    out = r;
    return true;
}

FsMonitorSettings FsMonitorSettings::read(const ConfigTree& t, ConfigDiagnostics& diag) {
    FsMonitorSettings s;
    if (const ConfigEntry* e = t.keyword("FS_INTERVAL"); e && !parseInterval(e->value, s.interval)) {
        diag.report(e->file, e->line, "FS_INTERVAL: %s is not a number of minutes; %d applies", e->value.data(),
                    DefaultInterval);
        s.interval = DefaultInterval;
    }
    struct {
        const char* keyword;
        bool bytes;
        // A pointer to member lets one loop fill six different fields of s.
        Range FsMonitorSettings::*range;
    } const ranges[] = {
        {"FS_NOTIFY", true, &FsMonitorSettings::size_notify},
        {"FS_SUSPEND", true, &FsMonitorSettings::size_suspend},
        {"FS_TERMINATE", true, &FsMonitorSettings::size_terminate},
        {"INODE_NOTIFY", false, &FsMonitorSettings::inode_notify},
        {"INODE_SUSPEND", false, &FsMonitorSettings::inode_suspend},
        {"INODE_TERMINATE", false, &FsMonitorSettings::inode_terminate},
    };
    for (const auto& r : ranges) {
        const ConfigEntry* e = t.keyword(r.keyword);
        if (e && !parseRange(e->value, r.bytes, s.*r.range))
            diag.report(e->file, e->line, "%s: %s is not \"lower, upper\" %s; the range is off", r.keyword,
                        e->value.data(), r.bytes ? "in bytes" : "in inodes");
    }
    s.log_dir = t.getString("LOG");
    s.savelogs_dir = t.getString("SAVELOGS");
    s.spool_dir = t.getString("SPOOL");
    s.execute_dir = t.getString("EXECUTE_DIR");
    s.history_file = t.getString("HISTORY");
    s.reservation_history_file = t.getString("RESERVATION_HISTORY");
    // The words may come in any order and case, and both may be present; others are ignored.
    for (const string& w : t.getList("ACCT")) {
        if (strcasecmp(w.data(), "A_ON") == 0) s.accounting = true;
        if (strcasecmp(w.data(), "A_RES") == 0) s.reservation_accounting = true;
    }
    return s;
}
