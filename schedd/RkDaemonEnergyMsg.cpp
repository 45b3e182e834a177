// Energy reports: the job energy report of a completed step and the error
// report of a step refused at arrival go into the user's energy output file.
// One handler thread writes them in queue order, each file opened as its
// owner in a child process; a report that cannot be written is mailed when
// the step asked for energy error notification.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "energy/QvEnergyTag.h"
#include "fwork/RunAsUser.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "schedd/EnergyMsg.h"
#include "schedd/EnergyOutputFile.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "thread/ThreadAttrs.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// One row ties a word from the user's energy data list to its bit. Rows for single items run from
// bit 0 to bit 23, and genEnergyData switches on the same bit numbers, so a new row also needs a
// case and a longer loop there.
struct energy_data_flags {
    char name[24];
    int64_t flag;
};

// The word none adds no bit, while all is -1 and sets the whole mask. As an example, timevar is
// 0x10000, which is bit 16 and so reaches case 16 of genEnergyData.
const energy_data_flags all_energy_dflags[] = {
    {"none", 0},          {"jobname", 0x1},       {"jobid", 0x2},       {"userid", 0x4},
    {"tagname", 0x8},     {"nomfreq", 0x10},      {"deffreq", 0x20},    {"runfreq", 0x40},
    {"jcffreq", 0x80},    {"engcons", 0x100},     {"engsaved", 0x200},  {"realtime", 0x400},
    {"esttime", 0x800},   {"maxpower", 0x1000},   {"realpower", 0x2000}, {"estpower", 0x4000},
    {"totalnodes", 0x8000}, {"timevar", 0x10000}, {"engsavreq", 0x20000}, {"cpi", 0x40000},
    {"gips", 0x80000},    {"gbs", 0x100000},      {"gflops", 0x200000}, {"engtag", 0x400000},
    {"engevent", 0x800000}, {"all", -1},
};

// Longest text genEnergyData hands on, in bytes. The cut comes after the closing line is added, so
// an overlong report loses its end, closing line included.
constexpr size_t kReportMax = 4095;

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One piece is formatted into a 4096 byte buffer, so vsnprintf cuts a longer one at 4095
// characters. The energy tag content and the job message can be long and are appended to the
// string without it.
void appendf(std::string& out, const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += buf;
}

// Returns null when the step, its job or the job's credential is missing. Callers must test for
// that; those in this file fall back to uid and gid -1 or to an empty name.
Credential* ownerOf(Step* step) {
    Job* job = step != nullptr ? step->job() : nullptr;
    return job != nullptr ? job->credential() : nullptr;
}

}  // namespace

// An absolute name is used as it stands, and another name is put behind the step's initial
// directory: /home/u and out/e.txt give /home/u/out/e.txt. The step pointer is not tested, so
// callers must pass a step.
std::string RkDaemon::energyOutputPath(Step* step) {
    const StepVars& v = step->getStepVars();
    const std::string name = v.energyOutputFile.c_str();
    if (!name.empty() && name[0] == '/') return name;
    return std::string(v.initialDir.c_str()) + "/" + name;
}

