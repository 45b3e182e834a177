// Mail to the owners of steps and to the administrators.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "config/QvConfigReader.h"
#include "fwork/LocalMailer.h"
#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "schedd/RemoteMailer.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

namespace {

// The parallel mode of steps run through NQS; they are never mailed.
constexpr int NqsMode = 3;

// Text of t as ctime_r writes it, which ends in its own newline; that is why formats such as
// "Submitted at: %s" carry none. A time that cannot be converted gives a bare newline, so the
// report line still ends.
std::string ctimeText(time_t t) {
    char buf[64];
    if (ctime_r(&t, buf) == nullptr) return "\n";
    return buf;
}

// One catalog line of set 22 added to the mail.
template <typename... A>
void line(Mailer& m, int number, const char* deflt, A... args) {
    // The text is formatted first and then appended through "%s", so a percent sign in an
    // argument, such as an executable's name, is not taken for a format by append_line.
    string text;
    dprintfToBuf(text, 0x82, 22, number, deflt, args...);
    m.append_line("%s", text.c_str());
}

// Opening lines shared by the completion and the reject mails. A step without a master task is
// reported as interactive and gets no executable lines.
void reportHeader(Step* step, Mailer& m, const char* id) {
    if (Task* t = step->masterTask()) {
        line(m, 1, "\nQuarvel Job Step: %s\n", id);
        line(m, 10, "\tExecutable: %s\n", t->executable.c_str());
        line(m, 11, "\tExecutable arguments: %s\n", t->arguments.c_str());
    } else {
        line(m, 44, "\nInteractive Quarvel Job Step: %s\n", id);
    }
}

// The completion report, its line 15 or 16 following the state the mail
// reports.
void completionBody(RkDaemon& d, ScheddStep* ss, Mailer& m, string* alt, Step::state_code reported) {
    // The reported state and the step's own state are used side by side below: reported only picks
    // the wording of the end time, while the cancel line depends on step->state(). A caller can
    // therefore report STATE_REMOVED for a step that holds another state.
    RkStep* step = ss->step();
    Job* job = step->job();
    reportHeader(step, m, ss->ssid().c_str());
    const int n = ss->machineCount();
    for (int i = 0; i < n; ++i) {
        Status* st = ss->getCompletionRecord(i);
        // Machines without a record, or with a record that holds no message, are left out
        // entirely, so that no "State for machine" heading stands without text below it.
        if (st == nullptr) continue;
        int cur = 0;
        const string* msg = st->firstMessage(cur);
        if (msg == nullptr) continue;
        QvMachine* mach = ss->getQvMachine(i);
        // The record can outlive the lookup of its machine; with no machine object the name stays
        // blank and the messages are still printed.
        line(m, 29, "\tState for machine: %s\n", mach != nullptr ? mach->name().c_str() : "");
        for (; msg != nullptr; msg = st->nextMessage(cur)) m.append_line("\t%s\n", msg->c_str());
    }
    // The alternative text stands in for the machine list and is used only when the step has no
    // machines here. With one machine or more it is ignored, even if none of them had a message.
    if (n == 0 && alt != nullptr) m.append_line("\t%s\n", alt->c_str());
    line(m, 30, "This job step was dispatched to run %d time(s).\n", step->startCount());
    line(m, 31, "This job step was rejected by Starter %d time(s).\n", ss->getRejectCount());
    const time_t queued = job != nullptr ? job->queued() : 0;
    line(m, 13, "Submitted at: %s", ctimeText(queued).c_str());
    if (step->started() != 0) line(m, 14, "Started at: %s", ctimeText(step->started()).c_str());
    if (step->state() == Step::STATE_REMOVE_PENDING) {
        string who;
        // For a step in this state the message text is used as the name of whoever canceled it. It
        // is cleared once printed, so a report built later for the same step would find no name
        // here.
        step->getMessages(who);
        line(m, 47, "The job step was canceled by %s at: %s\n", who.c_str(), ctimeText(step->completed()).c_str());
        step->clearMessages();
    }
    if (step->completed() != 0) {
        if (reported == Step::STATE_COMPLETED)
            line(m, 15, "Completed at: %s", ctimeText(step->completed()).c_str());
        else
            line(m, 16, "Exited at: %s", ctimeText(step->completed()).c_str());
        string label;
        dprintfToBuf(label, 0x82, 22, 17, "Real Time:");
        // Real time runs from submission, not from the start, so it includes the wait in the
        // queue. Submitted at 1000, started at 1500 and completed at 1600 gives 600 seconds, not
        // 100.
        d.mailFormatTime(m, label.c_str(), static_cast<int>(step->completed() - queued));
    }
    const Rusage& su = step->stepUsage();
    const Rusage& tu = step->starterUsage();
    // Only whole seconds are taken and the totals add these cut values: 1.9 s of user time and 1.9
    // s of system time show as 1, 1 and a total of 2. The printed total thus agrees with the two
    // lines above it.
    const int su_user = static_cast<int>(su.usage().ru_utime.tv_sec), su_sys = static_cast<int>(su.usage().ru_stime.tv_sec);
    const int tu_user = static_cast<int>(tu.usage().ru_utime.tv_sec), tu_sys = static_cast<int>(tu.usage().ru_stime.tv_sec);
    // The labels are fetched from the catalog on their own because mailFormatTime pads them to a
    // common width, which a complete catalog line could not do for translated text.
    string l18, l19, l20, l21, l22, l23;
    dprintfToBuf(l18, 0x82, 22, 18, "Job Step User Time:");
    dprintfToBuf(l19, 0x82, 22, 19, "Job Step System Time:");
    dprintfToBuf(l20, 0x82, 22, 20, "Total Job Step Time:");
    d.mailFormatTime(m, l18.c_str(), su_user);
    d.mailFormatTime(m, l19.c_str(), su_sys);
    d.mailFormatTime(m, l20.c_str(), su_user + su_sys);
    m.append_line("\n");
    dprintfToBuf(l21, 0x82, 22, 21, "Starter User Time:");
    dprintfToBuf(l22, 0x82, 22, 22, "Starter System Time:");
    dprintfToBuf(l23, 0x82, 22, 23, "Total Starter Time:");
    d.mailFormatTime(m, l21.c_str(), tu_user);
    d.mailFormatTime(m, l22.c_str(), tu_sys);
    d.mailFormatTime(m, l23.c_str(), tu_user + tu_sys);
    m.append_line("\n");
}

// The machine index and one extra record of mailCompleteNonrestartable.
void nonrestartableStatus(ScheddStep* ss) {
    // Puts the reason into record 0, where completionBody finds it as a message of the first
    // machine. The caller must have made sure that there is a machine 0.
    RkStep* step = ss->step();
    Status* st = ss->getCompletionRecord(0);
    if (st == nullptr) {
        st = new Status();
        // A record made here starts with the step's completion code, since no machine delivered
        // one. It is handed to ss before the message is set, and st goes on pointing at the same
        // record.
        st->exitStatus(step->rc());
        ss->adoptCompletionRecord(0, st);
    }
    st->setMessage(Status::MSG_ERROR, string("Non restartable completion state."));
}

}  // namespace

