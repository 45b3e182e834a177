// The energy models: from a step's measured run at the default frequency
// and the cluster's coefficients, the power, time, degradation and saving
// at every other frequency; the energy tag they make and its check.
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "energy/QvCoEfficients.h"
#include "energy/QvEnergyTag.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// t0: completion less start less suspended seconds.
int runTime(RkStep* s) {
    // With start 1000, completion 4700 and 100 seconds suspended this gives 3600. The models all
    // measure against this value, so time, degradation and saving share one baseline. It can be 0,
    // which perfDegrade and genEnergyTag check for.
    return static_cast<int>(s->completed() - s->started() - s->dispatchAccumPreemptTime());
}

// Memory intensity: GBS per GIPS, over 64.
double memoryIntensity(RkStep* s) { return s->stepGBS() / s->stepGIPS() * 0.015625; }

}  // namespace

// Needs an exact match; without a coefficient table no frequency is accepted.
int RkDaemon::checkFrequency(int freq) {
    QvCoEfficients* c = node_coeff;
    if (c == nullptr) return 0;
    for (int i = 0; i < c->rows(); ++i)
        if (c->frequencies[i] == freq) return 1;
    return 0;
}

// Returns the position of the first exact match, or -1. The index is good for all the parallel
// arrays of node_coeff, but only until coefficients() replaces the table.
int RkDaemon::getCoeffFreqidx(int freq) {
    static const char* const fn = "int RkDaemon::getCoeffFreqidx(int)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%d).\n", fn, freq);
    int idx = -1;
    if (QvCoEfficients* c = node_coeff)
        for (int i = 0; i < c->rows() && idx < 0; ++i)
            if (c->frequencies[i] == freq) idx = i;
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, idx);
    return idx;
}

int RkDaemon::predictPower(RkStep* step, int i, double& power) {
    static const char* const fn = "int RkDaemon::predictPower(RkStep*, int, double&)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p,%d).\n", fn, static_cast<void*>(step), i);
    QvCoEfficients* c = node_coeff;
    if (c == nullptr || step == nullptr || i < 0 || i >= c->rows()) {
        dprintfx(D_FULLDEBUG, "%s: failed to get coefficients.\n", fn);
        return -1;
    }
    const double M = memoryIntensity(step);
    // A linear model. With memory intensity 0.1, a = 0.5, b = 2, c = 40 and a measured power of
    // 200 it gives 0.2 + 40 + 100 = 140.2.
    power = (M * c->b[i] + c->c[i]) + c->a[i] * step->stepPowerConsumption();
    dprintfx(D_FULLDEBUG, "%s: Leave(%d,%10.2f).\n", fn, 0, power);
    return 0;
}

// Estimates the run time at frequency i. It divides by the measured CPI and, through the memory
// intensity, by GIPS, so neither may be zero; genEnergyTag checks both before calling.
int RkDaemon::predictTime(RkStep* step, int i, int& time) {
    static const char* const fn = "int RkDaemon::predictTime(RkStep*, int, int&)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p,%d).\n", fn, static_cast<void*>(step), i);
    QvCoEfficients* c = node_coeff;
    if (c == nullptr || step == nullptr || i < 0 || i >= c->rows()) {
        dprintfx(D_FULLDEBUG, "%s: failed to get coefficients.\n", fn);
        return -1;
    }
    const int t0 = runTime(step);
    const double cpi = step->stepCPI();
    dprintfx(D_FULLDEBUG, "%s: com = %d, started = %d, preempt=%d, t0 = %d, cpi = %10.2f, gps = %10.2f\n", fn,
             static_cast<int>(step->completed()), static_cast<int>(step->started()),
             static_cast<int>(step->dispatchAccumPreemptTime()), t0, cpi, step->stepGBS());
    dprintfx(D_FULLDEBUG, "%s: [%d] freq = %d, fd = %f, fe = %f, ff = %f\n", fn, i, c->frequencies[i], c->d[i], c->e[i],
             c->f[i]);
    const double M = memoryIntensity(step);
    // The bracket is the predicted CPI. Its ratio to the measured CPI, times the ratio of the
    // frequencies, scales the run time: with an unchanged CPI, 3600 seconds at 2400 become 7200 at
    // 1200. The bracket is a double, so the integer frequencies do not cause an integer division.
    const double v = t0 * (c->d[i] * cpi + M * c->e[i] + c->f[i]) / cpi * default_frequency / c->frequencies[i];
    // Drops the fraction of a second, so 100.9 becomes 100. Degradation and energy are then worked
    // out from the whole number.
    time = static_cast<int>(std::trunc(v));
    dprintfx(D_FULLDEBUG, "%s: Leave(%d,%d).\n", fn, 0, time);
    return 0;
}

