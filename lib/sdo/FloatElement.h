#pragma once
// A double; on the wire one XDR double.
#include "sdo/Element.h"

class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0) : value(v) {}

    QV_Type type() const override { return QV_FloatType; }
    const String& to_string(String& out) const override;
    int to_float(double& out) const override;
    int route_payload(QvStream& s) override;
    void clear() override { value = 0; }

    double value;
};
