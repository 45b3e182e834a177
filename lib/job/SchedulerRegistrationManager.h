#pragma once
// The outside schedulers registered for the resource manager's events: the
// schedd keeps the list the resource manager last sent it, the resource
// manager its own (which it mirrors into a spool file, in a subclass).
//
// The manager takes no lock itself: every caller holds lock() ("the
// "scheduler_registrations" lock) around every operation, for writing when it
// changes the list or queues an event. The list holds one reference on each
// registration; a registration leaves the manager only through its
// operations.
//
// Delivery: each registration (by id, host and port) has a stream queue of
// its own to the scheduler's host and port, on which each event goes as 203.
// Queueing only hands the event to that queue; the queue's own thread sends,
// never holding the registrations' lock. A queue holds at most
// eventQueueLimit() events: an event that finds it full disables the
// registration's queue (queue_enabled 0, logged), and the registration gets
// no more events until it registers again.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/SchedulerRegistration.h"
#include "sdo/ContextList.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Machine;
class MachineQueue;
class RmEvent;

class SchedulerRegistrationManager {
public:
    typedef ContextList<SchedulerRegistration>::cursor_t cursor_t;

    SchedulerRegistrationManager();
    virtual ~SchedulerRegistrationManager();
    SchedulerRegistrationManager(const SchedulerRegistrationManager&) = delete;
    SchedulerRegistrationManager& operator=(const SchedulerRegistrationManager&) = delete;

    // Appends the registration with a reference of the list's; one of the
    // same id leaves the list first. Null changes nothing.
    virtual void addSchedulerRegistration(SchedulerRegistration* r);
    // Removes every registration of the id; whether one was there.
    virtual bool removeSchedulerRegistration(const string& id);
    // Empties the manager, then takes over every registration of list in its
    // order (the references list held become the manager's); list is left
    // empty.
    virtual void replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
    // Removes every registration.
    virtual void destroySchedulerRegistrations();

    // Takes over the one reference the caller holds on the event and queues
    // it to every registration whose queue is enabled; an event with a
    // scheduler id goes to that registration alone, and to the one of empty
    // id (the resource manager's own at a schedd), which takes every event.
    virtual void queueEvent(RmEvent* event);
    // Queues the event to r whether its queue is enabled or not; the caller
    // keeps its reference.
    virtual void queueEventTo(SchedulerRegistration* r, RmEvent* event);

    // The configuration's SCHEDULER_EVENT_QUEUE_LIMIT; below 1 the default.
    static constexpr int DefaultEventQueueLimit = 1000;
    void eventQueueLimit(int n) { _event_queue_limit = n < 1 ? DefaultEventQueueLimit : n; }
    int eventQueueLimit() const { return _event_queue_limit.load(); }
    // The daemon kind the events come from (the route word's origin).
    void eventOrigin(unsigned kind) { _event_origin = kind; }
    // Events waiting in the delivery queue of that registration (0 when it
    // has none).
    int queuedEvents(SchedulerRegistration* r);
    // Waits until every delivery queue has nothing left it can send now.
    // Takes no registration lock; call it without one.
    void drainDeliveries();

    // The first registration of the id, null when none; no reference taken.
    SchedulerRegistration* getSchedulerRegistration(const string& id);
    // The walk in list order: the first from a fresh cursor, then the next;
    // null after the last.
    SchedulerRegistration* getFirstSchedulerRegistration(cursor_t& cursor);
    SchedulerRegistration* getNextSchedulerRegistration(cursor_t& cursor);

    std::vector<std::string> names();
    int count() const { return _registrations.size(); }
    ContextList<SchedulerRegistration>& registrations() { return _registrations; }

    // The "scheduler_registrations" lock (free at construction).
    Semaphore& lock() { return _lock; }

protected:
    ContextList<SchedulerRegistration> _registrations;

private:
    struct Delivery {
        string id;
        string host;
        int port;
        Machine* machine;
        MachineQueue* queue;
    };
    // The delivery queue of r, made at its first use; null without a host.
    MachineQueue* deliveryFor(SchedulerRegistration* r, Machine*& machine);

    Semaphore _lock{1, 0};
    // Set by a reconfiguration while events are raised.
    std::atomic<int> _event_queue_limit{DefaultEventQueueLimit};
    unsigned _event_origin = 0;
    // A queue lives as long as the manager: one of a removed registration
    // sends what it holds and gets nothing more.
    std::mutex _deliveries_lock;
    std::vector<Delivery> _deliveries;
};
