#pragma once
// The database location file: which data source the configuration database
// is, and the user and password to reach it. Lines "name = value" with the
// names type, dsn, user and password; '#' starts a comment.
//
// A file that holds a password is used only when it is a regular file owned
// by root (or by the process's own user) that no other user may read or write.
#include "util/String.h"

class CfglocData {
public:
    bool loaded = false;
    string type;
    string dsn;
    string user;
    string pass;

    // QV_CFGLOC when set (tests), else "/etc/vantor/cfgloc".
    static const char* path();
    void clear();
};

// Reads `file` (path() when null) into `out`: 0 when read, -1 when the file
// is missing, unreadable or refused (then `out` is cleared).
int get_cfglocData(CfglocData& out, const char* file = nullptr);