// Returns 0 when the path is accepted or there is nothing to check, otherwise
// ENERGY_INVALID_PATH_ERR. Only the directory is tried, so the output file itself need not exist
// yet.
int RkDaemon::chk_energy_output_path(Step* step) {
    static const char* const fn = "int RkDaemon::chk_energy_output_path(Step*)";
    if (!isEnergyEnabled || step == nullptr || step->getStepVars().energyOutputFile.length() == 0) return 0;
    const std::string full = energyOutputPath(step);
    dprintfx(D_FULLDEBUG, "%s: full path to energy output file is %s.\n", fn, full.c_str());
    const size_t slash = full.rfind('/');
    // Cuts off the file name: /home/u/e.txt gives /home/u. A slash at position 0 is handled apart
    // because /e.txt would otherwise give an empty string instead of the root directory.
    std::string dir = slash == std::string::npos ? full : slash == 0 ? std::string("/") : full.substr(0, slash);
    dprintfx(D_FULLDEBUG, "%s: full path to energy output file is %s.\n", fn, dir.c_str());
    Credential* cred = ownerOf(step);
    const int uid = cred != nullptr ? static_cast<int>(cred->uid()) : -1;
    const int gid = cred != nullptr ? static_cast<int>(cred->gid()) : -1;
    // The check runs as the owner in a child: opening the directory tells
    // what opendir would, without allocating in the child.
    const char* path = dir.c_str();
    int result = 0, fd = -1;
    int err;
    const int saved = errno;
    // Two kinds of failure end in err. A non-zero return means the call itself failed and errno
    // tells why; otherwise result carries the child's own value, which is 0 or the errno of its
    // open.
    if (RunAsUser::call(static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                        [path](int&) {
                            const int d = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                            if (d < 0) return errno;
                            ::close(d);
                            return 0;
                        },
                        result, fd) != 0)
        err = errno;
    else
        err = result;
    if (fd >= 0) ::close(fd);
    errno = saved;
    int rc = 0;
    // Only a missing directory, denied access or a path part that is no directory refuses the
    // path. Another error, such as a child that could not be started, is logged and leaves rc at
    // 0.
    if (err == 0) {
        dprintfx(D_FULLDEBUG, "%s: Open full path %s with uid %d successfully.\n", fn, dir.c_str(), uid);
    } else if (err == ENOENT || err == EACCES || err == ENOTDIR) {
        dprintfx(D_ALWAYS, "%s: Failed to open full path %s with uid %d(errno=%d).\n", fn, dir.c_str(), uid, err);
        rc = Step::ENERGY_INVALID_PATH_ERR;
    } else {
        dprintfx(D_ALWAYS, "%s: errno %d, cause %s\n", fn, err, std::strerror(err));
    }
    return rc;
}

// Case is ignored, and the flag is cleared first, so an unknown word gives 0 and drops out without
// a message.
void RkDaemon::checkEnergyDataFlag(const char* word, long& flag) {
    flag = 0;
    for (const energy_data_flags& r : all_energy_dflags)
        if (strcasecmp(word, r.name) == 0) flag |= static_cast<long>(r.flag);
}

