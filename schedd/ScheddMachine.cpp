/*
 * Keeps two things for one machine: the list of steps that have business on it, and the connection
 * queues to its services. Each has its own mutex, so a long scan of the steps does not hold up a
 * queue lookup. A step is referenced while it is listed; a service queue is made on first request,
 * shared by later requests with the same key, and released by deleteQueue or the destructor.
 */
#include "schedd/ScheddMachine.h"

#include "fwork/MachineDgramQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "schedd/ScheddStep.h"

ScheddMachine::~ScheddMachine() {
    // Entries still queued keep their steps; only the links go.
    queuedSteps.destroy();
    for (auto& e : service_queues) e.second->rel_ref(__PRETTY_FUNCTION__);
    service_queues.clear();
}

// The key is name, port and socket type, with a null name taken as empty. Search and creation
// share one lock, so two callers asking at once get the same queue.
MachineQueue* ScheddMachine::getQueue(const char* service, int port, SocketType type) {
    std::lock_guard<std::mutex> g(service_queue_lock);
    const QueueKey key(service != nullptr ? service : "", {port, static_cast<int>(type)});
    auto it = service_queues.find(key);
    if (it != service_queues.end()) return it->second;
    MachineQueue* q = nullptr;
    if (type == SockDgram)
        q = new MachineDgramQueue(key.first.c_str(), port, AfInet);
    else
        q = new MachineStreamQueue(key.first.c_str(), port, AfInet, MachineQueue::QV_TOL);
    service_queues[key] = q;
    return q;
}

int ScheddMachine::deleteQueue(const char* service, int port, SocketType type) {
    MachineQueue* q = nullptr;
    {
        std::lock_guard<std::mutex> g(service_queue_lock);
        auto it = service_queues.find(QueueKey(service != nullptr ? service : "", {port, static_cast<int>(type)}));
        if (it == service_queues.end()) return 0;
        q = it->second;
        service_queues.erase(it);
    }
    // Released after the lock is gone, so the end of a queue does not run while the map is locked.
    q->rel_ref("int ScheddMachine::deleteQueue(const char*, int, SocketType)");
    return 1;
}

int ScheddMachine::hasQueue(const char* service, int port, SocketType type) {
    std::lock_guard<std::mutex> g(service_queue_lock);
    return service_queues.count(QueueKey(service != nullptr ? service : "", {port, static_cast<int>(type)})) ? 1 : 0;
}

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*)) {
    std::lock_guard<std::mutex> g(queue_lock);
    UiLink<ScheddStep>* c = nullptr;
    for (ScheddStep* ss = queuedSteps.next(c); ss != nullptr; ss = queuedSteps.next(c)) fn(ss);
}

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*, void*), void* arg) {
    std::lock_guard<std::mutex> g(queue_lock);
    UiLink<ScheddStep>* c = nullptr;
    for (ScheddStep* ss = queuedSteps.next(c); ss != nullptr; ss = queuedSteps.next(c)) fn(ss, arg);
}

void ScheddMachine::enqueueStep(ScheddStep* ss) {
    // Taken before the insert, so no other thread can find an entry without its reference.
    ss->get_stepRef(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> g(queue_lock);
    queuedSteps.insert_last(ss);
}

// Removes the first matching entry only; a step queued twice needs two calls.
void ScheddMachine::dequeueStep(ScheddStep* ss) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(queue_lock);
        UiLink<ScheddStep>* c = nullptr;
        for (ScheddStep* q = queuedSteps.next(c); q != nullptr; q = queuedSteps.next(c)) {
            if (q == ss) {
                queuedSteps.delete_next(c);
                found = true;
                break;
            }
        }
    }
    // A step that was not listed holds no reference from enqueueStep, so nothing is released for
    // it. The release waits until the lock is free.
    if (found) ss->rel_stepRef(__PRETTY_FUNCTION__);
}

int ScheddMachine::queuedCount() {
    std::lock_guard<std::mutex> g(queue_lock);
    return queuedSteps.count();
}
