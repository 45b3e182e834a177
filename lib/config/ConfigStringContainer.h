#pragma once
// Configuration text handed between processes: keyword strings with where
// they were read. Names and values (as written, not expanded) with their
// files and lines; stanzas names the stanza of a key (empty for a global
// keyword); kinds tells a global keyword's set (0 without references,
// 1 expandable); order is a keyword's place in the definition order.
//
// Routable (tagged form, type QV_ConfigStringContainerType): the raw
// configuration buffers 6 and 7 are one container each.
#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class ConfigStringContainer : public Context {
public:
    ConfigStringContainer() = default;
    ~ConfigStringContainer() override;

    static Context* createNew();

    QV_Type sub_type() const override { return QV_ConfigStringContainerType; }
    const char* type_name() const override { return "ConfigStringContainer"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Whether every list that runs beside names has its length (what a
    // decoded container must hold before it is used).
    bool consistent() const;

    Vector<string> names, values, stanzas, files;
    Vector<int> lines, kinds, order;
};
