// Stores jobs through the spool's job queue in a loop, from two threads,
// until it is killed. Each job takes its number from the queue's next
// identifier; once a store has returned, the number goes to the report file
// (one line each), so a test can tell which jobs must survive a kill.
//
//   spool_store_loop SPOOL_DIR REPORT_FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "queue/JobQueue.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

void noError(const char*) {}

void storeLoop(JobQueue* q, int report) {
    for (;;) {
        const int n = q->getNextID();
        if (n < 0) _exit(2);
        RkJob* j = new RkJob();
        j->get_ref("loop");
        const std::string id = "host." + std::to_string(n);
        j->id(string(id.c_str()));
        j->queueKey(n);
        for (int i = 0; i < 3; ++i) {
            RkStep* s = new RkStep();
            s->id(string((id + "." + std::to_string(i)).c_str()));
            s->state(i == 0 ? Step::STATE_RUNNING : Step::STATE_IDLE);
            j->addStep(s);
        }
        if (q->store(*j) != 0) _exit(3);
        const std::string line = std::to_string(n) + "\n";
        if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
        j->rel_ref("loop");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SPOOL_DIR REPORT_FILE\n", argv[0]);
        return 2;
    }
    SignalThread::block_signals();
    Thread::init_origin_thread();
    RkJob::installCreator();
    RkStep::installCreator();
    JobQueue q(argv[1], O_RDWR | O_CREAT, 0660, noError);
    if (!q.isOpen()) return 1;
    const int report = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (report < 0) return 1;
    std::thread other(storeLoop, &q, report);
    storeLoop(&q, report);
    other.join();
    return 0;
}
