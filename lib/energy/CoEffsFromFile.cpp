/*
 * Parses a coefficient file into seven parallel vectors, where index i of each belongs to the same
 * line, and hands the rows on to a QvCoEfficients. Reading is all or nothing: the first bad line
 * empties the vectors again. coeff_from_file is set only after the last line, and
 * VecToCoEfficients gives nothing before that.
 */
#include "energy/CoEffsFromFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// Skipping '\r' lets lines that end in CR LF pass the end-of-line check.
void skipBlanks(const char*& p) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
}

bool number(const char*& p, double& v) {
    skipBlanks(p);
    char* end = nullptr;
    errno = 0;
    v = std::strtod(p, &end);
    // strtod also accepts "inf" and "nan", hence the test for a finite value. p moves only on
    // success.
    if (end == p || errno == ERANGE || !std::isfinite(v)) return false;
    p = end;
    skipBlanks(p);
    return true;
}

}  // namespace

CoEffsFromFile::~CoEffsFromFile() { clear(); }

void CoEffsFromFile::clear() {
    for (Vector<double>* v : {&factor_a, &factor_b, &factor_c, &factor_d, &factor_e, &factor_f}) v->clear();
    frequencies.clear();
    coeff_from_file = false;
}

int CoEffsFromFile::ReadCoefficientsFromFile(const char* path) {
    clear();
    std::ifstream in(path ? path : "");
    if (!in) {
        energy_err_reason = string("Cannot open ") + (path ? path : "") + ": " + std::strerror(errno);
        return 1;
    }
    std::set<int> seen;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        const char* p = line.c_str();
        skipBlanks(p);
        if (*p == '\0' || *p == '#') continue;
        char* end = nullptr;
        errno = 0;
        const long freq = std::strtol(p, &end, 10);
        // The upper bound is the largest 32-bit int, so the casts below lose nothing.
        bool ok = end != p && errno == 0 && freq > 0 && freq <= 0x7fffffff;
        double v[6] = {};
        if (ok) {
            p = end;
            skipBlanks(p);
            ok = *p++ == ':';
        }
        for (int i = 0; ok && i < 6; ++i) {
            ok = number(p, v[i]);
            // Five commas for six values: "2000:1,2,3,4,5,6" gives freq 2000 and v = 1 to 6. After
            // a mismatch ok is false and p is not read again, so stepping past the terminator does
            // no harm.
            if (ok && i < 5) ok = *p++ == ',';
        }
        if (ok) ok = *p == '\0';
        if (!ok || !seen.insert(static_cast<int>(freq)).second) {
            char why[64];
            std::snprintf(why, sizeof why, ": bad coefficient line %d", lineno);
            energy_err_reason = string(path) + why;
            // Drops the good rows read so far but leaves energy_err_reason, which clear does not
            // touch.
            clear();
            return 1;
        }
        frequencies.insert(static_cast<int>(freq));
        factor_a.insert(v[0]);
        factor_b.insert(v[1]);
        factor_c.insert(v[2]);
        factor_d.insert(v[3]);
        factor_e.insert(v[4]);
        factor_f.insert(v[5]);
    }
    coeff_from_file = true;
    return 0;
}

void CoEffsFromFile::print_file_coefficients() const {
    dprintfx(D_FULLDEBUG | D_DISPLAY, "Coefficients from file: %d frequencies\n", frequencies.size());
    for (int i = 0; i < frequencies.size(); ++i)
        dprintfx(D_FULLDEBUG | D_DISPLAY, "%d:%f,%f,%f,%f,%f,%f\n", frequencies[i], factor_a[i], factor_b[i],
                 factor_c[i], factor_d[i], factor_e[i], factor_f[i]);
}

int CoEffsFromFile::VecToCoEfficients(QvCoEfficients& out) const {
    // A file with only comments reads successfully yet has no rows, so it ends here with -1.
    if (!coeff_from_file || frequencies.size() == 0) return -1;
    for (int i = 0; i < frequencies.size(); ++i)
        out.addRow(frequencies[i], factor_a[i], factor_b[i], factor_c[i], factor_d[i], factor_e[i], factor_f[i]);
    return 0;
}
