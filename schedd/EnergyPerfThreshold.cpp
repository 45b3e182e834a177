#include "schedd/EnergyPerfThreshold.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "energy/QvCoEfficients.h"
#include "schedd/RkDaemon.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

bool parseInt(const std::string& t, int& out) {
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool parseDouble(const std::string& t, double& out) {
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

std::string strip(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace

void EnergyPerfThreshold::readThresholds(const char* fname) {
    static const char* const fn = "void EnergyPerfThreshold::readThresholds(char*)";
    dprintfx(D_FULLDEBUG, "%s: dump the old threshold data\n", fn);
    displayThresholds(true);
    FILE* fp = fname != nullptr ? std::fopen(fname, "r") : nullptr;
    if (fp == nullptr) {
        WRITE_LOCK(lock, "readThresholds");
        if (!hasData) {
            perf_threshold = 0;
            valid = false;
        }
        RELEASE_LOCK(lock, "readThresholds");
        return;
    }
    std::map<int, double> data;
    data[daemon.defaultFrequency()] = 0.0;
    bool haveDefault = false;
    bool install = true;
    char buf[1024];
    int lineNo = 0;
    while (std::fgets(buf, sizeof buf, fp) != nullptr) {
        ++lineNo;
        std::string line = strip(buf);
        if (!line.empty() && line[0] == '#') continue;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        for (char& c : line)
            if (c == '\t') c = ' ';
        if (strip(line).empty()) {
            dprintfx(D_FULLDEBUG, "%d blank line, skip it!\n", lineNo);
            continue;
        }
        if (line.find(' ') == std::string::npos) {
            double v = 0;
            if (haveDefault || !parseDouble(line, v)) {
                dprintfx(D_ALWAYS, "ERROR: Bad file format! (%d)", lineNo);
                break;
            }
            haveDefault = true;
            perf_threshold = v;
            continue;
        }
        std::vector<std::string> tokens;
        size_t p = 0;
        while (p < line.size()) {
            while (p < line.size() && line[p] == ' ') ++p;
            if (p >= line.size()) break;
            size_t q = line.find(' ', p);
            if (q == std::string::npos) q = line.size();
            tokens.push_back(line.substr(p, q - p));
            p = q;
        }
        int freq = 0;
        double thr = 0;
        if (tokens.size() != 2) {
            dprintfx(D_ALWAYS, "ERROR: incorrect format of thresholds! (%d, %d, %d)\n", lineNo,
                     static_cast<int>(tokens.size()), 1);
            install = false;
            break;
        }
        if (!parseInt(tokens[0], freq) || !parseDouble(tokens[1], thr)) {
            dprintfx(D_ALWAYS, "ERROR: incorrect format of thresholds! (%d, %d, %d)\n", lineNo, 2, 2);
            install = false;
            break;
        }
        if (daemon.checkFrequency(freq) && freq > daemon.defaultFrequency() && thr < 1e-7) {
            data[freq] = thr;
        } else {
            dprintfx(D_FULLDEBUG, "ignore this line due to incorrect value: %d, %f\n", freq, thr);
        }
    }
    std::fclose(fp);
    if (install) {
        for (const auto& e : data) dprintfx(D_FULLDEBUG, "Read threshold: freq %d, value %f\n", e.first, e.second);
        linearData(data);
    }
    displayThresholds(true);
}

int EnergyPerfThreshold::linearData(std::map<int, double>& data) {
    static const char* const fn = "int EnergyPerfThreshold::linearData(std::map<int, double>&)";
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    if (!daemon.energyEnabled()) {
        dprintfx(D_ALWAYS, "Can't linear threshold data due to energy function is disabled\n");
        return 247;
    }
    std::vector<int> F;
    if (QvCoEfficients* c = daemon.coefficients())
        for (int i = 0; i < c->rows(); ++i) F.push_back(c->frequencies[i]);
    if (F.size() < data.size()) {
        dprintfx(D_ALWAYS, "Can't lienar threshold data due to the incorrect frequency value.\n");
        return 255;
    }
    if (data.size() < 2) {
        dprintfx(D_ALWAYS, "Can't lienar threshold data due to too few threshold data.\n");
        return 254;
    }
    int rc = 0;
    const int n = static_cast<int>(F.size());
    int d = -1;
    for (int i = 0; i < n && d < 0; ++i)
        if (F[i] == daemon.defaultFrequency()) d = i;
    if (d >= 0) {
        std::vector<bool> mark(n, false);
        bool all = true;
        for (int i = d; i < n; ++i) {
            mark[i] = data.count(F[i]) != 0;
            if (!mark[i]) all = false;
            dprintfx(D_FULLDEBUG, "linear: [%d] freq %d, flag %d, needLinear %d\n", i, F[i], mark[i] ? 1 : 0,
                     all ? 0 : 1);
        }
        if (all) {
            dprintfx(D_FULLDEBUG, "All frequency has threshold value, skip the linear step.\n");
        } else {
            dprintfx(D_FULLDEBUG, "linear: default frequency %d idx = %d\n", daemon.defaultFrequency(), d);
            int s = d;
            double lastStep = 0;
            int lastUpper = -1;
            bool broken = !mark[d];
            for (int e = d + 1; e < n && !broken; ++e) {
                if (!mark[e]) continue;
                if (e - s > 1) {
                    if (!data.count(F[s]) || !data.count(F[e]) || e == s) {
                        dprintfx(D_ALWAYS, "Can't linear threshold data due to internal error\n");
                        rc = 253;
                        broken = true;
                        break;
                    }
                    const double vs = data[F[s]], ve = data[F[e]];
                    const double a = (ve - vs) / (e - s);
                    dprintfx(D_FULLDEBUG, "linear: sidx %d, freq %d, eidx %d, freq %d, steps %d\n", s, F[s], e, F[e],
                             e - s);
                    dprintfx(D_FULLDEBUG, "linear: sidx %d, eidx %d, s_val %f, e_val %f, thres_avg %f\n", s, e, vs, ve,
                             a);
                    for (int k = 1; k <= e - s; ++k) {
                        data[F[s + k]] = vs + k * a;
                        dprintfx(D_FULLDEBUG, "linear: [%d] fill freq %d: %f\n", s + k, F[s + k], data[F[s + k]]);
                    }
                    lastStep = a;
                    lastUpper = e;
                }
                s = e;
            }
            if (!broken && s < n - 1) {
                double slope, start;
                if (lastUpper >= 0 && lastStep >= 1e-7) {
                    slope = lastStep;
                    start = data[F[lastUpper]];
                } else if (s - 1 >= 0 && data.count(F[s - 1]) && data.count(F[s])) {
                    slope = data[F[s]] - data[F[s - 1]];
                    start = data[F[s]];
                } else {
                    dprintfx(D_ALWAYS, "Can't linear threshold data due to internal error\n");
                    rc = 253;
                    slope = start = 0;
                    broken = true;
                }
                if (!broken) {
                    dprintfx(D_FULLDEBUG, "linear: thres avg = %f, sidx %d, eidx %d, loops %d, s %f, e %f\n", slope, s,
                             n - 1, n - 1 - s, start, start + (n - 1 - s) * slope);
                    for (int k = 1; s + k < n; ++k) {
                        data[F[s + k]] = start + k * slope;
                        dprintfx(D_FULLDEBUG, "linear: [%d] fill freq %d, thres %f\n", s + k, F[s + k],
                                 data[F[s + k]]);
                    }
                }
            }
        }
    }
    WRITE_LOCK(lock, "readThresholds");
    thresval.clear();
    for (const auto& e : data) thresval[e.first] = e.second / 100.0;
    valid = true;
    hasData = true;
    RELEASE_LOCK(lock, "readThresholds");
    dprintfx(D_FULLDEBUG, "%s: Leave.\n", fn);
    return rc;
}

void EnergyPerfThreshold::displayThresholds(bool takeLock) {
    static const char* const fn = "void EnergyPerfThreshold::displayThresholds(bool)";
    if (takeLock) READ_LOCK(lock, "displayThresholds");
    dprintfx(D_DAEMON, "%s: Enter(%d,%d).\n", fn, valid ? 1 : 0, static_cast<int>(thresval.size()));
    if (valid) {
        dprintfx(D_DAEMON, "The default performance threshold: %f\n", perf_threshold);
        for (const auto& e : thresval) dprintfx(D_DAEMON, "Freq %d, threshold value %f\n", e.first, e.second);
    }
    dprintfx(D_DAEMON, "%s: Leave.\n", fn);
    if (takeLock) RELEASE_LOCK(lock, "displayThresholds");
}
