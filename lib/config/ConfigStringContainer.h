#pragma once
// Configuration text held while raw configuration buffers are read: four
// lists of strings and two lists of numbers. Never sent.
#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class ConfigStringContainer : public Context {
public:
    ConfigStringContainer() = default;
    ~ConfigStringContainer() override;

    Vector<string> names, values, stanzas, files;
    Vector<int> lines, kinds;
};
