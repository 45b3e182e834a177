#pragma once
// The credential proxy of a step: a child that serves the step's user
// credentials to its starters. Reference counted; the last release deletes it.
#include "thread/Process.h"
#include "util/RefCount.h"

class Credential;
class Step;

class GetDceProcess : public Process, public RefCount {
public:
    GetDceProcess() = default;
    ~GetDceProcess() override = default;

    // Starts the proxy of a step of a job with this credential: a new process
    // holding the creator's reference, or null on failure. The proxy program
    // installs the real starter; until then none starts.
    typedef GetDceProcess* (*Starter)(Credential* cred, Step* step);
    static Starter starter;
    static GetDceProcess* startProxy(Credential* cred, Step* step) {
        return starter != nullptr ? starter(cred, step) : nullptr;
    }
};