// The caller owns the result; the senders in this file put it straight into a unique_ptr.
Mailer* RkDaemon::newLocalMailer() { return new LocalMailer(); }

// The tracker work gives this its body.

void RkDaemon::notifyUser(ScheddStep* ss, MailId id, Step::state_code state) {
    // Entry for state changes: the tracker is told first, then the mail is considered. Interactive
    // jobs leave before either, and a job that cannot be found is treated as not interactive.
    RkStep* step = ss->step();
    Job* job = step->job();
    if (job != nullptr && job->isInteractive()) return;
    switch (state) {
        case Step::STATE_RUNNING:
            // A start is told to the tracker only; no mail goes out for it, whatever the step's
            // notification setting.
            invokeTracker(ss, Step::STATE_RUNNING);
            return;
        case Step::STATE_COMPLETED:
        case Step::STATE_REJECTED:
        case Step::STATE_REMOVED:
        case Step::STATE_VACATED:
        case Step::STATE_NOTRUN:
            invokeTracker(ss, state);
            break;
        default:
            return;
    }
    // Checked after the tracker call on purpose of order: the flag and the NQS mode hold back the
    // mail, not the tracker.
    if ((ss->flags() & DONT_SEND_MAIL) != 0 || static_cast<int>(step->mode()) == NqsMode) return;
    sendMail(ss, id, state);
}

