#pragma once
// The variables of a step from its job command file.
#include <climits>
#include <cstdint>
#include <vector>

#include "job/QvLimit.h"

#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class StepVars : public Context {
public:
    enum stepvar_flag_bits : int {
        STEPVARS_FLAG_RESTART = 0x1,
        STEPVARS_FLAG_RESTART_FROM_CKPT = 0x2,
        STEPVARS_FLAG_RESTART_ON_SAME_NODES = 0x4,
        STEPVARS_FLAG_ENV_TO_ALL = 0x8,
        STEPVARS_FLAG_WZ_ROTATE = 0x10,
        STEPVARS_FLAG_COSCHEDULE = 0x20,
        STEPVARS_FLAG_MPICHJOB = 0x40,
        STEPVARS_FLAG_WENDRELJOB = 0x80,
        STEPVARS_FLAG_ZELMAR_JOB = 0x100,
        STEPVARS_FLAG_SCALE_ACROSS = 0x200,
        STEPVARS_FLAG_DSTG_DEPENDENT = 0x400,
        STEPVARS_FLAG_STAGE_IN_STEP = 0x800,
        STEPVARS_FLAG_STAGE_OUT_STEP = 0x1000,
        STEPVARS_FLAG_DISTRIBUTE = 0x2000,
        STEPVARS_FLAG_ONCE_VACATED = 0x4000,
        STEPVARS_FLAG_PENDING_MACHFAILURE = 0x8000,
    };
    enum checkpoint_t : int {
        USER_INITIATED = 0,
        SYSTEM_INITIATED = 1,
        CHECKPOINT_NO = 2,
        CHECKPOINT_YES = 3,
        CHECKPOINT_REF = 4,
        CHECKPOINT_INTERVAL = 5,
    };
    enum ckpt_execute_dir_source_t : int { NOT_SET = 0, FROM_CONFIG = 1, FROM_JOB = 2 };
    enum hold_t : int { NO_HOLD = 0, USER_HOLD = 1, SYSTEM_HOLD = 2, USERSYS_HOLD = 3, REF_HOLD = 4 };
    enum SMTRequiredState : int { SMT_OFF = 0, SMT_ON = 1, SMT_AS_IS = 2 };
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
    // A checkpoint_t: CHECKPOINT_NO unless the job asks.
    int checkpoint = CHECKPOINT_NO;
    int ckptInterval = 0;
    string ckptDir;
    string ckptExecuteDir;
    int ckptExecuteDirSource = NOT_SET;
    int hold = NO_HOLD;
    int64_t imageSize = 0;
    int largePage = 0;
    string parallelPath;
    string shell;
    int64_t startdate = 0;
    int wzSize = 0;
    string wzBlock;
    // The energy settings. Percentages are hundredths of a percent and
    // ENERGY_NOT_SET marks one that was not given.
    static constexpr int ENERGY_NOT_SET = INT_MIN;
    int requestedEnergySavings = ENERGY_NOT_SET;
    int MinimizeTime = 0;
    int minimizeEnergy = 0;
    int MaxPerfDecreaseAllowed = ENERGY_NOT_SET;
    int performanceVariation = ENERGY_NOT_SET;
    // set_frequency, KHz (0 or less: none).
    int EnergyCPUFrequency = 0;
    // Hardware counters: -1 the cluster's setting, else 0 or 1.
    int hwCounters = -1;
    // Raise the wall clock limits to the expected slowdown.
    int adjustWallClock = 0;
    // The words that select the lines of the energy report.
    string energyDataList;
    notification_t notification = NOTIFY_NEVER;
    // Who gets the step's mail; empty: the job's owner.
    string notifyUser;
    // The checkpoint file (relative names lie in ckptDir).
    string ckptFile;
    // Where the step's energy report goes; empty: nowhere.
    string energyOutputFile;
    // The limits applied to each process of the step.
    ProcessLimit coreLimit{QvLimit::LIMIT_CORE};
    ProcessLimit cpuLimit{QvLimit::LIMIT_CPU};
    ProcessLimit dataLimit{QvLimit::LIMIT_DATA};
    ProcessLimit asLimit{QvLimit::LIMIT_AS};
    ProcessLimit nprocLimit{QvLimit::LIMIT_NPROC};
    ProcessLimit memlockLimit{QvLimit::LIMIT_MEMLOCK};
    ProcessLimit locksLimit{QvLimit::LIMIT_LOCKS};
    ProcessLimit nofileLimit{QvLimit::LIMIT_NOFILE};
    ProcessLimit fileLimit{QvLimit::LIMIT_FILE};
    ProcessLimit rssLimit{QvLimit::LIMIT_RSS};
    ProcessLimit stackLimit{QvLimit::LIMIT_STACK};
    // Seconds each; -1: not given.
    QvLimit ckptTimeLimit{QvLimit::LIMIT_CKPT_TIME};
    // The CPU time of all of the step's tasks on a node.
    QvLimit stepCpuLimit{QvLimit::LIMIT_TASK_CPU};
    // The wall clock the startd enforces and adjusts.
    QvLimit wallClockLimit{QvLimit::LIMIT_WALL_CLOCK};
    // The wall clock that job queries report.
    QvLimit reportedWallClockLimit{QvLimit::LIMIT_WALL_CLOCK};
    // A SMTRequiredState.
    int smtRequired = SMT_AS_IS;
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
    // The step's blocking: tasks per block and its kind (0 and 0: none).
    int blocking = 0;
    int blockingType = 0;

    // Every limit record of the step, for walks over them.
    std::vector<QvLimit*> limits();

private:
    // The values of the limit records as they travel: each value its own
    // 64-bit number.
    template <QvLimit StepVars::*L, int64_t QvLimit::*V>
    Element* limitValue() const;
    template <QvLimit StepVars::*L, int64_t QvLimit::*V>
    int limitFromPeer(Element* e);

    string _cluster_option;
    int _flags = STEPVARS_FLAG_WZ_ROTATE;
};
