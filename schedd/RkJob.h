#pragma once
// The job class the schedd installs: every job it receives or reads is one.
#include <string>
#include <vector>

#include "schedd/RkJobStructure.h"

class QvStream;
class UserProxyProcess;

class RkJob : public RkJobStructure {
public:
    RkJob() = default;
    ~RkJob() override = default;

    static Context* createRkJob() { return new RkJob(); }
    static void installCreator();

    // The steps that run together: those whose variables ask for it.
    Step* getFirstCoscheduleStep(JobStep::cursor_t& c) override;
    Step* getNextCoscheduleStep(JobStep::cursor_t& c) override;
    // 1 when any step wants notification mail beyond errors; else 0.
    int jobNotification();

    // Reparses the job's spooled command file as its user: the child is
    // started with "-p", the submitting directory, the job number, the
    // schedd host of the job's id, the step count, the first executable and
    // the filter (100 when the first step distributes, else 140), and, when
    // the input list has an entry, copy_flag ("-w" or "-rw") so the same
    // child goes on with the input files. The proxy is left in `proxy` with
    // one reference for the caller, whatever the result. 0, a user proxy
    // result, -4 a scale-across step its class refuses, -5 a wall clock
    // limit over the class's (the class's reason in message).
    int startUserProxy(QvStream* stream, string& message, UserProxyProcess*& proxy, const char* copy_flag);
    // The spooled command file of the job, in the spool directory (the
    // daemon's; tests replace it).
    string jobCommandFile() const;
    static string (*spoolDirectory)();

    // Copies the cluster output files through the user proxy: nonzero on
    // failure, with the reason in message.
    virtual int copyLocalClusterOutputFiles(string& message);
};
