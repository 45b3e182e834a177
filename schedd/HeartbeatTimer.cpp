/*
 * Probes a job's API port on a timer and forces the job's completion when the port stops
 * answering. The constructor copies the id, port and queue time out of the job, so later probes do
 * not go back to it. IntervalAction runs connectToAPI, which tries attemptConnection with growing
 * delays and ends in forceComplete if the tries fail. It also stretches the interval as the
 * heartbeat count grows.
 */
#include "schedd/HeartbeatTimer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJob.h"
#include "thread/Timer.h"
#include "util/dprintf.h"

// jid is set only after the look-ups have worked, so an empty jid marks a timer with nothing to
// watch.
HeartbeatTimer::HeartbeatTimer(ScheddJob* sj) {
    if (sj == nullptr) {
        dprintfx(D_ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
        return;
    }
    RkJob* job = sj->job();
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
        return;
    }
    rk = QvMachine::get_machine(job->submitHost().c_str());
    if (rk == nullptr) {
        dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
                 job->submitHost().c_str(), job->id().c_str());
        return;
    }
    jid = job->id();
    port = job->apiPort();
    q_date = job->queued();
}

HeartbeatTimer::~HeartbeatTimer() {
    // Interval 0 stops further actions, and the wait lets a running one end before the members it
    // uses are destroyed.
    IntervalTimer::update_interval(0);
    wait_till_inactive();
}

void HeartbeatTimer::IntervalAction() {
    if (get_interval() == 0) return;
    if (jid.length() == 0) {
        // Nothing to probe: the timer idles at one wake-up an hour (3,600,000 ms).
        update_interval(3600000);
        return;
    }
    connectToAPI();
    ++heartbeat_count;
    // The count starts at 1, so the 14th probe changes the interval to 2 minutes, the 29th to 5
    // and the 41st to 10. The tests are for equality, so each change is made once.
    if (heartbeat_count == 15) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
        update_interval(120000);
    } else if (heartbeat_count == 30) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
        update_interval(300000);
    } else if (heartbeat_count == 42) {
        dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
        update_interval(600000);
    }
}

void HeartbeatTimer::connectToAPI() {
    int backoff = 1000;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attemptConnection()) return;
        // No wait after the last try: the delays are 1000 ms and 2000 ms, 3 seconds in all.
        if (attempt == 3) break;
        dprintfx(D_FILTER | D_CATALOG, 30, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", "Quarv_schedd", backoff / 1000);
        delay(backoff);
        backoff *= 2;
    }
    char when[64] = "";
    struct tm tmv;
    if (localtime_r(&q_date, &tmv) != nullptr) strftime(when, sizeof when, "%c", &tmv);
    dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n", jid.c_str(),
             when);
    forceComplete(jid, q_date);
}

int HeartbeatTimer::attemptConnection() {
    // The defaults, null and -1, mean that the constructor found no machine or port; that counts
    // as a failed try.
    if (rk == nullptr || port < 0) return 0;
    // Through the host layer, so a hosts file keeps the look-up on the machine.
    sockaddr_storage addr;
    socklen_t len = 0;
    if (HostResolver::addressOf(rk->name().c_str(), AF_UNSPEC, addr, len) != 0) return 0;
    // The look-up may return either address family, and the port sits in a different structure for
    // each.
    if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
    else if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
    else
        return 0;
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Being able to connect is the whole test: nothing is sent, and the descriptor is closed on
    // success and failure alike.
    const int ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    close(fd);
    return ok;
}

void HeartbeatTimer::delay(int ms) { Timer::delay(ms); }

void HeartbeatTimer::forceComplete(const string& jobId, time_t queueTime) {
    RkDaemon* d = dynamic_cast<RkDaemon*>(QvNetProcess::theQvNetProcess());
    if (d == nullptr) return;
    const string id = jobId;
    // The thread is detached and may outlive this timer, so it captures values and the daemon
    // pointer, never this.
    std::thread([d, id, queueTime] {
        // Captures of a lambda that is not mutable are const; the local copy gives the call a
        // string it may change.
        string copy = id;
        d->completeJobCommand(copy, static_cast<long>(queueTime));
    }).detach();
    dprintfx(D_DAEMON, "HEARTBEAT: Thread successfully started to force completion of job %s.\n", jobId.c_str());
}
