#pragma once
// "Use the default"; nothing follows its type code on the wire.
#include "sdo/Element.h"

class DefaultElement : public Element {
public:
    QV_Type type() const override { return QV_DefaultType; }
    int route_payload(QvStream&) override { return 1; }
    void clear() override {}
};
