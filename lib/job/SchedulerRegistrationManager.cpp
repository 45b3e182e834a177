#include "job/SchedulerRegistrationManager.h"

#include "job/RmEvent.h"

SchedulerRegistrationManager::SchedulerRegistrationManager() {
    _registrations.notOwner();
    _registrations.donotLocate();
}

SchedulerRegistrationManager::~SchedulerRegistrationManager() { destroySchedulerRegistrations(); }

void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
    if (r == nullptr) return;
    // The caller's reference keeps r alive while an older entry of its id goes.
    r->get_ref(__PRETTY_FUNCTION__);
    SchedulerRegistrationManager::removeSchedulerRegistration(r->scheduler_id);
    cursor_t c = nullptr;
    _registrations.insert_last(r, c);
    r->rel_ref(__PRETTY_FUNCTION__);
}

bool SchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
    bool removed = false;
    for (;;) {
        SchedulerRegistration* r = getSchedulerRegistration(id);
        if (r == nullptr) return removed;
        cursor_t c = nullptr;
        _registrations.delete_elem(r, c);
        removed = true;
    }
}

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

void SchedulerRegistrationManager::queueEvent(RmEvent* event) {
    if (event != nullptr) event->rel_ref(__PRETTY_FUNCTION__);
}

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

std::vector<std::string> SchedulerRegistrationManager::names() {
    std::vector<std::string> out;
    cursor_t c = nullptr;
    for (SchedulerRegistration* r = _registrations.next(c); r != nullptr; r = _registrations.next(c))
        out.push_back(r->scheduler_id.c_str());
    return out;
}
