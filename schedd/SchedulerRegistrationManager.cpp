#include "schedd/SchedulerRegistrationManager.h"

#include "config/SchedulerRegistration.h"

namespace {
constexpr const char* Label = "SchedulerRegistrationManager";
}  // namespace

SchedulerRegistrationManager::~SchedulerRegistrationManager() { destroySchedulerRegistrations(); }

void SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
    if (r == nullptr) return;
    removeSchedulerRegistration(r->scheduler_id.c_str());
    r->get_ref(Label);
    registrations_.push_back(r);
}

void SchedulerRegistrationManager::removeSchedulerRegistration(const std::string& name) {
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if (name == (*it)->scheduler_id.c_str()) {
            (*it)->rel_ref(Label);
            it = registrations_.erase(it);
        } else {
            ++it;
        }
    }
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() {
    for (SchedulerRegistration* r : registrations_) r->rel_ref(Label);
    registrations_.clear();
}

std::vector<std::string> SchedulerRegistrationManager::names() const {
    std::vector<std::string> out;
    for (SchedulerRegistration* r : registrations_) out.push_back(r->scheduler_id.c_str());
    return out;
}
