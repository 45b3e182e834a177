#pragma once
// The energy coefficients of a node: one row per CPU frequency (KHz), with
// the power model's a, b, c and the time model's d, e, f. The seven vectors
// are parallel: index i of each belongs to frequencies[i].
#include "sdo/Context.h"
#include "util/Vector.h"

class QvCoEfficients : public Context {
public:
    QvCoEfficients() = default;
    ~QvCoEfficients() override;

    QV_Type sub_type() const override { return QV_CoEfficientsType; }
    const char* type_name() const override { return "QvCoEfficients"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Appends one row.
    void addRow(int freq, double a, double b, double c, double d, double e, double f);
    // Rows held: the shortest of the seven vectors, so a set that came in
    // ragged is never read past its end.
    int rows() const;
    // The six series of one row, a to f.
    void row(int i, double out[6]) const;
    // The frequency of the first row whose six coefficients are all below
    // 1e-6, or -1 when no row is.
    int firstZeroRowFrequency() const;
    // Traces the rows (debug category 0x20000); with header nonzero a title
    // line first.
    void displayCoEfficients(int header) const;
    // The same frequencies in the same order with the same coefficients.
    // rounded: a coefficient may differ by up to 0.005, so a set printed
    // with two decimals (the coefficient file's form) matches the set it was
    // printed from.
    static bool matches(const QvCoEfficients& l, const QvCoEfficients& r, bool rounded);

    Vector<int> frequencies;
    Vector<double> a, b, c, d, e, f;
};
