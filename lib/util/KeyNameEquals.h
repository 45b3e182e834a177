#pragma once
// Key equality for tables keyed by machine name: two names are one key when
// they name the same host. It brings its own hash, taken over the canonical
// form of the name, so that a table hashes every spelling of a host into the
// same bucket (plain tables keep hashing the exact text).
#include <cstdint>

#include "util/Hashtable.h"
#include "util/HostName.h"
#include "util/String.h"

template <class K>
struct keyNameEquals;

template <>
struct keyNameEquals<string> {
    bool operator()(const string& a, const string& b) const { return nameCompare(a.data(), b.data()) == 0; }

    uint64_t hash(const string& name) const {
        const string canonical(canonicalHostKey(name.data()));
        return hashfunction<string>::text(canonical.data());
    }
};
