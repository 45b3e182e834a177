/*
 * Reads and sets CPU frequencies through the cpufreq files below the SysRoot prefix, and fits a
 * two-variable linear model. When a test input is set, the frequency getters take their answers
 * from that file, read afresh on each call. The governor and frequency setters and the thread
 * count use the cpufreq tree in either mode. The setters visit the CPUs that cpus() finds and
 * build each path with cpuFile.
 */
#include "energy/QvEnergyUtil.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "util/SysRoot.h"

namespace {

// Guards g_test_input alone. It is not recursive, so code holding it must not call testInput().
std::mutex g_lock;
std::string g_test_input;

constexpr const char* CpuDir = "/sys/devices/system/cpu";

// The CPU numbers that have a cpufreq directory, ascending.
std::vector<int> cpus() {
    std::vector<int> out;
    string dir = SysRoot::path(CpuDir);
    DIR* d = opendir(dir.data());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // The directory also holds names such as "cpufreq" and "cpuidle"; requiring a digit after
        // "cpu" drops them, and the end check below drops names with trailing text.
        if (std::strncmp(n, "cpu", 3) != 0 || !std::isdigit(static_cast<unsigned char>(n[3]))) continue;
        char* end = nullptr;
        long v = std::strtol(n + 3, &end, 10);
        if (*end != '\0') continue;
        std::string freq = std::string(dir.data()) + "/" + n + "/cpufreq";
        if (DIR* f = opendir(freq.c_str())) {
            closedir(f);
            out.push_back(static_cast<int>(v));
        }
    }
    closedir(d);
    // readdir promises no order, so the numbers are sorted here.
    std::sort(out.begin(), out.end());
    return out;
}

bool writeValue(const string& path, const std::string& value) {
    std::ofstream out(path.data(), std::ios::trunc);
    if (!out) return false;
    out << value << "\n";
    // The kernel reports a refused value when the write happens. Flushing before the state is
    // tested brings that error out here; left to the destructor it would be lost.
    out.flush();
    return static_cast<bool>(out);
}

int parseFreqs(const std::string& text, SimpleVector<int>& list) {
    // The list is emptied first, so after a failure it may hold the values read before the bad
    // one.
    list.clear();
    std::istringstream in(text);
    long v;
    int n = 0;
    while (in >> v) {
        if (v <= 0 || v > 0x7fffffff) return -1;
        list.insert(static_cast<int>(v));
        ++n;
    }
    // The loop also stops at text that is not a number. Reaching the end separates the two cases:
    // "1200000 2400000" gives 2, "1200000 abc" gives -1, and empty text gives 0.
    return in.eof() ? n : -1;
}

}  // namespace

void QvEnergyUtil::setTestInput(const char* path) {
    std::lock_guard<std::mutex> g(g_lock);
    // A null path clears the setting and so leaves test mode.
    g_test_input = path ? path : "";
}

string QvEnergyUtil::testInput() {
    std::lock_guard<std::mutex> g(g_lock);
    return string(g_test_input.c_str());
}

std::map<std::string, std::string> QvEnergyUtil::readTestInput() {
    std::map<std::string, std::string> out;
    string file = testInput();
    // No test input and a file that cannot be opened both give an empty map.
    if (file.empty()) return out;
    std::ifstream in(file.data());
    std::string line;
    while (std::getline(in, line)) {
        size_t k = line.find_first_not_of(" \t");
        if (k == std::string::npos || line[k] == '#') continue;
        size_t end = line.find_first_of(" \t", k);
        std::string key = line.substr(k, end == std::string::npos ? std::string::npos : end - k);
        std::string value;
        // The value is the rest of the line, inner blanks included, so one key can carry a list of
        // frequencies. Trailing blanks and a carriage return are trimmed below.
        if (end != std::string::npos) {
            size_t v = line.find_first_not_of(" \t", end);
            if (v != std::string::npos) value = line.substr(v);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // When a key is repeated, the last line wins.
        out[key] = value;
    }
    return out;
}

// CPU 3 with "scaling_cur_freq" gives /sys/devices/system/cpu/cpu3/cpufreq/scaling_cur_freq,
// passed through SysRoot::path.
string QvEnergyUtil::cpuFile(int cpu, const char* name) {
    std::string p = std::string(CpuDir) + "/cpu" + std::to_string(cpu) + "/cpufreq/" + name;
    return SysRoot::path(p.c_str());
}

int QvEnergyUtil::get_available_freqs(SimpleVector<int>& list, int cpu) {
    // In test mode the cpu argument is ignored: the file describes one CPU that stands for all.
    if (!testInput().empty()) {
        auto t = readTestInput();
        auto it = t.find("available_frequencies");
        if (it == t.end()) return -1;
        return parseFreqs(it->second, list);
    }
    std::ifstream in(cpuFile(cpu, "scaling_available_frequencies").data());
    if (!in) return -1;
    std::stringstream s;
    s << in.rdbuf();
    return parseFreqs(s.str(), list);
}

int QvEnergyUtil::get_current_frequency(int cpu) {
    std::string text;
    if (!testInput().empty()) {
        auto t = readTestInput();
        auto it = t.find("current_frequency");
        if (it == t.end()) return -1;
        text = it->second;
    } else {
        std::ifstream in(cpuFile(cpu, "scaling_cur_freq").data());
        if (!in || !std::getline(in, text)) return -1;
    }
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\n')) ++end;
    // Text after the number is refused, so "2400000 kHz" gives -1. Zero is accepted here, unlike
    // in readFreqText.
    if (end == text.c_str() || (end && *end != '\0') || v < 0 || v > 0x7fffffff) return -1;
    return static_cast<int>(v);
}

int QvEnergyUtil::set_all_cpu_governors(const char* governor) {
    if (governor == nullptr) return -1;
    int n = 0;
    bool failed = false;
    // A failed CPU does not stop the loop, so -1 can mean that some CPUs were changed. With no
    // cpufreq directories the result is 0.
    for (int cpu : cpus()) {
        if (writeValue(cpuFile(cpu, "scaling_governor"), governor))
            ++n;
        else
            failed = true;
    }
    return failed ? -1 : n;
}

int QvEnergyUtil::set_all_cpu_freqs_cap(int type, int freq) {
    const char* name = type == CPU_FREQ_MIN ? "scaling_min_freq" : type == CPU_FREQ_MAX ? "scaling_max_freq" : nullptr;
    // An unknown type is refused before anything is written.
    if (name == nullptr) return -1;
    int n = 0;
    bool failed = false;
    for (int cpu : cpus()) {
        if (writeValue(cpuFile(cpu, name), std::to_string(freq)))
            ++n;
        else
            failed = true;
    }
    return failed ? -1 : n;
}

int QvEnergyUtil::get_node_threads() { return static_cast<int>(cpus().size()); }

namespace {

int readFreqText(const std::string& text) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\n' || *end == '\t')) ++end;
    if (end == text.c_str() || (end && *end != '\0') || v <= 0 || v > 0x7fffffff) return -1;
    return static_cast<int>(v);
}

}  // namespace