// Works in three stages: decide from the notification setting whether to mail at all, choose the
// mailer and the recipient, then let the function for the MailId append the body. The mail leaves
// only with the send() at the end.
void RkDaemon::sendMail(ScheddStep* ss, MailId id, Step::state_code state) {
    RkStep* step = ss->step();
    Job* job = step->job();
    const int rc = step->rc();
    dprintfx(D_DAEMON, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n", ss->ssid().c_str(),
             static_cast<int>(id), static_cast<int>(state), rc);
    bool error = false;
    // One record above MSG_INFO is enough to make the whole step count as failed for the choice
    // below, even when the step itself completed.
    for (int i = 0; i < step->machineCount(); ++i) {
        Status* st = ss->getCompletionRecord(i);
        if (st != nullptr && st->msgLevel() > Status::MSG_INFO) error = true;
    }
    // These two ids are mailed under NOTIFY_ERROR and NOTIFY_COMPLETE whatever the state. They do
    // not override the energy setting or the default, which stay silent.
    const bool hard = id == MailCompleteNonrestartableJob || id == MailMaxRejects;
    bool mail = false;
    switch (step->getStepVars().notification) {
        case StepVars::NOTIFY_ALWAYS: mail = true; break;
        case StepVars::NOTIFY_ERROR:
            // Of the completion code only the low seven bits count here: 0x0009 gives 9 and causes
            // mail, while 0x0100 gives 0 and does not, unless another condition holds.
            mail = hard || (state == Step::STATE_COMPLETED && (rc & 0x7f) != 0) || state == Step::STATE_NOTRUN || error;
            break;
        case StepVars::NOTIFY_COMPLETE:
            mail = hard || state == Step::STATE_COMPLETED || state == Step::STATE_NOTRUN || error;
            break;
        // This setting asks for one kind of mail and shuts out the others, including the
        // completion report.
        case StepVars::NOTIFY_ENERGY_DATA_ERROR: mail = id == MailJobEnergyDataError; break;
        default: mail = false; break;
    }
    if (!mail) return;

    std::unique_ptr<Mailer> m;
    string recipient;
    ClusterInfo* info = job != nullptr ? job->clusterInfo() : nullptr;
    // For a job from another cluster the user is the one recorded by the submitting cluster, and
    // the mailer has to know that cluster. Other jobs are mailed locally to the user of the job's
    // credential.
    if (info != nullptr && info->isRemote()) {
        recipient = info->submittingUser;
        dprintfx(D_MULTICLUSTER,
                 "(MUSTER) sendMail: Processing remote step, setting user, %s, and creating RemoteMailer object for "
                 "cluster %s.\n",
                 recipient.c_str(), info->submittingCluster.c_str());
        // Held through its own type until targetCluster is set; then the unique_ptr takes it over.
        RemoteMailer* r = new RemoteMailer(*this);
        r->targetCluster = info->submittingCluster;
        m.reset(r);
    } else {
        m.reset(newLocalMailer());
        if (job != nullptr && job->credential() != nullptr) recipient = job->credential()->userName();
    }
    const string name = job != nullptr ? job->name() : string();
    // A notify user replaces the recipient chosen above and is passed without a submit host. It
    // does not change the mailer, so a remote step still goes through the RemoteMailer.
    const string& notify = step->getStepVars().notifyUser;
    // Recipients travel as one text, each followed by a blank.
    if (notify.length() > 0)
        m->initialize(notify + " ", string(), name);
    else
        m->initialize(recipient + " ", job != nullptr ? job->submitHost() : string(), name);
    // The state is passed on only where the wording depends on it. The nonrestartable report fixes
    // STATE_REMOVED itself.
    switch (id) {
        case MailCompleteNonrestartableJob: mailCompleteNonrestartable(ss, *m); break;
        case MailJobTerminated: completionBody(*this, ss, *m, nullptr, state); break;
        case MailJobNotRunnable: mailJobNotRunnable(ss, *m); break;
        case MailMaxRejects: mailJobMaxRejects(ss, *m, state); break;
        case MailJobEnergyDataError: mailJobEnergyDataError(ss, *m); break;
        default: break;
    }
    m->send();
}

