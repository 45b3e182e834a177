// A step's energy figures at completion, and the energy tag texts.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "energy/QvEnergyTag.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

namespace {

// Turns the energy readings of a finished step's machines into average and peak power, then takes
// one of two paths. A first run that completed with acceptable data yields a new energy tag, which
// is validated and written to the database. A later run reads the stored tag and works out the
// energy saved against the default frequency. Problems are appended to the step's energy error
// text along the way. Tag texts are split at their first dot into an optional user and a name, and
// the helpers that split them return new[] arrays which the caller must delete[].
char* copyOf(const char* p, size_t n) {
    char* out = new char[n + 1];
    std::memcpy(out, p, n);
    out[n] = '\0';
    return out;
}

// A reading is plausible when finite, above 0 and not above the limit.
bool implausible(double joules, double watts, int maxPower) {
    // Dividing by a run time of 0 gives infinity or NaN, and NaN would slip through as plausible
    // because comparisons with it are false. Hence the isfinite tests on both figures. The
    // 0.000001 floor treats tiny values as zero.
    return !std::isfinite(joules) || !std::isfinite(watts) || joules < 0.000001 || watts < 0.000001 ||
           watts > maxPower;
}

// Fixed six decimals, so 412.5 becomes "412.500000".
std::string doubleText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// The uid of a user in the password database, growing the buffer while the
// entry does not fit; -1 when the user is unknown.
long uidOfUser(const char* name) {
    std::vector<char> buf(1024);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &found);
        // Doubling from 1024 stops at 1048576 bytes; if the entry does not fit even then, ERANGE
        // falls through to the -1 below.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // getpwnam_r reports an unknown name with a return code of 0 and a null entry, so the code
        // alone is not enough.
        if (rc != 0 || found == nullptr) return -1;
        return static_cast<long>(found->pw_uid);
    }
}

}  // namespace

// Returns what follows the first dot: "alice.run1" gives "run1" and "a.b.c" gives "b.c". Without a
// dot, or with the dot in first place, the whole text is the name, so ".run1" stays ".run1". The
// result is a new[] array owned by the caller.
char* RkDaemon::getEtagName(string& tag) {
    const char* text = tag.c_str();
    const char* dot = std::strchr(text, '.');
    char* out = (dot == nullptr || dot == text) ? copyOf(text, std::strlen(text)) : copyOf(dot + 1, std::strlen(dot + 1));
    dprintfx(D_FULLDEBUG, "%s: etag = %s\n", __PRETTY_FUNCTION__, out);
    return out;
}

// Returns what precedes the first dot, or null when there is none, which callers take as "no user
// named, use the job's owner". A leading dot gives an empty string, not null. The caller owns the
// array.
char* RkDaemon::getUserNameOfETag(string& tag) {
    const char* text = tag.c_str();
    const char* dot = std::strchr(text, '.');
    if (dot == nullptr) return nullptr;
    char* out = copyOf(text, static_cast<size_t>(dot - text));
    dprintfx(D_FULLDEBUG, "%s: etag = %s\n", __PRETTY_FUNCTION__, out);
    return out;
}

// Null and empty names give -1 without a lookup, the same answer as for an unknown user.
long RkDaemon::energyUidOf(const char* user) { return user != nullptr && *user ? uidOfUser(user) : -1; }

