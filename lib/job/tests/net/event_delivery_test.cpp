// Delivery of events to registered schedulers: each event reaches the
// scheduler's host and port as 203 (object type, untagged form) and its
// answer is read; a scheduler that takes a connection and never reads fills
// its bounded queue, which disables the registration, while every raise
// point returns.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/SchedulerRegistration.h"
#include "fwork/AllCommands.h"
#include "job/AddJobRmEvent.h"
#include "job/AllMachinesRmEvent.h"
#include "job/Job.h"
#include "job/SchedulerRegistrationManager.h"
#include "job/Step.h"
#include "sdo/TypeRegistry.h"
#include "sdo/tests/element_streams.h"
#include "standins/peer/Peer.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

SchedulerRegistration* registration(const char* id, const char* host, int port) {
    auto* r = new SchedulerRegistration();
    r->scheduler_id = string(id);
    r->scheduler_hostname = string(host);
    r->scheduler_port = port;
    return r;
}

Job* jobWithStep(const std::string& id, const std::string& name = std::string()) {
    Job* j = new Job();
    j->id(string(id.c_str()));
    j->name(string(name.c_str()));
    Step* s = new Step();
    s->id(string((id + ".0").c_str()));
    j->addStep(s);
    return j;
}

// Raises an event as every raise point does: made with one reference,
// queued under the registrations' lock held for writing.
void raise(SchedulerRegistrationManager& m, RmEvent* e) {
    e->get_ref(nullptr);
    m.lock().p();
    m.queueEvent(e);
    m.lock().v();
}

// The event a peer received, decoded through the factory.
RmEvent* decoded(const Received& got, int& type) {
    sdotest::RawRecord raw(std::string(got.body.begin(), got.body.end()));
    RmEvent* e = nullptr;
    RmEvent::receive(raw.stream(), e, type);
    return e;
}

struct Installed {
    Installed() {
        add = TypeRegistry::install(QV_ResourceManagerAddJobEventType, AddJobRmEvent::createNew);
        all = TypeRegistry::install(QV_ResourceManagerAllMachinesEventType, AllMachinesRmEvent::createNew);
    }
    ~Installed() {
        TypeRegistry::install(QV_ResourceManagerAddJobEventType, add);
        TypeRegistry::install(QV_ResourceManagerAllMachinesEventType, all);
    }
    TypeRegistry::Creator add, all;
};

TEST(EventDelivery, EventsReachTheSchedulersHostAndPortAs203) {
    Installed installed;
    Peer scheduler;
    const int port = scheduler.listenTcp("127.0.0.91");
    ASSERT_GT(port, 0);
    scheduler.on(RmApiEventCmd, [](Exchange& x) { x.answer(0); });
    Peer other;
    const int other_port = other.listenTcp("127.0.0.92");
    ASSERT_GT(other_port, 0);
    other.on(RmApiEventCmd, [](Exchange& x) { x.answer(0); });

    SchedulerRegistrationManager m;
    m.addSchedulerRegistration(registration("sched-a", "127.0.0.91", port));
    m.addSchedulerRegistration(registration("sched-b", "127.0.0.92", other_port));

    // The all-machines event of a new registration is for it alone.
    auto* all = new AllMachinesRmEvent();
    all->schedulerId(string("sched-a"));
    raise(m, all);
    auto* add = new AddJobRmEvent();
    add->job(jobWithStep("h.example.3"));
    raise(m, add);

    ASSERT_TRUE(scheduler.waitForCount(2, RmApiEventCmd));
    ASSERT_TRUE(other.waitForCount(1, RmApiEventCmd));
    m.drainDeliveries();

    std::vector<Received> got = scheduler.received();
    ASSERT_EQ(got.size(), 2u);
    int type = 0;
    RmEvent* first = decoded(got[0], type);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(type, 198);
    EXPECT_EQ(first->eventType(), QVR_ALL_MACHINES_EVENT);
    EXPECT_EQ(first->schedulerId(), "sched-a");
    first->rel_ref(nullptr);
    RmEvent* second = decoded(got[1], type);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(type, 187);
    auto* back = dynamic_cast<AddJobRmEvent*>(second);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->job(), nullptr);
    EXPECT_EQ(back->job()->id(), "h.example.3");
    second->rel_ref(nullptr);

    // sched-b had the add event only.
    std::vector<Received> other_got = other.received();
    ASSERT_EQ(other_got.size(), 1u);
    RmEvent* only = decoded(other_got[0], type);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(type, 187);
    only->rel_ref(nullptr);
}

// Accepts nothing and reads nothing: connections wait in the backlog.
struct SilentListener {
    int fd = -1;
    int port = 0;
    explicit SilentListener(const char* address) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~SilentListener() { close(); }
};

TEST(EventDelivery, AStalledSchedulerFillsItsBoundedQueueAndIsDisabled) {
    Installed installed;
    LogCapture log(D_ALWAYS);
    SilentListener stalled("127.0.0.93");
    ASSERT_GT(stalled.port, 0);
    Peer healthy;
    const int port = healthy.listenTcp("127.0.0.94");
    ASSERT_GT(port, 0);
    healthy.on(RmApiEventCmd, [](Exchange& x) { x.answer(0); });

    {
        SchedulerRegistrationManager m;
        const int limit = 4;
        m.eventQueueLimit(limit);
        m.addSchedulerRegistration(registration("stalled", "127.0.0.93", stalled.port));
        m.addSchedulerRegistration(registration("healthy", "127.0.0.94", port));
        SchedulerRegistration* slow = m.getSchedulerRegistration(string("stalled"));
        SchedulerRegistration* fine = m.getSchedulerRegistration(string("healthy"));

        // A big job, so that the stalled connection's buffers fill as well.
        const std::string big(50000, 'x');
        const int events = 3 * limit;
        for (int i = 0; i < events; ++i) {
            auto* add = new AddJobRmEvent();
            add->job(jobWithStep("h.example." + std::to_string(i), big));
            raise(m, add);
            // The queue never holds more than its limit, and the other
            // scheduler has each event while the stalled one holds its sender.
            EXPECT_LE(m.queuedEvents(slow), limit);
            ASSERT_TRUE(healthy.waitForCount(i + 1, RmApiEventCmd));
        }
        EXPECT_EQ(slow->queue_enabled, 0);
        EXPECT_EQ(fine->queue_enabled, 1);
        EXPECT_NE(log.text().find("Event queue of scheduler \"stalled\" on 127.0.0.93:" + std::to_string(stalled.port) +
                                  " is full (4 events): the queue is disabled.\n"),
                  std::string::npos);

        // A disabled registration gets no more events: its queue stays as it is.
        const int before = m.queuedEvents(slow);
        auto* add = new AddJobRmEvent();
        add->job(jobWithStep("h.example.last"));
        raise(m, add);
        EXPECT_EQ(m.queuedEvents(slow), before);
        EXPECT_TRUE(healthy.waitForCount(events + 1, RmApiEventCmd));

        // The stalled scheduler goes; its sender gives up and the manager ends.
        stalled.close();
    }
}

}  // namespace
