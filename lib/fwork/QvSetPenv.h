#pragma once
// Runs a program as a user, with the environment the caller gives, in place
// of the calling process.
//
// qvsetpenv(user, pw, mode, envp, argv):
//   pw       the user's password entry; null: looked up by user.
//   mode 1   take on the user's identity: the real, effective and saved uid
//            and gid become the user's, the supplementary groups the user's
//            (initgroups), and setuid(0) must fail afterwards (checked). A
//            process that already is the user keeps its ids as they are.
//   mode 8   the program gets exactly the environment of envp (null: none).
//            A first entry "USRENVIRON:" stands for the user's login
//            environment: HOME, USER, LOGNAME, SHELL (the entry's, "/bin/sh"
//            when empty) and PATH "/usr/bin:/bin"; the other entries are
//            added to it, an entry of the same name replacing its value.
//            Without mode 8 the program gets the caller's environment.
// It executes argv[0] with argv, no shell, and returns only on failure:
// -1 with errno set (EPERM when the identity could not be taken).
#include <pwd.h>

int qvsetpenv(const char* user, struct passwd* pw, int mode, char** envp, char** argv);
