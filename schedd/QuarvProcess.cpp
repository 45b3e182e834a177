/*
 * Regains root if needed, then applies the fixed uid and gid with setpcred. A failure in either
 * step ends the process instead of returning, so the caller never continues under the wrong
 * identity.
 */
#include "schedd/QuarvProcess.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "schedd/ChildCredentials.h"
#include "util/dprintf.h"

const char* QuarvProcess::failureNotePath = "/tmp/setpcred_failure";

void QuarvProcess::initialize() {
    char msg[256];
    if (geteuid() != 0 && seteuid(0) != 0) {
        snprintf(msg, sizeof msg, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
        ChildCredentials::writeAll(2, msg);
        // _exit skips the exit handlers and the unflushed stdio buffers a child inherits from its
        // parent.
        _exit(255);
    }
    int error = 0;
    if (ChildCredentials::setpcred(uid, gid, &error) != 0) {
        if (dprintf_flag_is_set(0x1000000000ULL)) {
            snprintf(msg, sizeof msg, "setpcred failed for the administrative user (uid %d, gid %d), errno = %d\n", uid,
                     gid, error);
            ChildCredentials::appendFailureNote(failureNotePath, msg);
        }
        abort();
    }
}
