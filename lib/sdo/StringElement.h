#pragma once
// A text; on the wire one XDR string (bounded by the stream's
// maxDecodeLength() when decoded).
#include "sdo/Element.h"

class StringElement : public Element {
public:
    StringElement() = default;
    explicit StringElement(const String& s) : value(s) {}

    QV_Type type() const override { return QV_StringType; }
    const String& to_string(String& out) const override;
    int route_payload(QvStream& s) override;
    void clear() override { value = ""; }

    String value;
};
