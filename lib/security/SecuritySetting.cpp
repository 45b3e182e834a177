/*
 * Logs a refusal and a termination line for each unsupported security method asked for, and
 * returns how many there were; stopping is left to the caller.
 */
#include "security/SecuritySetting.h"

#include <strings.h>

#include "util/dprintf.h"

namespace {

void refuse(const char* masterName, const char* release, const char* what) {
    dprintfx(D_ALWAYS | D_CATALOG, 1, 78, "%1$s: 2512-047 Version %2$s of Quarvel for Linux does not support %3$s security.\n",
             masterName ? masterName : "", release ? release : "", what);
    dprintfx(D_ALWAYS, "Quarvel will be terminated.\n");
}

}  // namespace

int SecuritySetting::refuseUnsupported(const char* masterName, const char* release, int dceSwitch,
                                       const char* method) {
    int refused = 0;
    // Switch 1 with method "dce" counts once; switch 1 with "vksec" counts twice, as the two tests
    // are independent.
    if (dceSwitch == 1 || (method && strcasecmp(method, "DCE") == 0)) {
        refuse(masterName, release, "DCE");
        ++refused;
    }
    if (method && strcasecmp(method, "VKSEC") == 0) {
        refuse(masterName, release, "VKSEC");
        ++refused;
    }
    return refused;
}
