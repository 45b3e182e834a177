#include "api/common/ListingText.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "job/CpuUsage.h"
#include "job/Status.h"

namespace {

const char* const ByteUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};

bool unlimited(int64_t v) { return v < 0 || v == INT64_MAX; }

string decimal(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%" PRId64, v);
    return string(buf);
}

// The value scaled to its unit with three decimals; unit index through u.
string scaled(int64_t bytes, int& u) {
    double v = static_cast<double>(bytes);
    u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", v);
    return string(buf);
}

}  // namespace

string NLS_Time_r(time_t t) {
    if (t <= 0) return string();
    struct tm tmv {};
    if (localtime_r(&t, &tmv) == nullptr) return string();
    char buf[64];
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv);
    return string(buf);
}

string AbbreviatedByteFormat2(int64_t bytes) {
    if (bytes < 1024) {
        string s = decimal(bytes);
        if (bytes >= 0) s += " b";
        return s;
    }
    int u = 0;
    string s = scaled(bytes, u);
    s += ' ';
    s += ByteUnits[u];
    return s;
}

string AbbreviatedByteFormat3(int64_t bytes) {
    if (bytes < 1024) {
        string s = decimal(bytes);
        if (bytes >= 0) s += " b";
        return s;
    }
    int u = 0;
    string num = scaled(bytes, u);
    std::string t(num.c_str());
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
    string s(t.c_str());
    s += ' ';
    s += ByteUnits[u];
    return s;
}

string FormatTimeLimit(int64_t seconds) {
    if (unlimited(seconds)) return string(UnlimitedWord);
    char buf[96];
    snprintf(buf, sizeof buf, "%02" PRId64 ":%02d:%02d (%" PRId64 " seconds)", seconds / 3600,
             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60), seconds);
    return string(buf);
}

string FormatByteLimit(int64_t bytes) {
    if (unlimited(bytes)) return string(UnlimitedWord);
    string s = AbbreviatedByteFormat3(bytes);
    s += " (";
    s += decimal(bytes);
    s += " bytes)";
    return s;
}

string FormatUnitLimit(int64_t units) {
    if (unlimited(units)) return string(UnlimitedWord);
    return decimal(units);
}

void AdjustSoftLimit64(int64_t hard, int64_t& soft) {
    if (unlimited(hard)) return;
    if (unlimited(soft) || soft > hard) soft = hard;
}

void AdjustSoftLimit32(int hard, int& soft) {
    if (hard < 0 || hard == INT_MAX) return;
    if (soft < 0 || soft == INT_MAX || soft > hard) soft = hard;
}

string formatIslandTopology(int first, int second) {
    char buf[64];
    if (first == second) snprintf(buf, sizeof buf, "island(%d)", first);
    else snprintf(buf, sizeof buf, "island(%d,%d)", first, second);
    return string(buf);
}

string formatAdapterReq(const char* name, const char* protocol, int subsystem, int sharing, int comm_level,
                        int instances) {
    static const char* const Levels[] = {"LOW", "AVERAGE", "HIGH"};
    string s("(");
    s += name ? name : "";
    s += ',';
    s += protocol ? protocol : "";
    s += ',';
    s += subsystem == 0 ? "US" : "IP";
    s += ',';
    s += sharing == 0 ? "shared" : "not_shared";
    s += ',';
    s += comm_level >= 0 && comm_level <= 2 ? Levels[comm_level] : "";
    s += ",instances=";
    s += decimal(instances);
    s += ')';
    return s;
}

string formatPCoreReq(int kind, int count) {
    if (kind != 1 && kind != 2) return string();
    string s(kind == 1 ? "core(" : "cpu(");
    s += decimal(count);
    s += ')';
    return s;
}

const char* rsetKindText(int kind) {
    static const char* const Kinds[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED",
                                        "RSET_NONE"};
    return kind >= 0 && kind <= 3 ? Kinds[kind] : "RSET_UNKNOWN";
}

const char* affinityMemText(int v) {
    static const char* const T[] = {"MCM_MEM_NONE", "MCM_MEM_PREF", "MCM_MEM_REQ"};
    return v >= 0 && v <= 2 ? T[v] : "";
}

const char* affinityAdapterText(int v) {
    static const char* const T[] = {"MCM_SNI_NONE", "MCM_SNI_PREF", "MCM_SNI_REQ"};
    return v >= 0 && v <= 2 ? T[v] : "";
}

const char* affinityPlacementText(int v) {
    static const char* const T[] = {"MCM_DISTRIBUTE", "MCM_ACCUMULATE"};
    return v >= 0 && v <= 1 ? T[v] : "";
}

string cpuUsageText(const CpuUsage& usage) {
    const std::vector<int> v = usage.cpus();
    string s;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] <= v[j] + 1) ++j;
        if (s.length() > 0) s += '+';
        s += decimal(v[i]);
        if (v[j] != v[i]) {
            s += '-';
            s += decimal(v[j]);
        }
        i = j + 1;
    }
    return s;
}

const char* statusStateName(int state) { return Status::stateName(static_cast<Status::state_code>(state)); }

const char* taskInstanceStateName(int state) { return statusStateName(state); }

string trim_domain(const char* host) {
    if (host == nullptr) return string();
    const char* dot = strchr(host, '.');
    if (dot == nullptr) return string(host);
    return string(host, static_cast<int>(dot - host));
}
