#pragma once
// A dotted decimal such as a version "3.2.1"; on the wire the count of parts
// (XDR int) and each part (XDR int).
#include "sdo/Element.h"

class DottedDecimalElement : public Element {
public:
    DottedDecimalElement() = default;

    QV_Type type() const override { return QV_DottedDecimalType; }
    // "1.2.3"; false (nothing changed) unless the text is non-negative
    // decimal numbers separated by single dots.
    bool parse(const String& text);
    const String& to_string(String& out) const override;
    // The parts, into a SimpleVector<int>.
    int to_vector(GenericVector& out) const override;
    int route_payload(QvStream& s) override;
    void clear() override { parts.clear(); }

    Vector<int> parts;
};
