// The resource manager's scheduler registrations (210): replaced, added,
// removed, and the all-jobs event a new registration gets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "config/SchedulerRegistration.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "job/AllJobsRmEvent.h"
#include "job/DeleteJobRmEvent.h"
#include "schedd/SchedulerRegistrationInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Sends lists of scheduler registrations with an action code to a daemon that takes this machine
// for its resource manager, then checks the names it holds and the events it raises. RegDaemon
// catches events at doQueueSchedulerEvent and copies out their ids, so nothing has to be
// delivered. The registrations helper sends one request, and jobOf files the jobs whose scheduler
// ids decide which events they appear in.
constexpr const char* Rm = "sr-rm";

struct RegDaemon : RecordingDaemon {
    // scheduler id -> job ids of each all-jobs event
    std::vector<std::pair<std::string, std::vector<std::string>>> allJobs;
    // scheduler id -> job id of each delete event
    std::vector<std::pair<std::string, std::string>> deletes;
    RegDaemon() { setResourceManagerQueue(new MachineQueue(), Machine::get_machine(Rm)); }

protected:
    void doQueueSchedulerEvent(RmEvent* e) override {
        if (auto* a = dynamic_cast<AllJobsRmEvent*>(e)) {
            // The ids are copied because the event is released at the end of this method and its
            // job list may go with it.
            std::vector<std::string> ids;
            UiLink<Job>* c = nullptr;
            // A null cursor makes next start at the first job; it returns null after the last.
            for (Job* j = a->jobs().next(c); j != nullptr; j = a->jobs().next(c)) ids.push_back(j->id().c_str());
            allJobs.push_back({a->schedulerId().c_str(), ids});
        }
        if (auto* del = dynamic_cast<DeleteJobRmEvent*>(e)) deletes.push_back({del->schedulerId().c_str(), del->jobId().c_str()});
        // This override takes the place of the queue and so has to drop the reference it was
        // handed. Events of other types are released here too, without being noted.
        e->rel_ref("test");
    }
};

// Sends the registrations and the action (items cut the record short).
void registrations(const char* peer, std::vector<std::string> names, int action, int items = -1) {
    TransactionExchange x;
    x.send([&](QvStream& client) {
        ContextList<SchedulerRegistration> list;
        for (auto& n : names) {
            SchedulerRegistration* r = new SchedulerRegistration();
            r->scheduler_id = string(n.c_str());
            r->scheduler_hostname = string("sr-host");
            // A fresh cursor for each insertion is enough, since insert_last appends whatever the
            // cursor says.
            ContextList<SchedulerRegistration>::cursor_t c = nullptr;
            list.insert_last(r, c);
        }
        // With items 0 the record is empty, with 1 it holds the list but no action, and with -1 it
        // is complete.
        if (items != 0) list.routeFastPath(client);
        if (items < 0) client.route(action);
        client.endofrecord(TRUE);
    });
    x.run<SchedulerRegistrationInboundTransaction>(peer);
}

RkJob* jobOf(RegDaemon& d, int number, const char* scheduler) {
    RkJob* j = makeJob(number, 1);
    j->schedulerId(string(scheduler));
    EXPECT_EQ(0, d.insertJob(j, 0));
    // Filing gives an empty id the central manager's; the rule reads the id
    // as it stands.
    j->schedulerId(string(scheduler));
    return j;
}