int QvEnergyUtil::get_nominal_freq(int cpu) {
    if (!testInput().empty()) {
        auto t = readTestInput();
        auto it = t.find("nominal_frequency");
        return it == t.end() ? -1 : readFreqText(it->second);
    }
    // The maximum frequency is the fallback when the base frequency file is absent or holds no
    // usable number.
    for (const char* name : {"base_frequency", "cpuinfo_max_freq"}) {
        std::ifstream in(cpuFile(cpu, name).data());
        std::string text;
        if (in && std::getline(in, text)) {
            const int v = readFreqText(text);
            if (v > 0) return v;
        }
    }
    return -1;
}

// Least-squares fit of Y = k0 * X1 + k1 * X2 + k2, with out receiving k0, k1, k2 in that order.
// For X1 = 1,0,0, X2 = 0,1,0 and Y = 5,6,3 the result is 2, 3, 3.
int QvEnergyUtil::cal_coefficients(const Vector<double>& Y, const Vector<double>& X1, const Vector<double>& X2,
                                   Vector<double>& out) {
    const int n = Y.size();
    // Three unknowns need at least three samples.
    if (n < 3 || X1.size() != n || X2.size() != n) return -1;
    // Normal equations A k = b over the columns X1, X2 and 1.
    double A[3][4] = {};
    for (int i = 0; i < n; ++i) {
        const double x[3] = {X1[i], X2[i], 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) A[r][c] += x[r] * x[c];
            // The fourth column holds the right-hand side, so row swaps and elimination carry it
            // along.
            A[r][3] += x[r] * Y[i];
        }
    }
    // The largest matrix entry makes the pivot test relative, so the units of the inputs do not
    // decide what counts as zero.
    double scale = 0;
    for (auto& row : A)
        for (int c = 0; c < 3; ++c) scale = std::max(scale, std::fabs(row[c]));
    if (!std::isfinite(scale) || scale == 0) return -1;
    // Gaussian elimination with partial pivoting.
    for (int col = 0; col < 3; ++col) {
        int p = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(A[r][col]) > std::fabs(A[p][col])) p = r;
        // Dependent columns, such as X2 = 2 * X1 or a constant X1, leave a pivot near zero and
        // have no unique solution. The negated comparison also rejects a NaN pivot.
        if (!(std::fabs(A[p][col]) > scale * 1e-12)) return -1;
        if (p != col)
            for (int c = 0; c < 4; ++c) std::swap(A[p][c], A[col][c]);
        for (int r = col + 1; r < 3; ++r) {
            const double m = A[r][col] / A[col][col];
            for (int c = col; c < 4; ++c) A[r][c] -= m * A[col][c];
        }
    }
    double k[3];
    // Back substitution starts at the last row, since each row needs the k values of the rows
    // below it.
    for (int r = 2; r >= 0; --r) {
        double s = A[r][3];
        for (int c = r + 1; c < 3; ++c) s -= A[r][c] * k[c];
        k[r] = s / A[r][r];
        if (!std::isfinite(k[r])) return -1;
    }
    // The output is touched only once the whole solution is known to be finite, so a failure
    // leaves it unchanged.
    out.clear();
    for (double v : k) out.insert(v);
    return 0;
}
