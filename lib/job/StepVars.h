#pragma once
// The variables of a step from its job command file.
#include <cstdint>

#include "sdo/Context.h"
#include "util/String.h"

class StepVars : public Context {
public:
    enum stepvar_flag_bits : int {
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
    int64_t stepCpuLimit = 0;
    int smtRequired = 0;

private:
    string _cluster_option;
    int _flags = 0;
};