// Splits the list at blanks and tabs and joins the bits of its words, so order and duplicates do
// not matter. The list "jobname CPI" gives 0x1 | 0x40000 = 0x40001, and an empty list gives 0.
void RkDaemon::genEngDataFlags(string& list, int64_t& flags) {
    static const char* const fn = "void RkDaemon::genEngDataFlags(string&, int64_t&)";
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    dprintfx(D_FULLDEBUG, "%s: data list: %s.\n", fn, list.c_str());
    std::string words = list.c_str();
    for (char& c : words)
        if (c == '\t') c = ' ';
    flags = 0;
    size_t p = 0;
    while (p < words.size()) {
        while (p < words.size() && words[p] == ' ') ++p;
        // Blanks at the end of the list lead here; without this test an empty word would be looked
        // up.
        if (p >= words.size()) break;
        size_t q = words.find(' ', p);
        if (q == std::string::npos) q = words.size();
        long f = 0;
        checkEnergyDataFlag(words.substr(p, q - p).c_str(), f);
        flags |= f;
        p = q;
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(0x%llx).\n", fn, static_cast<unsigned long long>(flags));
}

// Builds the report text and queues m. Returns -1 only for a null step or message; the result of
// the queueing goes to the log and not to the caller. A null tag just leaves out the tag section.
int RkDaemon::genEnergyData(RkStep* step, EnergyMsg* m, QvEnergyTag* tag, int64_t flags) {
    static const char* const fn = "int RkDaemon::genEnergyData(RkStep*, EnergyMsg*, QvEnergyTag*, int64_t)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p, %p, %p, 0x%llx).\n", fn, static_cast<void*>(step), static_cast<void*>(m),
             static_cast<void*>(tag), static_cast<unsigned long long>(flags));
    if (step == nullptr || m == nullptr) return -1;
    Job* job = step->job();
    Credential* cred = ownerOf(step);
    StepVars& v = step->getStepVars();
    // Run time in seconds without the time spent preempted: started at 1000, completed at 5000 and
    // preempted for 400 gives 3600.
    const int t = static_cast<int>(step->completed() - step->started() - step->dispatchAccumPreemptTime());
    const bool hpm = step->HPM() > 0;
    std::string out;
    if (flags != 0) out += "=================== Job Energy Report ===================\n";
    // Goes through the bits from low to high, so the report has a fixed order whatever order the
    // user wrote the words in.
    for (int bit = 0; bit < 24; ++bit) {
        const int64_t mask = int64_t(1) << bit;
        dprintfx(D_FULLDEBUG, "%s: bit %d, mask 0x%llx, %d\n", fn, bit, static_cast<unsigned long long>(mask),
                 (flags & mask) ? 1 : 0);
        if (!(flags & mask)) continue;
        switch (bit) {
            case 0: appendf(out, "            Job Name: %s\n", job != nullptr ? job->name().c_str() : ""); break;
            case 1: appendf(out, "             Step ID: %s\n", step->id().c_str()); break;
            case 2:
                appendf(out, "           User(uid): %s(%d) \n", cred != nullptr ? cred->userName().c_str() : "",
                        cred != nullptr ? static_cast<int>(cred->uid()) : -1);
                break;
            case 3: appendf(out, "     Energy Tag Name: %s\n", v.energyPolicyTag.c_str()); break;
            case 4: appendf(out, "   Nominal Frequency: %d KHz\n", nominal_frequency); break;
            case 5: appendf(out, "   Default Frequency: %d KHz\n", default_frequency); break;
            case 6: appendf(out, "   Running Frequency: %d KHz\n", step->runningFrequency()); break;
            case 7: appendf(out, "            JCF Freq: %d KHz\n", v.EnergyCPUFrequency); break;
            case 8:
                // Watts times seconds divided by 3600000 gives kWh: 500 W over 3600 seconds is
                // 1800000 / 3600000 = 0.5.
                appendf(out, "  Energy Consumption: %f kWh\n", t * step->stepPowerConsumption() / 3600000);
                break;
            // No run time enters here, so the value must already be in watt seconds for the unit
            // to hold; 7200000 prints as 2 kWh.
            case 9: appendf(out, "        Energy Saved: %f kWh\n", step->stepPowerSaved() / 3600000); break;
            case 10: appendf(out, "  Job Execution Time: %d Seconds\n", t); break;
            case 11: appendf(out, "         Ested. Time: %d Seconds\n", step->estimatedTime()); break;
            case 12: appendf(out, "       Maximum Power: %.2f W\n", step->stepMaxPower()); break;
            // The table accepts the word realpower, but it adds no line to the report.
            case 13: break;
            case 14: appendf(out, "        Ested. Power: %.2f W\n", step->estimatedPower()); break;
            case 15: appendf(out, "         Total Nodes: %d\n", step->machineCount()); break;
            case 16:
                appendf(out, "   Time Variation(%%): %.2f\n", step->timeVariation());
                if (v.MinimizeTime || v.minimizeEnergy) {
                    appendf(out, "    Min. Time Policy: %s\n", v.MinimizeTime ? "Yes" : "No");
                    appendf(out, "  Min. Energy Policy: %s\n", v.minimizeEnergy ? "Yes" : "No");
                }
                break;
            case 17: appendf(out, "  Energy Save Req(%%): %.2f\n", step->energySavingReq()); break;
            case 18:
                if (hpm) appendf(out, "                 CPI: %.2f\n", step->stepCPI());
                else out += "                 CPI: -\n";
                break;
            case 19:
                if (hpm) appendf(out, "                GIPS: %.2f\n", step->stepGIPS());
                else out += "                GIPS: -\n";
                break;
            case 20:
                if (hpm) appendf(out, "                 GBS: %.2f\n", step->stepGBS());
                else out += "                 GBS: -\n";
                break;
            case 21:
                if (hpm) appendf(out, "              GFLOPS: %.2f\n", step->stepGFLOPS());
                else out += "              GFLOPS: -\n";
                break;
            case 22:
                if (tag != nullptr) out += "\n  Energy Tag Content:\n" + tag->format_etag(0) + "\n";
                break;
            case 23: out += std::string("  Energy Job Message:\n") + step->energyErrMsg().c_str() + "\n"; break;
        }
    }
    if (flags != 0) out += "=========================================================\n\n";
    if (out.size() > kReportMax) out.resize(kReportMax);
    m->msg += string(out.c_str());
    const int rc = enQueueEnergyMsg(m);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d, %d).\n", fn, rc, static_cast<int>(out.size()));
    return 0;
}

