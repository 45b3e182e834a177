/*
 * Stores a node's coefficients as parallel vectors, exposes them as attributes, and compares or
 * traces them row by row. addRow keeps the vectors the same length, but they can also be filled
 * separately, so the loops here take their bound from rows().
 */
#include "energy/QvCoEfficients.h"

#include <cmath>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

namespace {
// The initialiser runs during static initialisation and registers the type; the constant merely
// gives it a place to run.
const bool installed = [] {
    TypeRegistry::install<QvCoEfficients>(QV_CoEfficientsType);
    return true;
}();
}  // namespace

QvCoEfficients::~QvCoEfficients() = default;

const AttributeTable& QvCoEfficients::table() {
    static const AttributeTable t = AttributeTable::of<QvCoEfficients, Context>(
        attr<&QvCoEfficients::frequencies>(QV_VarCoEfficientsFrequencies, "frequencies"),
        attr<&QvCoEfficients::a>(QV_VarCoEfficientsA, "a"), attr<&QvCoEfficients::b>(QV_VarCoEfficientsB, "b"),
        attr<&QvCoEfficients::c>(QV_VarCoEfficientsC, "c"), attr<&QvCoEfficients::d>(QV_VarCoEfficientsD, "d"),
        attr<&QvCoEfficients::e>(QV_VarCoEfficientsE, "e"), attr<&QvCoEfficients::f>(QV_VarCoEfficientsF, "f"));
    return t;
}

void QvCoEfficients::addRow(int freq, double va, double vb, double vc, double vd, double ve, double vf) {
    frequencies.insert(freq);
    a.insert(va);
    b.insert(vb);
    c.insert(vc);
    d.insert(vd);
    e.insert(ve);
    f.insert(vf);
}

// With five frequencies but four values in e, this gives 4, and the fifth frequency is ignored.
int QvCoEfficients::rows() const {
    int n = frequencies.size();
    for (const Vector<double>* v : {&a, &b, &c, &d, &e, &f})
        if (v->size() < n) n = v->size();
    return n;
}

// The index is not checked here; callers keep i below rows().
void QvCoEfficients::row(int i, double out[6]) const {
    out[0] = a[i];
    out[1] = b[i];
    out[2] = c[i];
    out[3] = d[i];
    out[4] = e[i];
    out[5] = f[i];
}

int QvCoEfficients::firstZeroRowFrequency() const {
    for (int i = 0; i < rows(); ++i) {
        double v[6];
        row(i, v);
        bool zero = true;
        for (double x : v) zero = zero && x < 1e-6;
        if (zero) return frequencies[i];
    }
    return -1;
}

void QvCoEfficients::displayCoEfficients(int header) const {
    if (header) dprintfx(D_FULLDEBUG, "Energy coefficients: %d frequencies\n", rows());
    for (int i = 0; i < rows(); ++i)
        dprintfx(D_FULLDEBUG, "  %d KHz: a=%g b=%g c=%g d=%g e=%g f=%g\n", frequencies[i], a[i], b[i], c[i], d[i], e[i],
                 f[i]);
}

bool QvCoEfficients::matches(const QvCoEfficients& l, const QvCoEfficients& r, bool rounded) {
    // Equal row counts are settled first, so the loop's index is valid for both sets.
    if (l.rows() != r.rows()) return false;
    // A little above half a hundredth, for the binary forms of the printed decimals.
    const double slack = rounded ? 0.005 + 1e-9 : 0.0;
    for (int i = 0; i < l.rows(); ++i) {
        if (l.frequencies[i] != r.frequencies[i]) return false;
        double x[6], y[6];
        l.row(i, x);
        r.row(i, y);
        // With rounded set, 1.23456 matches 1.23 (difference 0.00456) but not 1.24 (0.00544). The
        // comparison is negated so that a NaN difference counts as a mismatch.
        for (int k = 0; k < 6; ++k)
            if (!(std::fabs(x[k] - y[k]) <= slack)) return false;
    }
    return true;
}
