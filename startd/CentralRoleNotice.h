#pragma once
// What the startd does when a central role moves (67 central manager, 193
// resource manager, 189 region manager): the next report is a full one and
// goes out at once, and the process follows the new host.
#include "util/String.h"

class CentralRoleNotice {
public:
    enum Kind { CM = 67, RESD = 193, REGMGR = 189 };

    // Applies the notice from a notifier of that protocol version.
    static void apply(Kind kind, const string& host, int notifier_version);
};
