#pragma once
// An int; on the wire one XDR int.
#include "sdo/Element.h"

class IntegerElement : public Element {
public:
    explicit IntegerElement(int v = 0) : value(v) {}

    QV_Type type() const override { return QV_IntegerType; }
    const String& to_string(String& out) const override;
    int to_int(int& out) const override;
    int to_int64(int64_t& out) const override;
    int to_float(double& out) const override;
    int route_payload(QvStream& s) override;
    void clear() override { value = 0; }

    int value;
};
