#pragma once
// The outside schedulers registered for events and their spool file; filled in with the registrations.

class rmdSchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager() = default;
};