// T is the run time by which joules are divided to get watts. The order matters: readings are
// summed and filtered first, ok is settled next, and only then is a tag read or generated, since
// both uses depend on the filtered sum.
void RkDaemon::stepEnergyAccounting(ScheddStep* ss, Step::state_code state, int T) {
    static const char* const fn = "void RkDaemon::completeStep(ScheddStep*, Step::state_code)";
    RkStep* step = ss->step();
    const char* sid = ss->ssid().c_str();
    const int N = step->machineCount();
    const int maxPower = energy_max_node_power;
    double eSum = 0, eMax = 0, gips = 0, gbs = 0, cpi = 0, gflops = 0;
    std::vector<std::pair<std::string, double>> rejected;
    bool ok = true;
    for (int i = 0; i < N; ++i) {
        Status* st = ss->getCompletionRecord(i);
        // A machine without a completion record adds nothing to the sums and is not listed as
        // rejected, though it still counts in N.
        if (st == nullptr) continue;
        QvMachine* m = ss->getQvMachine(i);
        const char* name = m != nullptr ? m->name().c_str() : "";
        const double e = st->getPowerConsumption();
        if (e > eMax) eMax = e;
        // Counter values are summed only for steps that have HPM set; otherwise the sums stay 0
        // and so do the averages.
        if (step->HPM()) {
            gips += st->getHWGIPS();
            gbs += st->getHWGBS();
            cpi += st->getHWCPI();
            gflops += st->getHWGFLOPS();
            if (st->getHWGIPS() < 0.000001 || st->getHWGBS() < 0.000001 || st->getHWCPI() < 0.000001 ||
                st->getHWGFLOPS() < 0.000001)
                dprintfx(D_FULLDEBUG, "completeStep(): check %s: gips %10.2f, gbs %10.2f, cpi %10.2f, gflops %10.2f\n", name,
                         st->getHWGIPS(), st->getHWGBS(), st->getHWCPI(), st->getHWGFLOPS());
        }
        dprintfx(D_FULLDEBUG, "completeStep(): %s, eng %10.2f\n", name, e);
        // Readings are in millionths of a joule: 600000000 is 600 J, which over a T of 60 is 10 W.
        const double J = e / 1000000.0;
        const double W = J / T;
        if (implausible(J, W, maxPower)) {
            rejected.emplace_back(name, W);
            dprintfx(D_ALWAYS, "completeStep(): Error power value %f of %s, %f, %d, skip it\n", W, name, J, T);
        } else {
            // The sum keeps the raw unit and leaves rejected readings out; it is divided by
            // 1000000 where joules are needed.
            eSum += e;
        }
    }
    dprintfx(D_FULLDEBUG, "%s: isEnergyOn = %d, firstimerun = %d\n", fn, step->EnergyOn(), step->FirstTimeRun());
    // A reference, so each text appended below lands in the step itself.
    string& err = step->energyErrMsg();
    // A run below the minimum time clears ok, which bars a first run from generating a tag. The
    // averages are still computed and stored.
    if (T < energy_min_exec_time) {
        string text = string("Step ") + sid + " execution time is too short.\n";
        dprintfx(D_ALWAYS, "%s", text.c_str());
        err += text;
        ok = false;
    }
    std::string bad = "The following nodes have incorrect power value:\n";
    for (size_t i = 0; i < rejected.size(); ++i) {
        if (i > 0) bad += "\n";
        bad += "Machine " + rejected[i].first + ": " + doubleText(rejected[i].second) + " W";
    }
    // The heading is built in any case but is appended only when at least one machine was
    // rejected.
    if (!rejected.empty()) err += bad.c_str();
    if (!rejected.empty() || !ok) {
        dprintfx(D_ALWAYS, "Error: Step %s:\n%s\n", sid, err.c_str());
        ok = false;
    }
    dprintfx(D_FULLDEBUG, "%s: ENERGY: all joules = %10.2f, max joules = %10.2f, count=%d.\n", fn, eSum / 1000000.0,
             eMax / 1000000.0, N);
    const double wMax = (eMax / 1000000.0) / T;
    double aGips = 0, aGbs = 0, aCpi = 0, aGflops = 0;
    if (step->HPM() && N > 0) {
        aGips = gips / N;
        aGbs = gbs / N;
        aCpi = cpi / N;
        aGflops = gflops / N;
    }
    dprintfx(D_FULLDEBUG, "%s: ENERGY: avg_gips: %10.2f, avg_gbs: %10.2f, avg_cpi: %10.2f, avg_gflops: %10.2f, cnt: %d\n", fn,
             aGips, aGbs, aCpi, aGflops, N);
    const int B = static_cast<int>(rejected.size());
    // Rejected machines leave both the sum and the divisor. With four machines, one rejected and
    // 600 J from each of the others, this is 1800 / 3 = 600 J. When all were rejected, the test
    // avoids a division by zero and gives 0.
    const double avgJoules = N > B ? eSum / (N - B) / 1000000.0 : 0.0;
    const double avgWatts = avgJoules / T;
    dprintfx(D_FULLDEBUG, "%s: ENERGY: average joules = %10.2f, avg. watts = %10.2f, max watts = %10.2f (%d,%d).\n", fn,
             avgJoules, avgWatts, wMax, N, B);
    // Average power is stored whatever the final state; the counters and peak power below only for
    // a completed step.
    step->stepPowerConsumption(avgWatts);
    string tagText = step->getStepVars().energyPolicyTag;
    std::unique_ptr<char[]> tagName(getEtagName(tagText));
    if (state == Step::STATE_COMPLETED) {
        step->stepGIPS(aGips);
        step->stepGBS(aGbs);
        step->stepCPI(aCpi);
        step->stepGFLOPS(aGflops);
        step->stepMaxPower(wMax);
        dprintfx(D_FULLDEBUG, "%s: The hardware meters for step %s:\n", fn, sid);
        dprintfx(D_DISPLAY | D_FULLDEBUG, "GIPS: %f, GBS: %f, CPI: %f, GFLOPS: %f, Max.Power: %f\n", aGips, aGbs, aCpi, aGflops, wMax);
    }
    QvEnergyTag* tag = nullptr;
    // On a later run the tag already exists, so it is read for comparison. Codes used here: -2
    // when the user's uid can't be found, -1 when the tag can't be read.
    if (!step->FirstTimeRun()) {
        int code = 0;
        long uid = -1;
        std::unique_ptr<char[]> user(getUserNameOfETag(tagText));
        Job* job = step->job();
        Credential* cred = job != nullptr ? job->credential() : nullptr;
        std::string userName;
        // A tag text without a user part belongs to the job's owner, so the credential supplies
        // both name and uid.
        if (user == nullptr) {
            if (cred != nullptr) {
                userName = cred->userName().c_str();
                uid = static_cast<long>(cred->uid());
            }
        } else {
            userName = user.get();
        }
        // The password database is asked when the tag names a user or the credential gave no uid
        // above 0. A credential uid of 0 is kept, but the name must still resolve.
        if (user != nullptr || uid <= 0) {
            const long found = uidOfUser(userName.c_str());
            if (found < 0) code = -2;
            else if (uid < 0 || user != nullptr) uid = found;
        }
        if (code == 0) {
            tag = readDBEnergyTag(string(tagName.get()), static_cast<int>(uid), nullptr, 0);
            if (tag == nullptr) code = -1;
        }
        if (tag != nullptr) {
            // The comparison needs a row for the default frequency in both columns; without one
            // the saved figure is left untouched.
            const int k = tag->indexOfFrequency(default_frequency);
            if (k >= 0 && static_cast<size_t>(k) < tag->times.size() && static_cast<size_t>(k) < tag->powers.size()) {
                // The tag's time and power are per machine, hence the factor N. With time 100,
                // power 200 and 4 machines D is 80000 J; a measured 60000 J gives 20000 saved, and
                // a run that used more gives a negative figure.
                const double D = tag->times[k] * tag->powers[k] * N;
                const double saved = D - eSum / 1000000.0;
                step->stepPowerSaved(saved);
                dprintfx(D_FULLDEBUG, "%s: measured = %f, default = %f, saved = %f\n", fn, step->stepPowerConsumption(), D,
                         saved);
            }
        }
        if (code == -1 || code == -2) {
            step->stepPowerSaved(0);
            dprintfx(D_ALWAYS, "%s: ERROR: Can't calculate the saved energy, set to 0.0(%d)\n", fn, code);
        }
    } else if (state == Step::STATE_COMPLETED && ok) {
        // A first run has nothing to compare with, so its saving is 0.
        step->stepPowerSaved(0);
        tag = genEnergyTag(step);
        if (tag == nullptr) {
            err += string("Can't generate energy tag for step ") + sid + "\n";
            step->messages(string("\nFailed to generate the energy tag.\n"));
            notifyUser(ss, MailJobEnergyDataError, Step::STATE_COMPLETED);
            dprintfx(D_ALWAYS, "%s: ENERGY: ERROR, can't generate energy policy tag for step %s\n", fn, sid);
        } else {
            const bool valid = validateETag(tag);
            const std::string full = tag->fullName();
            // The short circuit keeps an invalid tag out of the database. A write counts as done
            // only when it returns more than 0.
            if (valid && writeDBEnergyTag(*tag) > 0) {
                err += string("Generate energy tag for step ") + sid + "\n";
                dprintfx(D_DAEMON, "%s: ENERGY: write the energy policy tag %s into database for step %s\n", fn,
                         full.c_str(), sid);
            } else {
                err += string(sid) + ": ";
                string msg;
                // Both failures share the step message and the mail; valid tells which text
                // applies.
                if (valid) {
                    err += "Can't write the energy tag into database!\n";
                    dprintfToBuf(msg, 1, "Failed to write energy policy tag %s into database for step %s.\n",
                                 full.c_str(), sid);
                    dprintfx(D_ALWAYS, "%s: ENERGY: ERROR, can't write energy policy tag %s into database for step %s\n", fn,
                             full.c_str(), sid);
                } else {
                    err += "The energy tag is invalid!\n";
                    dprintfToBuf(msg, 1, "The energy policy tag %s is invalid for step %s.\n", full.c_str(), sid);
                    dprintfx(D_ALWAYS, "%s: ENERGY: ERROR, the energy policy tag %s is invalid for step %s\n", fn,
                             full.c_str(), sid);
                }
                step->messages(string("\n") + msg);
                notifyUser(ss, MailJobEnergyDataError, Step::STATE_COMPLETED);
            }
        }
        dprintfx(D_DAEMON, "ENERGY: step: %s,power=%10.2f,gips=%10.2f,gbs=%10.2f,cpi=%10.2f,gflops=%10.2f\n", sid,
                 step->stepPowerConsumption(), step->stepGIPS(), step->stepGBS(), step->stepCPI(), step->stepGFLOPS());
    } else {
        err += "The energy tag can not be generated because of ";
        // When the data was bad and the step also failed, the data is the reason given.
        if (ok) {
            err += "the job was not finished successfully.\n";
            dprintfx(D_ALWAYS, "%s: WARN: The energy tag will not be generated because of the job was not finished successful\n",
                     fn);
        } else {
            err += "the incorrect job data.\n";
            dprintfx(D_ALWAYS, "%s: WARN: The energy tag will not be generated because of the incorrect job data.\n", fn);
        }
    }
    // The output step may use the tag, so it runs before the delete. The tag is null when none was
    // read or generated.
    if (step->getStepVars().energyOutputFile.length() > 0) handleEnergyData(step, tag);
    delete tag;
}
