#pragma once
// A 64-bit integer; on the wire one XDR hyper.
#include "sdo/Element.h"

class Int64Element : public Element {
public:
    explicit Int64Element(int64_t v = 0) : value(v) {}

    QV_Type type() const override { return QV_Int64Type; }
    const String& to_string(String& out) const override;
    // Only when the value fits in an int.
    int to_int(int& out) const override;
    int to_int64(int64_t& out) const override;
    int to_float(double& out) const override;
    int route_payload(QvStream& s) override;
    void clear() override { value = 0; }

    int64_t value;
};
