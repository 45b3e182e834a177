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
#include <string>
#include <vector>

#include "config/SchedulerRegistration.h"
#include "sdo/ContextList.h"
#include "thread/Semaphore.h"
#include "util/String.h"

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

    // Takes over the one reference the caller holds on the event. With no
    // delivery to the schedulers here, the event is released.
    virtual void queueEvent(RmEvent* event);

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
    Semaphore _lock{1, 0};
};
