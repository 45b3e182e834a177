/*
 * Keeps the list of registered schedulers and fans events out to them. queueEvent walks the list
 * and picks the receivers, queueEventTo applies the queue limit, and deliveryFor finds or makes
 * the stream queue on which the event is sent as a transaction. Registrations and delivery queues
 * have separate lifetimes: removing a registration leaves its queue in _deliveries until the
 * manager is destroyed. The list relies on the caller's lock, while _deliveries has a mutex of its
 * own.
 */
#include "job/SchedulerRegistrationManager.h"

#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RouteDaemon.h"
#include "job/RmApiEventOutboundTransaction.h"
#include "job/RmEvent.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

SchedulerRegistrationManager::SchedulerRegistrationManager() {
    _registrations.notOwner();
    _registrations.donotLocate();
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() {
    // Inside a destructor this call runs this class's version, so a subclass's override has no
    // part in it.
    destroySchedulerRegistrations();
    for (Delivery& d : _deliveries) {
        d.queue->rel_ref(__PRETTY_FUNCTION__);
        d.machine->rel_ref(__PRETTY_FUNCTION__);
    }
}

void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
    if (r == nullptr) return;
    // The caller's reference keeps r alive while an older entry of its id goes.
    r->get_ref(__PRETTY_FUNCTION__);
    // The qualified call keeps a subclass's override from running in the middle of an add. Adding
    // an object that is already listed also works: the list drops its reference, and the one taken
    // above holds the object until it is inserted again.
    SchedulerRegistrationManager::removeSchedulerRegistration(r->scheduler_id);
    cursor_t c = nullptr;
    _registrations.insert_last(r, c);
    r->rel_ref(__PRETTY_FUNCTION__);
}

bool SchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
    bool removed = false;
    // Each pass searches from the start, so no cursor is kept across a deletion. The loop is
    // needed because replaceSchedulerRegistrations does not filter out repeated ids.
    for (;;) {
        SchedulerRegistration* r = getSchedulerRegistration(id);
        if (r == nullptr) return removed;
        cursor_t c = nullptr;
        _registrations.delete_elem(r, c);
        removed = true;
    }
}

// list must not be this manager's own registrations(), which the first step empties. The source is
// cleared only after the copying, so each registration is in at least one of the lists throughout.
void SchedulerRegistrationManager::replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
    destroySchedulerRegistrations();
    cursor_t c = nullptr;
    for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c)) {
        cursor_t mine = nullptr;
        _registrations.insert_last(r, mine);
    }
    list.clearList();
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() { _registrations.clearList(); }

// With registrations "", "A" and "B", an event for "A" goes to "" and "A", and an event without an
// id goes to all three. A registration whose queue is disabled is skipped in either case.
void SchedulerRegistrationManager::queueEvent(RmEvent* event) {
    if (event == nullptr) return;
    const string& only = event->schedulerId();
    cursor_t c = nullptr;
    for (SchedulerRegistration* r = _registrations.next(c); r != nullptr; r = _registrations.next(c)) {
        if (r->queue_enabled == 0) continue;
        // The registration of empty id (the resource manager's own, at a
        // schedd) takes every event.
        if (only.length() > 0 && r->scheduler_id.length() > 0 && r->scheduler_id != only) continue;
        queueEventTo(r, event);
    }
    // Must come last: only refers to a string inside the event. Each queued transaction holds a
    // reference of its own, so the event lives on until those are done.
    event->rel_ref(__PRETTY_FUNCTION__);
}

// Host and port are part of the key, so a scheduler that registers again from another address gets
// a new queue, and the old one keeps what it holds. The returned queue can be used after the mutex
// is released because entries are never erased while the manager lives. machine is set only when a
// queue is returned.
MachineQueue* SchedulerRegistrationManager::deliveryFor(SchedulerRegistration* r, Machine*& machine) {
    std::lock_guard<std::mutex> g(_deliveries_lock);
    for (Delivery& d : _deliveries)
        if (d.id == r->scheduler_id && d.host == r->scheduler_hostname && d.port == r->scheduler_port) {
            machine = d.machine;
            return d.queue;
        }
    if (r->scheduler_hostname.length() == 0 || r->scheduler_port <= 0) return nullptr;
    // A record of the queue's own: a scheduler's host is no machine of the
    // machine table.
    machine = new Machine(r->scheduler_hostname.data());
    machine->get_ref(__PRETTY_FUNCTION__);
    MachineQueue* q = new MachineStreamQueue("scheduler", r->scheduler_port, AfInet, MachineQueue::QV_TOL);
    _deliveries.push_back(Delivery{r->scheduler_id, r->scheduler_hostname, r->scheduler_port, machine, q});
    return q;
}

