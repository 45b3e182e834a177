#pragma once
// One node's coefficient file, as "qvreinitcmd -l" prints coefficients and
// reads them back: one line per frequency,
//
//   <frequency>:<a>,<b>,<c>,<d>,<e>,<f>
//
// (KHz, then the power model's a, b, c and the time model's d, e, f). Blanks
// around the numbers are allowed; blank lines and lines whose first non-blank
// character is '#' are skipped. A line of any other form, a frequency that
// is not a positive integer, a value that is not a finite number or a
// frequency given twice makes the whole file unreadable.
#include "energy/QvCoEfficients.h"
#include "util/String.h"
#include "util/Vector.h"

class CoEffsFromFile {
public:
    CoEffsFromFile() = default;
    ~CoEffsFromFile();
    CoEffsFromFile(const CoEffsFromFile&) = delete;
    CoEffsFromFile& operator=(const CoEffsFromFile&) = delete;

    // 0, or nonzero with energy_err_reason saying why (nothing is kept).
    int ReadCoefficientsFromFile(const char* path);
    // Traces what was read (debug D_FULLDEBUG | D_DISPLAY).
    void print_file_coefficients() const;
    // Appends the rows to out: 0, or -1 when there are none.
    int VecToCoEfficients(QvCoEfficients& out) const;

    string energy_err_reason;
    string energy_versions;
    Vector<int> frequencies;
    Vector<double> factor_a, factor_b, factor_c, factor_d, factor_e, factor_f;
    bool coeff_from_file = false;

private:
    void clear();
};