// Does nothing for a step without an output file. The reference taken here lasts until the end of
// the method, and enQueueEnergyMsg takes a second one for the queue, so a queued message outlives
// the release below.
void RkDaemon::handleEnergyData(RkStep* step, QvEnergyTag* tag) {
    static const char* const fn = "virtual void RkDaemon::handleEnergyData(RkStep*, QvEnergyTag*)";
    if (step == nullptr || step->getStepVars().energyOutputFile.length() == 0) return;
    auto* m = new EnergyMsg();
    dprintfx(D_FULLDEBUG, "allocate energy msg = %p\n", static_cast<void*>(m));
    m->get_ref(fn);
    m->step_id = step->id();
    Job* job = step->job();
    Credential* cred = ownerOf(step);
    StepVars& v = step->getStepVars();
    // The mail fields are copied now because handle_event_data runs later on the handler thread
    // and works from the message, not from the step.
    if (v.notification == StepVars::NOTIFY_ENERGY_DATA_ERROR) {
        m->mail_notify = true;
        m->notify_user = v.notifyUser;
        m->submit_host = job != nullptr ? job->submitHost() : string();
        m->submit_user = cred != nullptr ? cred->userName() : string();
    }
    const int uid = cred != nullptr ? static_cast<int>(cred->uid()) : -1;
    const int gid = cred != nullptr ? static_cast<int>(cred->gid()) : -1;
    const std::string full = energyOutputPath(step);
    dprintfx(D_FULLDEBUG, "%s: full_path_name = %s (%d, %d)\n", fn, full.c_str(), uid, gid);
    m->energyFile(new EnergyOutputFile(string(full.c_str()), step->id(), uid, gid));
    dprintfx(D_FULLDEBUG, "%s: the energy list is %s\n", fn, v.energyDataList.c_str());
    int64_t flags = 0;
    genEngDataFlags(v.energyDataList, flags);
    genEnergyData(step, m, tag, flags);
    m->rel_ref(fn);
}

// Appends to out, and leaves it as it is for a null step or a code without a case.
void RkDaemon::composeErrorEngMessage(Step* step, string& out, int code) {
    if (step == nullptr) return;
    Credential* cred = ownerOf(step);
    switch (code) {
        case Step::ENERGY_CPU_FREQ_ERR: out += "ERROR: Invalid value of set_frequency is set in JCF.\n"; break;
        case Step::ENERGY_CPU_FREQ_NOT_FOUND_ERR:
            out += "ERROR: Can't get the available frequency from energy tag, reject the job.\n";
            break;
        case Step::ENERGY_TAG_NOT_FOUND_ERR:
            out += string("ERROR: Can't find the energy tag ") + step->getStepVars().energyPolicyTag +
                   ", reject the job.\n";
            break;
        case Step::ENERGY_UID_NOT_FOUND_ERR: out += "ERROR: Can't get the uid of user, reject the job\n"; break;
        case Step::ENERGY_CPU_FREQ_NOT_PERMITTED_ERR:
            out += "ERROR: The keyword set_frequency is not allowed to use in JCF.\n";
            break;
        case Step::ENERGY_NO_TAG_SET_ERR: out += "ERROR: No energy tag is specified.\n"; break;
        case Step::ENERGY_INVALID_PATH_ERR:
            out += string("ERROR: User ") + (cred != nullptr ? cred->userName() : string()) +
                   " can't access the path, reject the job\n";
            break;
        case Step::ENERGY_INVALID_POLICY:
            out += "ERROR: Keyword minimize_time_to_solution can't be used when system is running in normal "
                   "frequency.\n";
            break;
        default: break;
    }
}