// Reports the state the step has now, where sendMail passes the state it was called with.
void RkDaemon::mailJobCompletion(ScheddStep* ss, Mailer& m, string* alt_status_msg) {
    completionBody(*this, ss, m, alt_status_msg, ss->step()->state());
}

void RkDaemon::mailCompleteNonrestartable(ScheddStep* ss, Mailer& m) {
    // The two counts can differ, and both must be above zero before record 0 is touched. The
    // alternative text is passed only when ss has no machines, the one case in which
    // completionBody prints it.
    if (ss->step()->machineCount() == 0 || ss->machineCount() == 0) {
        string alt("Non restartable completion state.");
        completionBody(*this, ss, m, ss->machineCount() == 0 ? &alt : nullptr, Step::STATE_REMOVED);
        return;
    }
    nonrestartableStatus(ss);
    // With STATE_REMOVED the report says "Exited at", not "Completed at", although the step may
    // have run to its end.
    completionBody(*this, ss, m, nullptr, Step::STATE_REMOVED);
}

// The state tells a canceled step from a held one; for a held one the daemon's hold type picks the
// system or the user wording. The same choice is made for the opening line and again for the time
// line, so both must be changed together.
void RkDaemon::mailJobMaxRejects(ScheddStep* ss, Mailer& m, Step::state_code state) {
    RkStep* step = ss->step();
    const char* id = ss->ssid().c_str();
    reportHeader(step, m, id);
    const bool sysHold = getHoldType() == SYSHOLD;
    if (state == Step::STATE_REMOVED)
        line(m, 60, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", dprintf_command(), id,
             ss->getRejectCount());
    else if (sysHold)
        line(m, 66, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
             dprintf_command(), id, ss->getRejectCount());
    else
        line(m, 61, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
             dprintf_command(), id, ss->getRejectCount());
    // -1 names no machine.
    if (ss->getRejectMach() >= 0) {
        // The reject machine is an index into the completion records. Without a record or a
        // message the reason is left out, and the mail goes on with what the user can do.
        if (Status* st = ss->getCompletionRecord(ss->getRejectMach())) {
            int cur = 0;
            if (const string* msg = st->firstMessage(cur)) {
                // The first message goes with the catalog heading, and the loop adds the rest from
                // the next one on, so the heading appears once.
                line(m, 12, "\nThe reason for the rejection is:\n\t%s", msg->c_str());
                for (msg = st->nextMessage(cur); msg != nullptr; msg = st->nextMessage(cur))
                    m.append_line("\t%s", msg->c_str());
                m.append_line("\n");
            }
        }
    }
    // A canceled step has a completion time to show and must be resubmitted; a held one still
    // exists and can be released.
    if (state == Step::STATE_REMOVED) {
        line(m, 24, "The job step was canceled at: %s\n", ctimeText(step->completed()).c_str());
        line(m, 26, "Please resubmit the job.\n");
    } else {
        const std::string now = ctimeText(clock());
        if (sysHold)
            line(m, 43, "\nThe job step was put on system hold at: %s\n", now.c_str());
        else
            line(m, 25, "\nThe job step was put on user hold at: %s\n", now.c_str());
        line(m, 27, "Use qvhold to release the job.\n");
    }
    line(m, 28, "Or contact your System Administrator.\n");
}

