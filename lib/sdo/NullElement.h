#pragma once
// No value; nothing follows its type code on the wire.
#include "sdo/Element.h"

class NullElement : public Element {
public:
    QV_Type type() const override { return QV_NullType; }
    int route_payload(QvStream&) override { return 1; }
    void clear() override {}
};
