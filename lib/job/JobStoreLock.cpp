#include "job/JobStoreLock.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "job/Job.h"
#include "job/Step.h"

namespace {

struct Entry {
    std::thread::id owner;
    int depth = 0;
    int waiters = 0;
};

// Entries exist only while held or waited for; a job is referenced by its
// storer, so its address is not reused meanwhile.
std::mutex registry_mutex;
std::condition_variable registry_cv;
std::unordered_map<const Job*, Entry> registry;

// The store locks this thread holds, without the registry's mutex: routing
// asks for every step it reads.
thread_local std::vector<const Job*> held_here;

}  // namespace

JobStoreLock::JobStoreLock(Job& job) : job_(&job) {
    const std::thread::id self = std::this_thread::get_id();
    std::vector<Step*> lent;
    {
        std::unique_lock<std::mutex> lk(registry_mutex);
        Entry& e = registry[job_];  // node-based: stays put while others come and go
        if (e.depth > 0 && e.owner == self) {
            ++e.depth;
            held_here.push_back(job_);
            return;
        }
        if (e.depth > 0) {
            // lend itself checks, under the step lock's own mutex, that this
            // thread holds it for writing: another holder's Thread is never
            // read here, as it may end and go meanwhile.
            JobStep::cursor_t c = nullptr;
            for (Step* s = job.getFirstJobStep(c); s != nullptr; s = job.getNextJobStep(c))
                if (s->objectLock().lend() == 0) lent.push_back(s);
            ++e.waiters;
            registry_cv.wait(lk, [&e] { return e.depth == 0; });
            --e.waiters;
        }
        e.owner = self;
        e.depth = 1;
    }
    held_here.push_back(job_);
    for (Step* s : lent) s->objectLock().reclaim();
}

JobStoreLock::~JobStoreLock() {
    auto it = std::find(held_here.rbegin(), held_here.rend(), job_);
    if (it != held_here.rend()) held_here.erase(std::next(it).base());
    std::lock_guard<std::mutex> lk(registry_mutex);
    auto e = registry.find(job_);
    if (e == registry.end() || --e->second.depth > 0) return;
    e->second.owner = std::thread::id();
    if (e->second.waiters == 0)
        registry.erase(e);
    else
        registry_cv.notify_all();
}

bool JobStoreLock::heldHere(const Job* job) {
    return job != nullptr && std::find(held_here.begin(), held_here.end(), job) != held_here.end();
}
