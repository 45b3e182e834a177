#pragma once
// The outside schedulers registered with the resource manager, as it last
// told the schedd. The caller holds the daemon's "scheduler_registrations"
// lock for every operation.
#include <string>
#include <vector>

class SchedulerRegistration;

class SchedulerRegistrationManager {
public:
    SchedulerRegistrationManager() = default;
    ~SchedulerRegistrationManager();
    SchedulerRegistrationManager(const SchedulerRegistrationManager&) = delete;
    SchedulerRegistrationManager& operator=(const SchedulerRegistrationManager&) = delete;

    // Keeps a reference; a registration of the same name is replaced.
    void addSchedulerRegistration(SchedulerRegistration* r);
    void removeSchedulerRegistration(const std::string& name);
    void destroySchedulerRegistrations();
    std::vector<std::string> names() const;
    int count() const { return static_cast<int>(registrations_.size()); }

private:
    std::vector<SchedulerRegistration*> registrations_;
};