int RkDaemon::perfDegrade(RkStep* step, int T, double& degradation) {
    static const char* const fn = "int RkDaemon::perfDegrade(RkStep*, int, double&)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p,%d).\n", fn, static_cast<void*>(step), T);
    if (step == nullptr) return -1;
    const int t0 = runTime(step);
    if (t0 == 0) {
        dprintfx(D_ALWAYS, "%s: ERROR: the job running time is 0.\n", fn);
        return -1;
    }
    // A fraction, not a percentage: 4500 seconds against 3600 gives 0.25, and a faster run gives a
    // negative value. The cast keeps the division from being done in integers.
    degradation = static_cast<double>(T) / t0 - 1;
    dprintfx(D_FULLDEBUG, "%s: com = %d, started = %d, preempt=%d, t0 = %d, est_time = %d, perfd = %10.2f\n", fn,
             static_cast<int>(step->completed()), static_cast<int>(step->started()),
             static_cast<int>(step->dispatchAccumPreemptTime()), t0, T, degradation);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d,%10.2f).\n", fn, 0, degradation);
    return 0;
}

// E is an energy, time multiplied by power, and is compared with the same product for the measured
// run. A negative saving means less energy: 630000 against 720000 gives -0.125.
int RkDaemon::energySaving(RkStep* step, double E, double& saving) {
    static const char* const fn = "int RkDaemon::energySaving(RkStep*, double, double&)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p,%10.2f).\n", fn, static_cast<void*>(step), E);
    if (step == nullptr) return -1;
    const double E0 = runTime(step) * step->stepPowerConsumption();
    int rc = -1;
    // Refuses a baseline too small to divide by. A NaN baseline is let through and makes the
    // saving NaN, which validateETag turns down.
    if (E0 >= 1e-7 || std::isnan(E0)) {
        saving = E / E0 - 1;
        rc = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: p0 = %f, est_power = %f, engsavpct = %f\n", fn, E0, E, saving);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d,%10.2f).\n", fn, rc, saving);
    return rc;
}

