#pragma once
// The variables of a step from its job command file.
#include <cstdint>

#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class StepVars : public Context {
public:
    enum stepvar_flag_bits : int {
        STEPVARS_FLAG_RESTART = 0x1,
        STEPVARS_FLAG_ONCE_VACATED = 0x4000,
        STEPVARS_FLAG_COSCHEDULE = 0x20,
        STEPVARS_FLAG_MPICHJOB = 0x40,
        STEPVARS_FLAG_SCALE_ACROSS = 0x200,
        STEPVARS_FLAG_PENDING_MACHFAILURE = 0x8000,
    };
    enum notification_t : int {
        NOTIFY_ALWAYS = 0,
        NOTIFY_ERROR = 1,
        NOTIFY_START = 2,
        NOTIFY_NEVER = 3,
        NOTIFY_COMPLETE = 4,
        NOTIFY_REF = 5,
        NOTIFY_ENERGY_DATA_ERROR = 6,
    };

    StepVars() = default;
    ~StepVars() override;

    QV_Type sub_type() const override { return QV_StepVarsType; }
    const char* type_name() const override { return "StepVars"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // "scale_across" in any case makes the step a scale-across step; any
    // other text makes it an ordinary one.
    void clusterOption(const string& s);
    const string& clusterOption() const { return _cluster_option; }

    int flags() const { return _flags; }
    void flags(int f) { _flags = f; }
    bool flagIsSet(int f) const { return (_flags & f) != 0; }
    void setFlag(int f) { _flags |= f; }
    // The step may be started again after it was taken off its machines.
    bool restart() const { return flagIsSet(STEPVARS_FLAG_RESTART); }
    // An accounted step was taken off its machines at least once.
    bool onceVacated() const { return flagIsSet(STEPVARS_FLAG_ONCE_VACATED); }

    string jobClass;
    string group;
    string account;
    string initialDir;
    string comment;
    string energyPolicyTag;
    int checkpoint = 0;
    int ckptInterval = 0;
    int64_t ckptTimeLimit = 0;
    string ckptDir;
    int64_t wallClockLimit = 0;
    // Seconds; -1: unlimited.
    int64_t softWallClockLimit = -1;
    notification_t notification = NOTIFY_NEVER;
    // Who gets the step's mail; empty: the job's owner.
    string notifyUser;
    // The checkpoint file (relative names lie in ckptDir).
    string ckptFile;
    // Where the step's energy report goes; empty: nowhere.
    string energyOutputFile;
    int64_t stepCpuLimit = 0;
    // 0 no, 1 yes, 2 as is (SMT_AS_IS).
    int smtRequired = 2;
    // The job's environment settings, each "name=value", in order.
    Vector<string> environment{0, 5};
    // The program the step runs and its arguments (words split on blanks,
    // never given to a shell).
    string executable;
    string arguments;
    // The step's standard input, output and error; relative names lie in
    // initialDir, empty ones are /dev/null.
    string input;
    string output;
    string error;

private:
    string _cluster_option;
    int _flags = 0;
};
