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

    // What a stored change came to: NotStored when the file could not be
    // opened, locked, read whole or written (nothing changed, in memory or in
    // the file); NotThere when a removal found no registration of the id.
    enum ChangeResult { NotStored = 0, Stored = 1, NotThere = 2 };

    // The start-up load: the file's registrations replace those in memory.
    // Without the file, or when only part of it decodes, they stay as they
    // are.
    void loadSchedulerRegistrations();

    // Each change first takes over the file's registrations (another
    // resource manager on the same spool directory may have changed them),
    // then applies itself and writes the whole list back, all under the
    // file lock.
    ChangeResult storeSchedulerRegistration(SchedulerRegistration* r);
    ChangeResult unstoreSchedulerRegistration(const string& id);
    void addSchedulerRegistration(SchedulerRegistration* r) override { storeSchedulerRegistration(r); }
    bool removeSchedulerRegistration(const string& id) override {
        return unstoreSchedulerRegistration(id) == Stored;
    }
    // One line per registration under D_FULLDEBUG.
    void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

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
    // The file's registrations replace those in memory; false (nothing
    // replaced) when the file does not decode whole.
    bool reload();

    RmSpoolFile _file;
};