// Without a master task the header is simply left out, unlike in reportHeader, which then writes
// the interactive line. The step's messages are the body, and they are not cleared here.
void RkDaemon::mailJobNotRunnable(ScheddStep* ss, Mailer& m) {
    RkStep* step = ss->step();
    if (Task* t = step->masterTask()) {
        line(m, 1, "\nQuarvel Job step: %s\n", ss->ssid().c_str());
        line(m, 10, "\tExecutable: %s\n", t->executable.c_str());
        line(m, 11, "\tExecutable arguments: %s\n", t->arguments.c_str());
    }
    m.append_line("\n");
    string msgs;
    step->getMessages(msgs);
    m.append_line("%s", msgs.c_str());
}

void RkDaemon::mailJobEnergyDataError(ScheddStep* ss, Mailer& m) {
    dprintfx(D_FULLDEBUG, "%s: entered.\n", __PRETTY_FUNCTION__);
    // The energy error is expected among the step's messages, so the same body serves; only the
    // MailId, and with it the decision in sendMail, differs.
    mailJobNotRunnable(ss, m);
}

// Splits seconds into days and a clock time, with the label right-aligned in 25 columns. 93784
// gives 1 day, a rest of 7384 for 2 hours, a rest of 184 for 3 minutes, and 4 seconds: "1
// 02:03:04".
void RkDaemon::mailFormatTime(Mailer& m, const char* label, int seconds) {
    const int days = seconds / 86400;
    const int hours = seconds % 86400 / 3600;
    const int minutes = seconds % 86400 % 3600 / 60;
    m.append_line("%25s %3d %02d:%02d:%02d\n", label, days, hours, minutes, seconds % 60);
}

// The arguments are changed in place: an empty subject gets the default, and an empty user list is
// replaced by the administrators. A caller that uses these strings again sees the filled-in
// values.
void RkDaemon::sendMsgMail(string& users, string& host, string& subject, string& content) {
    std::unique_ptr<Mailer> m(newLocalMailer());
    if (subject.length() == 0) dprintfToBuf(subject, 0x82, 22, 32, "Quarvel Problem\n");
    if (users.length() == 0) {
        // The daemon's own list comes first, and QUARV_ADMIN is read only when that is empty.
        // Names a and b become "a b ", the form the mailer gets elsewhere.
        std::vector<std::string> admins = administrators();
        if (admins.empty())
            for (const string& a : QvConfigReader::getList("QUARV_ADMIN")) admins.push_back(a.c_str());
        for (const std::string& a : admins) users += string((a + " ").c_str());
        // The host belonged to the user list that was just replaced, so it must not be applied to
        // the administrators.
        host = string();
    }
    m->initialize(users, host, subject);
    m->append_line("%s", content.c_str());
    m->send();
}

void RkDaemon::sendRemoteMail(string& user, string& submit_host, string& subject, string& message,
                              string* target_cluster) {
    const string local = localMClusterName();
    // No target, an empty one and the local cluster's own name all mean local delivery, which is
    // also why target_cluster can be used without a null check after this block.
    if (target_cluster == nullptr || target_cluster->length() == 0 || *target_cluster == local) {
        std::unique_ptr<Mailer> m(newLocalMailer());
        m->initialize(user + " ", submit_host, subject);
        m->append_line("%s", message.c_str());
        m->send();
        return;
    }
    // Until mail can travel between clusters it ends here.
    dprintfx(D_MULTICLUSTER, "(MUSTER) sendRemoteMail: Mail \"%s\" for %s of cluster %s cannot be forwarded; it is dropped.\n",
             subject.c_str(), user.c_str(), target_cluster->c_str());
}