// Works on a message the caller supplies and does not set its mail fields, so a failed write is
// mailed only if mail_notify is already set. Returns 0 for a null argument and otherwise the
// result of enQueueEnergyMsg.
int RkDaemon::writeErrEngInfo(Step* step, EnergyMsg* m, int code) {
    static const char* const fn = "int RkDaemon::writeErrEngInfo(Step*, EnergyMsg*, int)";
    if (step == nullptr || m == nullptr) return 0;
    m->get_ref(fn);
    m->step_id = step->id();
    const std::string full = energyOutputPath(step);
    dprintfx(D_FULLDEBUG, "%s: full_path_name = %s\n", fn, full.c_str());
    Credential* cred = ownerOf(step);
    m->energyFile(new EnergyOutputFile(string(full.c_str()), step->id(),
                                       cred != nullptr ? static_cast<int>(cred->uid()) : -1,
                                       cred != nullptr ? static_cast<int>(cred->gid()) : -1));
    string text = "=================== Job Energy Report ===================\n";
    text += string("           Step ID: ") + step->id() + "\n";
    text += "Energy Job Message:\n";
    composeErrorEngMessage(step, text, code);
    text += "=========================================================\n\n";
    m->msg += text;
    const int rc = enQueueEnergyMsg(m);
    m->rel_ref(fn);
    return rc;
}

// Starts the handler thread at the first message. A return of -1 means that no thread could be
// started; the message is then not queued and no reference is added, so it stays with the caller.
int RkDaemon::enQueueEnergyMsg(EnergyMsg* m) {
    static const char* const fn = "int RkDaemon::enQueueEnergyMsg(EnergyMsg*)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p).\n", fn, static_cast<void*>(m));
    WRITE_LOCK(energyMsgLock, "enQueueEnergyMsg");
    // A start that failed is tried again at the next message.
    if (ethreadId < 0 && !energy_stop) {
        {
            // Set before the start and not by the thread itself, because stopEnergyHandler could
            // otherwise see false while the new thread has yet to run, and stop waiting too early.
            std::lock_guard<std::mutex> g(energy_thread_lock);
            energy_thread_running = true;
        }
        ethreadId = Thread::start(Thread::default_attrs, &RkDaemon::energy_msg_thread, this,
                                  Thread::NO_CONFIG_LOCK_AT_STARTUP, "Energy data handler");
        if (ethreadId < 0) {
            {
                std::lock_guard<std::mutex> g(energy_thread_lock);
                energy_thread_running = false;
            }
            ethreadId = -1;
            dprintfx(D_ALWAYS, "Error: Can't spawn the energy data handler thread!\n");
            RELEASE_LOCK(energyMsgLock, "enQueueEnergyMsg");
            return -1;
        }
        dprintfx(D_FULLDEBUG, "%s: the handler thread is %d\n", fn, ethreadId);
    }
    // This reference belongs to the queue. handle_event_data gives it back, or stopEnergyHandler
    // does for messages left over.
    m->get_ref(fn);
    energyMsgQueue.push_back(m);
    energyEvent.post(0);
    RELEASE_LOCK(energyMsgLock, "enQueueEnergyMsg");
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, 0);
    return 0;
}

// Takes no lock, so the caller must hold energyMsgLock. The queue's reference passes to the
// caller; an empty queue gives null.
EnergyMsg* RkDaemon::deQueueEnergyMsg() {
    EnergyMsg* m = nullptr;
    if (!energyMsgQueue.empty()) {
        m = energyMsgQueue.front();
        energyMsgQueue.pop_front();
    }
    dprintfx(D_FULLDEBUG, "%s:%p\n", "EnergyMsg* RkDaemon::deQueueEnergyMsg()", static_cast<void*>(m));
    return m;
}

