#pragma once
// The checkpoint order (94) for one of the startd's steps, from the schedd:
// checked against the step's state and marks, recorded on the step, and for
// a step of the checkpoint product passed on to the master of the step's
// launcher host. Nothing is answered on the connection; a refusal goes to
// the job's schedd as a CKPT_START_FAIL update.
#include "startd/CkptOrderInboundTransaction.h"

class StartdStep;
class StartdCkptParms;
class StepVars;

class StartdCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
public:
    StartdCkptOrderInboundTransaction(QvStream& stream, Machine* machine) : CkptOrderInboundTransaction(stream, machine) {}
    ~StartdCkptOrderInboundTransaction() override;

    void do_command() override;

    // The step's current checkpoint time limit for an accepted order: the
    // step's own, replaced by an administrator's nonzero values, or by a
    // user's positive values within the class's limits.
    static void setCkptTimeLimit(StartdStep& s, const StartdCkptParms& p);
    // The checkpoint path the product takes: the file name when it is
    // absolute, else the directory, "/" and the file name.
    static string productCkptDir(const StepVars& v);
    // The class's "ckpt_time_limit = hard[,soft]" in seconds, -1 unlimited.
    static void classCkptLimits(const string& className, int64_t& hard, int64_t& soft);

private:
    // Hands the accepted order of a product step to the launcher host's
    // master (the caller holds the step's lock).
    static void passToProduct(StartdStep& s, const StartdCkptParms& p);
};