void SchedulerRegistrationManager::queueEventTo(SchedulerRegistration* r, RmEvent* event) {
    if (r == nullptr || event == nullptr) return;
    dprintfx(D_FULLDEBUG, "Queue event type %d for scheduler \"%s\".\n", static_cast<int>(event->eventType()),
             r->scheduler_id.c_str());
    Machine* machine = nullptr;
    MachineQueue* q = deliveryFor(r, machine);
    if (q == nullptr) {
        dprintfx(D_ALWAYS, "Scheduler %s has no host and port: event type %d not delivered.\n",
                 r->scheduler_id.c_str(), static_cast<int>(event->eventType()));
        return;
    }
    // Read once, so the test and the log message show the same limit even if a reconfiguration
    // changes it meanwhile.
    const int limit = _event_queue_limit.load();
    // With a limit of 1000, an event that finds 1000 waiting is dropped and the queue disabled;
    // those already waiting stay queued.
    if (q->queuedCount() >= limit) {
        // This method may be called for a queue that is already disabled, so only the change is
        // logged.
        if (r->queue_enabled != 0)
            dprintfx(D_ALWAYS,
                     "Event queue of scheduler \"%s\" on %s:%d is full (%d events): the queue is disabled.\n",
                     r->scheduler_id.c_str(), r->scheduler_hostname.c_str(), r->scheduler_port, limit);
        r->queue_enabled = 0;
        return;
    }
    const unsigned to = r->scheduler_id.length() == 0 ? QV_XactResd : QV_XactAPI;
    // The transaction takes its own reference, which leaves the caller's untouched.
    q->enQueue(new RmApiEventOutboundTransaction(event, _event_origin, to), machine);
}

// Looks up by the same id, host and port as deliveryFor but never makes a queue.
int SchedulerRegistrationManager::queuedEvents(SchedulerRegistration* r) {
    if (r == nullptr) return 0;
    std::lock_guard<std::mutex> g(_deliveries_lock);
    for (Delivery& d : _deliveries)
        if (d.id == r->scheduler_id && d.host == r->scheduler_hostname && d.port == r->scheduler_port)
            return d.queue->queuedCount();
    return 0;
}

void SchedulerRegistrationManager::drainDeliveries() {
    std::vector<MachineQueue*> queues;
    {
        // The queues are copied with a reference each, and the mutex is released before draining,
        // so a slow scheduler does not block deliveryFor or queuedEvents.
        std::lock_guard<std::mutex> g(_deliveries_lock);
        for (Delivery& d : _deliveries) {
            d.queue->get_ref(__PRETTY_FUNCTION__);
            queues.push_back(d.queue);
        }
    }
    for (MachineQueue* q : queues) {
        q->drain();
        q->rel_ref(__PRETTY_FUNCTION__);
    }
}

// The id is compared exactly, and the first match in list order wins. The pointer is good only
// while the caller holds the lock or takes a reference.
SchedulerRegistration* SchedulerRegistrationManager::getSchedulerRegistration(const string& id) {
    cursor_t c = nullptr;
    for (SchedulerRegistration* r = _registrations.next(c); r != nullptr; r = _registrations.next(c))
        if (r->scheduler_id == id) return r;
    return nullptr;
}

SchedulerRegistration* SchedulerRegistrationManager::getFirstSchedulerRegistration(cursor_t& cursor) {
    cursor = nullptr;
    return _registrations.next(cursor);
}

SchedulerRegistration* SchedulerRegistrationManager::getNextSchedulerRegistration(cursor_t& cursor) {
    return _registrations.next(cursor);
}

// Returns copies of the ids in list order, which stay usable after the lock is released.
std::vector<std::string> SchedulerRegistrationManager::names() {
    std::vector<std::string> out;
    cursor_t c = nullptr;
    for (SchedulerRegistration* r = _registrations.next(c); r != nullptr; r = _registrations.next(c))
        out.push_back(r->scheduler_id.c_str());
    return out;
}