// The whole queue is taken under the lock and written outside it, so a
// thread that queues never waits for a file.
void RkDaemon::proces_energy_queue() {
    std::deque<EnergyMsg*> batch;
    WRITE_LOCK(energyMsgLock, "energy_msg_thread");
    batch.swap(energyMsgQueue);
    RELEASE_LOCK(energyMsgLock, "energy_msg_thread");
    for (EnergyMsg* m : batch) handle_event_data(m);
}

// A post that falls between the wait and the reset is wiped, but its message was queued before it.
// The handler loop looks at the queue again after this returns, so the message is still found.
void RkDaemon::wait_energy_event() {
    energyEvent.wait();
    energyEvent.reset(0);
}

// The loop drains the queue before it waits, so messages queued before the thread first ran need
// no new post. The stop flag is tested before the drain, which leaves later messages to
// stopEnergyHandler.
void RkDaemon::energy_msg_thread(void* arg) {
    auto* d = static_cast<RkDaemon*>(arg);
    dprintfx(D_FULLDEBUG, "Start the energy data handler thread\n");
    for (;;) {
        WRITE_LOCK(d->energyMsgLock, "energy_msg_thread");
        const int n = static_cast<int>(d->energyMsgQueue.size());
        const bool stop = d->energy_stop;
        RELEASE_LOCK(d->energyMsgLock, "energy_msg_thread");
        dprintfx(D_FULLDEBUG, "%s: handle the queued energy data(%d)\n", "void energy_msg_thread()", n);
        if (stop) break;
        d->proces_energy_queue();
        d->wait_energy_event();
    }
    // The flag changes and the notice goes out under one lock, so stopEnergyHandler cannot leave
    // its wait before notify_all has been called.
    std::lock_guard<std::mutex> g(d->energy_thread_lock);
    d->energy_thread_running = false;
    d->energy_thread_done.notify_all();
}

// The flag is set before the post, so the woken thread finds it. If no thread was started, the
// wait ends at once. A batch already taken from the queue is still written before the thread ends.
void RkDaemon::stopEnergyHandler() {
    WRITE_LOCK(energyMsgLock, "stopEnergyHandler");
    energy_stop = true;
    RELEASE_LOCK(energyMsgLock, "stopEnergyHandler");
    energyEvent.post(0);
    {
        std::unique_lock<std::mutex> g(energy_thread_lock);
        energy_thread_done.wait(g, [this] { return !energy_thread_running; });
    }
    // Messages still queued when the daemon ends are not written.
    WRITE_LOCK(energyMsgLock, "stopEnergyHandler");
    std::deque<EnergyMsg*> left;
    left.swap(energyMsgQueue);
    RELEASE_LOCK(energyMsgLock, "stopEnergyHandler");
    for (EnergyMsg* m : left) m->rel_ref("stopEnergyHandler");
}

// Writes one message and mails its text if handleMsg returns a negative value and mail was asked
// for. It ends by releasing the queue's reference, so callers must not touch m afterwards.
int RkDaemon::handle_event_data(EnergyMsg* m) {
    static const char* const fn = "virtual int RkDaemon::handle_event_data(EnergyMsg*)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p).\n", fn, static_cast<void*>(m));
    dprintfx(D_FULLDEBUG, "dump the message info:\n");
    m->dumpEnergyMsg();
    const int rc = m->handleMsg();
    if (rc < 0 && m->mail_notify) {
        string users, host;
        // A notify user takes the place of the submitter and leaves the host empty; otherwise the
        // mail goes to the submitting user at the submitting host.
        if (m->notify_user.length() > 0) {
            users = m->notify_user;
        } else {
            users = m->submit_user;
            host = m->submit_host;
        }
        dprintfx(D_FULLDEBUG, "%s: send energy report in the notification mail(%p, %p).\n", fn,
                 static_cast<void*>(m), static_cast<void*>(m->energyFile()));
        string content;
        dprintfToBuf(content, 0, "Can't write energy data to the output file %s.\n\n",
                     m->energyFile() != nullptr ? m->energyFile()->fileName().c_str() : "");
        content += m->msg;
        string subject = m->step_id;
        sendMsgMail(users, host, subject, content);
    }
    m->rel_ref(fn);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, rc);
    return rc;
}