// The caller owns the result. It is null if there is no job or the counters are unusable; without
// a coefficient table it is a tag with no rows, which writeDBEnergyTag refuses.
QvEnergyTag* RkDaemon::genEnergyTag(RkStep* step) {
    static const char* const fn = "virtual QvEnergyTag* RkDaemon::genEnergyTag(RkStep*)";
    Job* job = step != nullptr ? step->job() : nullptr;
    if (job == nullptr) return nullptr;
    Credential* cred = job->credential();
    // The tag submitted with the step comes first; the step's policy tag is only the fallback.
    string submitted = step->submittedEnergyTag();
    if (submitted.length() == 0) submitted = step->getStepVars().energyPolicyTag;
    // Stored under its name part: that is what later steps naming it read.
    std::unique_ptr<char[]> name(getEtagName(submitted));
    auto* tag = new QvEnergyTag(name.get(), cred != nullptr ? cred->userName().c_str() : "");
    tag->jobStepId = step->id().c_str();
    // Without a credential the tag gets an empty user name and uid -1, and readDBEnergyTag does
    // not look up uids below 1.
    tag->userId = cred != nullptr ? static_cast<int>(cred->uid()) : -1;
    tag->lastUsedTime = std::time(nullptr);
    std::vector<int> F;
    if (QvCoEfficients* c = node_coeff)
        for (int i = 0; i < c->rows(); ++i) F.push_back(c->frequencies[i]);
    if (F.empty()) {
        dprintfx(D_ALWAYS, "%s: EA: Failed to get available frequency list.\n", fn);
        return tag;
    }
    // Measurements the models would divide by zero with, or that are not
    // numbers, make no tag.
    const double cpi = step->stepCPI(), gips = step->stepGIPS(), gbs = step->stepGBS();
    if (!(std::isfinite(cpi) && cpi > 0) || !(std::isfinite(gips) && gips > 0) || !(std::isfinite(gbs) && gbs > 0)) {
        dprintfx(D_ALWAYS, "%s: ENERGY: the hardware counters of step %s are not usable (cpi %f, gips %f, gbs %f).\n",
                 fn, step->id().c_str(), cpi, gips, gbs);
        step->energyErrMsg() += "The hardware counter values are not usable for an energy tag.\n";
        delete tag;
        return nullptr;
    }
    const int t0 = runTime(step);
    const double P0 = step->stepPowerConsumption();
    for (int f : F) {
        double power, saving, degradation;
        int time;
        // The default frequency is the measured baseline itself, so its change values are exactly
        // 0. Its near-zero coefficients would predict next to no time or power.
        if (f == default_frequency) {
            // Without a run time or a power there is no baseline to record, and the loop ends
            // here.
            if (t0 == 0 || P0 < 1e-6) {
                dprintfx(D_ALWAYS, "%s: execution time = %d, power = %f.\n", fn, t0, P0);
                break;
            }
            power = P0;
            time = t0;
            degradation = 0;
            saving = 0;
        } else {
            const int j = getCoeffFreqidx(f);
            if (j < 0) {
                dprintfx(D_ALWAYS, "%s: ENERGY: Can't find coefficients for frequency %d\n", fn, f);
                // A missing coefficient row costs only this frequency, whereas a failing model
                // below ends the loop.
                continue;
            }
            // The order matters: perfDegrade needs the time, and energySaving needs both time and
            // power. Because || stops at the first failure, neither is called with a value that
            // was not set.
            if (predictPower(step, j, power) != 0 || predictTime(step, j, time) != 0 ||
                perfDegrade(step, time, degradation) != 0 || energySaving(step, time * power, saving) != 0)
                break;
        }
        tag->addFrequency(f, power, saving, time, degradation);
    }
    return tag;
}

// Checks each row for finite values, a minimum time and a maximum power, and stops at the first
// bad one. It changes nothing in the tag and does not free it.
bool RkDaemon::validateETag(QvEnergyTag* tag) {
    static const char* const fn = "virtual bool RkDaemon::validateETag(QvEnergyTag*)";
    if (tag == nullptr) return false;
    bool ok = true;
    const size_t n = tag->rows();
    for (size_t i = 0; i < n && ok; ++i) {
        const int f = tag->frequencies[i], t = tag->times[i];
        const double p = tag->powers[i];
        dprintfx(D_FULLDEBUG, "validateETag(): [%d] freq %d, time %d, power %f\n", static_cast<int>(i), f, t, p);
        const bool finite = std::isfinite(p) && std::isfinite(tag->savings[i]) && std::isfinite(tag->degradations[i]);
        // Both limits are themselves allowed. Power must also rise strictly from row to row, so
        // the result depends on the order of the rows: 140, 160, 160 fails at the third. The first
        // row has no predecessor and skips that test.
        if (!finite || t < energy_min_exec_time || p > energy_max_node_power || (i > 0 && !(p > tag->powers[i - 1]))) {
            dprintfx(D_ALWAYS, "validateETag(): %s: frequency %d, time %d, power %f is not reasonable\n",
                     tag->tagName.c_str(), f, t, p);
            ok = false;
        }
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, ok ? 1 : 0);
    return ok;
}
