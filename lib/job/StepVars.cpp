/*
 * Describes the settings of a job step to the attribute machinery. One shared table ties each
 * attribute number and name to a member or to a getter and setter pair, and some rows add a
 * predicate that decides whether the row is sent. Four limits are split into hard and soft halves
 * sent as 64-bit integers, while the other eleven go as whole QvLimit objects. The predicates look
 * at the StepVars object alone and ignore the stream, so their answer is the same for every peer.
 * Apart from the table, clusterOption keeps an option text and its flag bit in step.
 */
#include "job/StepVars.h"

#include <strings.h>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The lambda runs as the initialiser of a constant, so the type gets registered without an
// explicit call; the bool is there just to give the constant a value. The language sets no order
// between statics of different source files, so their initialisers cannot count on this having
// run.
const bool installed = [] {
    TypeRegistry::install<StepVars>(QV_StepVarsType);
    return true;
}();
// A limit travels only once it is given: a step without it keeps the
// record's defaults at the other end.
template <auto M>
bool given(const StepVars& v, const QvStream&) {
    // Asks about the limit as a whole and serves the rows that send a complete QvLimit. Rows that
    // send one half use hardGiven or softGiven instead.
    return (v.*M).isSpecified();
}
template <int StepVars::*M>
bool nonzero(const StepVars& v, const QvStream&) {
    // Zero counts as not set. A negative value still passes, so -1 would be sent.
    return v.*M != 0;
}
template <QvLimit StepVars::*L>
bool hardGiven(const StepVars& v, const QvStream&) {
    // Used for the reported wall clock limit alone. The hard halves of the other split limits have
    // no predicate and so go out whether or not they were given.
    return (v.*L).isHardSpecified();
}
template <QvLimit StepVars::*L>
bool softGiven(const StepVars& v, const QvStream&) {
    // Guards the soft halves of the split limits, except that of wallClockLimit, whose row has no
    // condition.
    return (v.*L).isSoftSpecified();
}

// The energy settings travel only when given, so that the records of steps
// without them stay as they were.
template <auto M, int D>
bool notInt(const StepVars& v, const QvStream&) {
    // D is the value that stands for "not given", and it differs by row. With hwCounters D is -1,
    // so a 0 there is sent; with adjustWallClock D is 0, so a 0 is left out. A setting that was
    // explicitly given the value D cannot be told from one never given.
    return v.*M != D;
}
template <auto M>
bool nonEmpty(const StepVars& v, const QvStream&) {
    // An empty text that was set on purpose looks the same as one never set, and neither is sent.
    return (v.*M).length() > 0;
}

}  // namespace

StepVars::~StepVars() = default;

// Getter for one half of a split limit: L picks the limit and V the half, so this one template
// serves eight rows. It reads the stored number without asking whether it was specified; leaving
// out an unset half is up to the row's predicate.
template <QvLimit StepVars::*L, int64_t QvLimit::*V>
Element* StepVars::limitValue() const {
    return Element::allocate_int64((this->*L).*V);
}

// The setter that matches limitValue. It returns 1 once the number is stored and 0 when the
// element does not convert to an integer. The element is used unchecked, so it must not be null.
template <QvLimit StepVars::*L, int64_t QvLimit::*V>
int StepVars::limitFromPeer(Element* e) {
    // The number lands in a local first, so a failed conversion leaves the limit as it was and
    // this -1 is not stored.
    int64_t v = -1;
    if (!e->to_int64(v)) return 0;
    (this->*L).*V = v;
    return 1;
}

// The pointers lead into this object: they own nothing and hold only as long as it lives. Changes
// made through them change the step itself, and a loop over all of them also touches
// reportedWallClockLimit. Nothing ties this list to table(), so a new limit has to be added in
// both places.
std::vector<QvLimit*> StepVars::limits() {
    return {&coreLimit,   &cpuLimit,      &dataLimit,      &asLimit,      &nprocLimit,
            &memlockLimit, &locksLimit,   &nofileLimit,    &fileLimit,    &rssLimit,
            &stackLimit,  &ckptTimeLimit, &stepCpuLimit,   &wallClockLimit, &reportedWallClockLimit};
}

