#pragma once
// The resource manager's scheduler registrations, mirrored into the spool
// file "scheduler_registrations" so that a restarted resource manager (or
// another one on the same spool directory) knows the same schedulers.
//
// As its base, the manager takes no lock: callers hold lock()
// ("scheduler_registrations") for writing around loads, changes and event
// queueing. The file is open only inside an operation, which closes it on
// every path.
#include "job/SchedulerRegistrationManager.h"
#include "resmgr/RmSpoolFile.h"

class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    // An open file is closed without unlocking (closing gives the lock up).
    ~rmdSchedulerRegistrationManager() override;

    // The start-up load: the file's registrations replace those in memory.
    // Without the file they stay as they are.
    void loadSchedulerRegistrations();
    // One line per registration under D_FULLDEBUG.
    void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

    // Events are not delivered to the schedulers yet: the event is logged
    // and the caller's reference released.
    void queueEvent(RmEvent* event) override;
    // Hands event (with the one reference it was made with) to queueEvent
    // under lock() held for writing: how every part of the daemon raises one.
    void queueLocked(RmEvent* event);

    // The file frame under the manager's names. openFile is 1 when the file
    // is open; a new file empties the manager and is written empty.
    int openFile();
    void closeFile();
    int doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
    int doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

    void setSpoolDirectory(const string& dir) { _file.setDirectory(dir); }
    const string& spoolDirectory() const { return _file.directory(); }
    RmSpoolFile& file() { return _file; }

private:
    RmSpoolFile _file;
};
