#pragma once
// The checkpoint product's program, run as the job's owner. Everything the
// child needs (argument vector, environment, group list) is made before the
// fork; the child only changes its ids and executes, and reports a failure
// on a pipe with write(2). Both output streams are read to their end before
// the program is waited for.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class ZelmarCkptParms;

struct CkptProgramResult {
    // The program could not be started: errno of the failing step and its
    // name ("fork", "setgroups", "setgid", "setuid", "execve", ...); 0 when
    // it ran.
    int startErrno = 0;
    std::string startStep;
    pid_t pid = -1;
    int waitStatus = 0;
    std::string out;
    std::string err;
};

struct CkptProgramUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The user a credential names, checked against this host's password entry
// of its user name: the uid and gid must be the entry's and the uid not 0.
// "" when it holds (user filled), else the reason.
class Credential;
std::string ckptProgramUserOf(const Credential* c, CkptProgramUser& user);

// The values of an order that reach the command line: the product job id is
// decimal digits, the directory an absolute path without "." or ".."
// components or control characters, host names not empty, not beginning
// with "-" and of host name characters only. "" when all hold, else the
// reason.
std::string checkCkptOrderValues(const ZelmarCkptParms& p);

// starterDir + "/qv_zdcr-checkpoint", the job id, dir + "/ckpt_" + digit,
// "4" with virtual-address servers and "5" without, and "-k" for a type
// that ends the step's tasks (neither none nor continue).
std::vector<std::string> ckptProgramArgv(const std::string& starterDir, const std::string& jobId,
                                         const std::string& ckptDir, int digit, bool vipServers, int ckptType);

// The child's environment: the master's, then the extra entries
// ("NAME=value"). With a log directory and no QV_ZDCR_LOG of the master's,
// QV_ZDCR_LOG becomes logDir + "/ckptlog." + the child's pid; the entry is
// made here with room for the pid, which the child writes in without
// allocating.
struct CkptProgramEnv {
    std::vector<std::string> entries;
    int pidEntry = -1;  // the entry that ends in the child's pid
};
CkptProgramEnv ckptProgramEnv(const std::string& logDir, const std::vector<std::string>& extra = {});

// Runs argv[0] (an absolute path) as user with env, in a process group of
// its own, its standard input on /dev/null. The user's root id is refused.
// started runs with the child's pid once it is forked; ending runs once the
// child has ended and before it is reaped, so that while started..ending the
// pid cannot be another process's.
struct CkptProgramHooks {
    std::function<void(pid_t)> started;
    std::function<void()> ending;
};
CkptProgramResult runCkptProgram(const CkptProgramUser& user, const std::vector<std::string>& argv,
                                 const CkptProgramEnv& env, const CkptProgramHooks& hooks = {});