const AttributeTable& StepVars::table() {
    // Built on the first call and then shared by all StepVars objects. For example, with a
    // wallClockLimit of 3600 hard and 3000 soft, the two wall clock rows yield 3600 and 3000 as
    // separate integers; if reportedWallClockLimit has neither half specified, both of its rows
    // are left out.
    static const AttributeTable t = AttributeTable::of<StepVars, Context>(
        attr<&StepVars::_cluster_option>(QV_VarStepVarsClusterOption, "cluster_option"),
        attr<&StepVars::_flags>(QV_VarStepVarsFlags, "flags"),
        attr<&StepVars::jobClass>(QV_VarStepVarsJobClass, "class"),
        attr<&StepVars::group>(QV_VarStepVarsGroup, "group"),
        attr<&StepVars::account>(QV_VarStepVarsAccount, "account"),
        attr<&StepVars::initialDir>(QV_VarStepVarsInitialDir, "initialdir"),
        attr<&StepVars::checkpoint>(QV_VarStepVarsCheckpoint, "checkpoint"),
        attr<&StepVars::ckptInterval>(QV_VarStepVarsCkptInterval, "ckpt_interval"),
        attr<&StepVars::limitValue<&StepVars::ckptTimeLimit, &QvLimit::hard>,
             &StepVars::limitFromPeer<&StepVars::ckptTimeLimit, &QvLimit::hard>>(QV_VarStepVarsCkptTimeLimit,
                                                                                 "ckpt_time_limit"),
        attr<&StepVars::limitValue<&StepVars::ckptTimeLimit, &QvLimit::soft>,
             &StepVars::limitFromPeer<&StepVars::ckptTimeLimit, &QvLimit::soft>>(QV_VarStepVarsCkptTimeSoftLimit,
                                                                                 "ckpt_time_soft_limit")
            .onlyIf<softGiven<&StepVars::ckptTimeLimit>>(),
        attr<&StepVars::ckptDir>(QV_VarStepVarsCkptDir, "ckpt_dir"),
        attr<&StepVars::limitValue<&StepVars::wallClockLimit, &QvLimit::hard>,
             &StepVars::limitFromPeer<&StepVars::wallClockLimit, &QvLimit::hard>>(QV_VarStepVarsWallClockLimit,
                                                                                  "wall_clock_limit"),
        attr<&StepVars::limitValue<&StepVars::wallClockLimit, &QvLimit::soft>,
             &StepVars::limitFromPeer<&StepVars::wallClockLimit, &QvLimit::soft>>(QV_VarStepVarsSoftWallClockLimit,
                                                                                  "soft_wall_clock_limit"),
        // The limits a modify changes from, as the schedd set them at arrival.
        attr<&StepVars::limitValue<&StepVars::reportedWallClockLimit, &QvLimit::hard>,
             &StepVars::limitFromPeer<&StepVars::reportedWallClockLimit, &QvLimit::hard>>(
            QV_VarStepVarsOriginalWallClockLimit, "original_wall_clock_limit")
            .onlyIf<hardGiven<&StepVars::reportedWallClockLimit>>(),
        attr<&StepVars::limitValue<&StepVars::reportedWallClockLimit, &QvLimit::soft>,
             &StepVars::limitFromPeer<&StepVars::reportedWallClockLimit, &QvLimit::soft>>(
            QV_VarStepVarsOriginalSoftWallClockLimit, "original_soft_wall_clock_limit")
            .onlyIf<softGiven<&StepVars::reportedWallClockLimit>>(),
        attr<&StepVars::notification>(QV_VarStepVarsNotification, "notification"),
        attr<&StepVars::limitValue<&StepVars::stepCpuLimit, &QvLimit::hard>,
             &StepVars::limitFromPeer<&StepVars::stepCpuLimit, &QvLimit::hard>>(QV_VarStepVarsStepCpuLimit,
                                                                                "job_cpu_limit"),
        attr<&StepVars::limitValue<&StepVars::stepCpuLimit, &QvLimit::soft>,
             &StepVars::limitFromPeer<&StepVars::stepCpuLimit, &QvLimit::soft>>(QV_VarStepVarsStepCpuSoftLimit,
                                                                                "job_cpu_soft_limit")
            .onlyIf<softGiven<&StepVars::stepCpuLimit>>(),
        attr<&StepVars::coreLimit>(QV_VarStepVarsCoreLimit, "core_limit").onlyIf<given<&StepVars::coreLimit>>(),
        attr<&StepVars::cpuLimit>(QV_VarStepVarsCpuLimit, "cpu_limit").onlyIf<given<&StepVars::cpuLimit>>(),
        attr<&StepVars::dataLimit>(QV_VarStepVarsDataLimit, "data_limit").onlyIf<given<&StepVars::dataLimit>>(),
        attr<&StepVars::asLimit>(QV_VarStepVarsAsLimit, "as_limit").onlyIf<given<&StepVars::asLimit>>(),
        attr<&StepVars::nprocLimit>(QV_VarStepVarsNprocLimit, "nproc_limit").onlyIf<given<&StepVars::nprocLimit>>(),
        attr<&StepVars::memlockLimit>(QV_VarStepVarsMemlockLimit, "memlock_limit")
            .onlyIf<given<&StepVars::memlockLimit>>(),
        attr<&StepVars::locksLimit>(QV_VarStepVarsLocksLimit, "locks_limit").onlyIf<given<&StepVars::locksLimit>>(),
        attr<&StepVars::nofileLimit>(QV_VarStepVarsNofileLimit, "nofile_limit")
            .onlyIf<given<&StepVars::nofileLimit>>(),
        attr<&StepVars::fileLimit>(QV_VarStepVarsFileLimit, "file_limit").onlyIf<given<&StepVars::fileLimit>>(),
        attr<&StepVars::rssLimit>(QV_VarStepVarsRssLimit, "rss_limit").onlyIf<given<&StepVars::rssLimit>>(),
        attr<&StepVars::stackLimit>(QV_VarStepVarsStackLimit, "stack_limit").onlyIf<given<&StepVars::stackLimit>>(),
        attr<&StepVars::smtRequired>(QV_VarStepVarsSmtRequired, "smt"),
        attr<&StepVars::energyPolicyTag>(QV_VarStepVarsEnergyPolicyTag, "energy_policy_tag"),
        attr<&StepVars::comment>(QV_VarStepVarsComment, "comment"),
        attr<&StepVars::environment>(QV_VarStepVarsEnvironment, "environment"),
        attr<&StepVars::executable>(QV_VarStepVarsExecutable, "executable"),
        attr<&StepVars::arguments>(QV_VarStepVarsArguments, "arguments"),
        attr<&StepVars::input>(QV_VarStepVarsInput, "input"),
        attr<&StepVars::output>(QV_VarStepVarsOutput, "output"),
        attr<&StepVars::error>(QV_VarStepVarsError, "error"),
        attr<&StepVars::notifyUser>(QV_VarStepVarsNotifyUser, "notify_user"),
        attr<&StepVars::blocking>(QV_VarStepVarsBlocking, "blocking").onlyIf<nonzero<&StepVars::blocking>>(),
        attr<&StepVars::blockingType>(QV_VarStepVarsBlockingType, "blocking_type")
            .onlyIf<nonzero<&StepVars::blockingType>>(),
        attr<&StepVars::EnergyCPUFrequency>(QV_VarStepVarsEnergyCPUFrequency, "set_frequency")
            .onlyIf<notInt<&StepVars::EnergyCPUFrequency, 0>>(),
        attr<&StepVars::requestedEnergySavings>(QV_VarStepVarsEnergySavingReq, "energy_saving_req")
            .onlyIf<notInt<&StepVars::requestedEnergySavings, ENERGY_NOT_SET>>(),
        attr<&StepVars::MaxPerfDecreaseAllowed>(QV_VarStepVarsMaxPerfDecrease, "max_perf_decrease_allowed")
            .onlyIf<notInt<&StepVars::MaxPerfDecreaseAllowed, ENERGY_NOT_SET>>(),
        attr<&StepVars::performanceVariation>(QV_VarStepVarsPerformanceVariation, "performance_variation")
            .onlyIf<notInt<&StepVars::performanceVariation, ENERGY_NOT_SET>>(),
        attr<&StepVars::minimizeEnergy>(QV_VarStepVarsMinimizeEnergy, "minimize_energy")
            .onlyIf<notInt<&StepVars::minimizeEnergy, 0>>(),
        attr<&StepVars::MinimizeTime>(QV_VarStepVarsMinimizeTime, "minimize_time_to_solution")
            .onlyIf<notInt<&StepVars::MinimizeTime, 0>>(),
        attr<&StepVars::hwCounters>(QV_VarStepVarsHwCounters, "hw_counters")
            .onlyIf<notInt<&StepVars::hwCounters, -1>>(),
        attr<&StepVars::adjustWallClock>(QV_VarStepVarsAdjustWallClock, "adjust_wall_clock")
            .onlyIf<notInt<&StepVars::adjustWallClock, 0>>(),
        attr<&StepVars::energyDataList>(QV_VarStepVarsEnergyDataList, "energy_data_list")
            .onlyIf<nonEmpty<&StepVars::energyDataList>>(),
        attr<&StepVars::energyOutputFile>(QV_VarStepVarsEnergyOutputFile, "energy_output_file")
            .onlyIf<nonEmpty<&StepVars::energyOutputFile>>());
    return t;
}

// Text and flag bit are set together here; writing _cluster_option directly would leave the bit
// stale. The table carries the two as separate rows.
void StepVars::clusterOption(const string& s) {
    _cluster_option = s;
    // Case is ignored but the whole text must match: "Scale_Across" sets the bit, "scale_across2"
    // clears it. Clearing matters when the option changes from scale_across to something else; the
    // other bits of _flags stay as they are.
    if (strcasecmp(s.data(), "scale_across") == 0) _flags |= STEPVARS_FLAG_SCALE_ACROSS;
    else _flags &= ~STEPVARS_FLAG_SCALE_ACROSS;
}
