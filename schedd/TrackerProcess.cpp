#include "schedd/TrackerProcess.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "schedd/ChildCredentials.h"

int TrackerProcess::execIt() {
    char msg[256];
    if (geteuid() != 0 && seteuid(0) != 0) {
        snprintf(msg, sizeof msg, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
        ChildCredentials::writeAll(2, msg);
        _exit(255);
    }
    int error = 0;
    if (ChildCredentials::setpcred(uid, gid, &error) != 0) {
        snprintf(msg, sizeof msg, "Error: cannot set user to %s. errno = %d\n", user.c_str(), error);
        ChildCredentials::writeAll(2, msg);
        _exit(255);
    }
    return Process::execIt();
}

void TrackerProcess::exec_failure() {
    const int e = errno;
    char text[128];
    const char* s = strerror_r(e, text, sizeof text);
    char msg[256];
    snprintf(msg, sizeof msg, "Error: exec of monitor process failed. errno = %d (%s)\n", e, s);
    ChildCredentials::writeAll(2, msg);
}
