#pragma once
// The network resource table interface of the parallel runtime (the
// network-table loader). Here a stand-in serves it when
// "<prefix>/var/run/quarv/ktb" exists (the prefix is QV_SYSROOT); without
// that directory create gives null, as on a node without the runtime.
#include "util/String.h"

class KTB {
public:
    static constexpr unsigned int DefaultCommandVersion = 1200;

    virtual ~KTB();
    // The interface (the caller owns it), or null when the runtime is absent.
    static KTB* create();
    // The loader's directory under the prefix.
    static string directory();
    // The interface's command version: 1200, unless the directory's
    // "version" file holds another whole number.
    virtual unsigned int getCommandVersion();
};
