#pragma once
// The credential proxy of a step: a child that serves the step's user
// credentials to its starters. Reference counted; the last release deletes it.
#include <signal.h>

#include "thread/Process.h"
#include "util/RefCount.h"

class Credential;
class Step;

class UserProxyProcess : public Process, public RefCount {
public:
    UserProxyProcess() = default;
    ~UserProxyProcess() override = default;

    // Signals the child; -1 while it has not been spawned.
    int kill(int sig) {
        const int p = pid();
        return p > 0 ? ::kill(p, sig) : -1;
    }

    // Starts the proxy of a step of a job with this credential: a new process
    // holding the creator's reference, or null on failure. The proxy program
    // installs the real starter; until then none starts.
    typedef UserProxyProcess* (*Starter)(Credential* cred, Step* step);
    static Starter starter;
    static UserProxyProcess* startProxy(Credential* cred, Step* step) {
        return starter != nullptr ? starter(cred, step) : nullptr;
    }
};
