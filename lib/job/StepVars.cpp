#include "job/StepVars.h"

#include <strings.h>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<StepVars>(QV_StepVarsType);
    return true;
}();
}  // namespace

StepVars::~StepVars() = default;

const AttributeTable& StepVars::table() {
    static const AttributeTable t = AttributeTable::of<StepVars, Context>(
        attr<&StepVars::_cluster_option>(QV_VarStepVarsClusterOption, "cluster_option"),
        attr<&StepVars::_flags>(QV_VarStepVarsFlags, "flags"),
        attr<&StepVars::jobClass>(QV_VarStepVarsJobClass, "class"),
        attr<&StepVars::group>(QV_VarStepVarsGroup, "group"),
        attr<&StepVars::account>(QV_VarStepVarsAccount, "account"),
        attr<&StepVars::initialDir>(QV_VarStepVarsInitialDir, "initialdir"),
        attr<&StepVars::checkpoint>(QV_VarStepVarsCheckpoint, "checkpoint"),
        attr<&StepVars::ckptInterval>(QV_VarStepVarsCkptInterval, "ckpt_interval"),
        attr<&StepVars::ckptTimeLimit>(QV_VarStepVarsCkptTimeLimit, "ckpt_time_limit"),
        attr<&StepVars::ckptDir>(QV_VarStepVarsCkptDir, "ckpt_dir"),
        attr<&StepVars::wallClockLimit>(QV_VarStepVarsWallClockLimit, "wall_clock_limit"),
        attr<&StepVars::softWallClockLimit>(QV_VarStepVarsSoftWallClockLimit, "soft_wall_clock_limit"),
        attr<&StepVars::notification>(QV_VarStepVarsNotification, "notification"),
        attr<&StepVars::stepCpuLimit>(QV_VarStepVarsStepCpuLimit, "job_cpu_limit"),
        attr<&StepVars::smtRequired>(QV_VarStepVarsSmtRequired, "smt"),
        attr<&StepVars::energyPolicyTag>(QV_VarStepVarsEnergyPolicyTag, "energy_policy_tag"),
        attr<&StepVars::comment>(QV_VarStepVarsComment, "comment"),
        attr<&StepVars::environment>(QV_VarStepVarsEnvironment, "environment"),
        attr<&StepVars::executable>(QV_VarStepVarsExecutable, "executable"),
        attr<&StepVars::arguments>(QV_VarStepVarsArguments, "arguments"),
        attr<&StepVars::input>(QV_VarStepVarsInput, "input"),
        attr<&StepVars::output>(QV_VarStepVarsOutput, "output"),
        attr<&StepVars::error>(QV_VarStepVarsError, "error"),
        attr<&StepVars::notifyUser>(QV_VarStepVarsNotifyUser, "notify_user"));
    return t;
}

void StepVars::clusterOption(const string& s) {
    _cluster_option = s;
    if (strcasecmp(s.data(), "scale_across") == 0) _flags |= STEPVARS_FLAG_SCALE_ACROSS;
    else _flags &= ~STEPVARS_FLAG_SCALE_ACROSS;
}