// For results whose order is not part of what a test checks.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(SchedulerRegistration, ActionsReplaceAddAndRemove) {
    LogCapture log(D_ALWAYS);
    RegDaemon d;
    registrations(Rm, {"s1", "s2"}, 1);
    EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), sorted(d.schedulerRegistrationNames()));
    // Action 0 replaces the whole set, so s1 and s2 are gone although the request does not name
    // them.
    registrations(Rm, {"s3"}, 0);
    EXPECT_EQ((std::vector<std::string>{"s3"}), d.schedulerRegistrationNames());
    registrations(Rm, {"s4"}, 1);
    // Action 2 removes by name. The name nobody matches no registration and is passed over, while
    // s3 still goes and s4 stays.
    registrations(Rm, {"s3", "nobody"}, 2);
    EXPECT_EQ((std::vector<std::string>{"s4"}), d.schedulerRegistrationNames());
    // An unknown action leaves the set as it was, but the registration and the error are both
    // logged.
    registrations(Rm, {"s5"}, 7);
    EXPECT_EQ((std::vector<std::string>{"s4"}), d.schedulerRegistrationNames());
    EXPECT_NE(std::string::npos, log.text().find("ERROR: unrecognized scheduler_registrations_action = 7\n"));
    EXPECT_NE(std::string::npos, log.text().find("SchedulerRegistration = <s5, sr-host, 0>, action = "));
}

TEST(SchedulerRegistration, UndecodedOrForeignChangesNothing) {
    RegDaemon d;
    registrations(Rm, {"s1"}, 1);
    // Action 0 would replace s1, so if a cut request were applied even in part, the names below
    // would show it. With items 1 the list arrives complete and still must not count, because its
    // action is missing.
    for (int items : {0, 1}) registrations(Rm, {"s2"}, 0, items);
    registrations("sr-other", {"s2"}, 0);
    EXPECT_EQ((std::vector<std::string>{"s1"}), d.schedulerRegistrationNames());
}

TEST(SchedulerRegistration, ANewRegistrationGetsItsJobs) {
    RegDaemon d;
    RkJob* own = jobOf(d, 501, "");
    RkJob* mine = jobOf(d, 502, "sched-a");
    RkJob* other = jobOf(d, 503, "sched-b");
    // One request yields one event per registration, in the order sent. A scheduler gets the jobs
    // under its own id and those with an empty id, so sched-a sees 501 and 502, and sched-z sees
    // just 501. The registration with an empty id sees all three.
    registrations(Rm, {"sched-a", "", "sched-z"}, 1);
    ASSERT_EQ(3u, d.allJobs.size());
    EXPECT_EQ("sched-a", d.allJobs[0].first);
    EXPECT_EQ((std::vector<std::string>{"host.501", "host.502"}), sorted(d.allJobs[0].second));
    EXPECT_EQ("", d.allJobs[1].first);
    EXPECT_EQ((std::vector<std::string>{"host.501", "host.502", "host.503"}), sorted(d.allJobs[1].second));
    EXPECT_EQ((std::vector<std::string>{"host.501"}), d.allJobs[2].second);
    for (RkJob* j : {own, mine, other}) j->rel_ref("test");
}

TEST(SchedulerRegistration, NoEventWithoutJobs) {
    RegDaemon d;
    RkJob* j = jobOf(d, 511, "sched-b");
    // The one job belongs to sched-b, so the list for sched-c would be empty and no event is
    // raised.
    registrations(Rm, {"sched-c"}, 1);
    EXPECT_TRUE(d.allJobs.empty());
    j->rel_ref("test");
}

// A job leaving the queue raises its delete event, its id "@" its schedd's
// host, for the job's scheduler.
TEST(SchedulerRegistration, ADeletedJobRaisesItsDeleteEvent) {
    RegDaemon d;
    RkJob* a = jobOf(d, 521, "sched-a");
    RkJob* b = jobOf(d, 522, "");
    a->scheddHost(string("host.example"));
    // Without a host of its own the job is this schedd's.
    b->scheddHost(string());
    // Built from the daemon's own host name, because job b has an empty schedd host when it is
    // deleted.
    const std::string own = std::string("host.522@") + d.scheddHostName().c_str();
    d.deleteJob(a);
    d.deleteJob(b);
    EXPECT_EQ(d.deletes, (std::vector<std::pair<std::string, std::string>>{{"sched-a", "host.521@host.example"},
                                                                            {"", own}}));
    // Deleting a job from the queue does not take the test's own reference, which is released
    // here.
    for (RkJob* j : {a, b}) j->rel_ref("test");
}
