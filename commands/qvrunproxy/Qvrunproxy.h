#pragma once
// qvrunproxy -s step_id [command [argument ...]] | -v
//
// Runs a command inside a running step's environment, as the step's user:
// it asks the step's starter for the user and the environment (transaction
// 242, QueryUserEnvOutboundTransaction.h), puts the caller's DISPLAY in
// place of the step's, and executes the user's shell ("-c" and the command;
// "exec " before a command given by its absolute path; the shell alone
// without a command) through qvsetpenv with the step's environment as it
// came.
//
// The program is installed set-user-id root and runs as root until it has
// the step's user. So that no caller can make it act for another user:
//   - the project's environment (QV_MASTER_CFG, QV_HOSTS_FILE, QV_SYSROOT,
//     QV_CATALOG, QV_XDR_*) is honoured only when the real user is root;
//   - the step id is not empty and holds no "/" and no "..";
//   - the socket must be owned by root and its peer must run as root; any
//     other counts as a starter that does not answer;
//   - the caller must be root or the step's user (the local uid of the name
//     the starter gives must be the real uid);
//   - the QV_COMMAND_DEBUG file "/tmp/<cmd>.<pid>" is appended to, never
//     through a link, mode 0600, owned by the caller, and not used when it
//     exists and belongs to another user.
// Exit codes: 0 for "-v", 1 for fewer than three arguments, 255 for a bad
// option or step id, no environment, a caller who is not the step's user,
// or an exec that failed; otherwise the process becomes the user's shell.
#include <string>

#include "util/String.h"

int qvrunproxy_main(int argc, char** argv);

// The step's environment (a null-terminated array of new strings) with
// uname filled, or null when the starter did not answer.
char** fetch_user_env(const string& stepid, string& uname);

// Test hooks: the communication directory (null: the configuration's COMM).
extern const char* (*qvrunproxyCommDirectory)();
