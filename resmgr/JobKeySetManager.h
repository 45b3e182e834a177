#pragma once
// The job key sets the resource manager handed to the schedds, one per
// schedd machine name, kept in the spool file "keys" so that a schedd keeps
// its block across restarts of the resource manager.
//
// The manager takes no lock itself: every caller holds lock() for writing
// around each operation and around its read of a returned set ("job_keys"
// in the schedd reset, "job_key_set_manager" in the configuration). The
// list holds one reference on each set and deletes none itself; a set
// lives until the list lets go of it.
//
// The sets in memory are the authority after start-up, but a load that
// failed may have left some of the file's sets out. So before it assigns a
// new block, getJobKeySet reads the file again under its lock and takes in
// what it finds; when the file cannot be read whole it assigns nothing. The
// manager remembers the file's bytes as it last read or wrote them whole:
// a file that still holds exactly those has nothing new to take in, and is
// not decoded again.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/JobKeySet.h"
#include "resmgr/RmSpoolFile.h"
#include "sdo/ContextList.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class JobKeySetManager {
public:
    // Blocks start at one RangeSize and stay below this.
    static constexpr long long RangeLimit = 0x80000000LL;

    JobKeySetManager();
    // Closes an open file (closing gives up its lock) and lets go of the sets.
    ~JobKeySetManager();
    JobKeySetManager(const JobKeySetManager&) = delete;
    JobKeySetManager& operator=(const JobKeySetManager&) = delete;

    // The set of the named schedd (exact bytes); a schedd without one gets
    // the smallest free block, recorded and saved. Null when the file cannot
    // be opened, locked or read whole, or when no block is free. The list
    // keeps the set; read it while holding lock().
    virtual JobKeySet* getJobKeySet(const string& name);
    // Appends the set; the list takes its reference.
    virtual void addJobKeySet(JobKeySet* set);
    // Lets go of every set, then takes over list's sets in order; list is
    // left empty.
    virtual void replaceJobKeySets(ContextList<JobKeySet>& list);
    virtual void destroyJobKeySets();

    // The start-up load: the file's sets replace those in memory (whatever
    // was decoded, also after a failure). Without the file the sets stay.
    void loadJobKeySets();

    // The file frame under the manager's names.
    int openFile();
    void closeFile();
    int doLoadJobKeySets(ContextList<JobKeySet>& list);
    int doSaveJobKeySets(ContextList<JobKeySet>& list);

    void setSpoolDirectory(const string& dir) { _file.setDirectory(dir); }
    const string& spoolDirectory() const { return _file.directory(); }
    RmSpoolFile& file() { return _file; }
    ContextList<JobKeySet>& jobKeySets() { return _job_key_sets; }
    int count() const { return _job_key_sets.size(); }

    Semaphore& lock() { return _lock; }

private:
    // The frame's open; a new file is written with an empty list.
    RmSpoolFile::OpenResult open();
    // Takes in the sets of the file's list that name no schedd known here
    // and use no block known here (file order kept); the blocks of the
    // others are kept from new schedds too.
    void takeIn(ContextList<JobKeySet>& from_file);
    void indexSet(JobKeySet* set);
    void clearIndex();
    // Remembers the open file's bytes, or forgets them when unreadable.
    void remember();
    void forget() {
        _seen.clear();
        _seen_valid = false;
    }

    Semaphore _lock{1, 0};
    RmSpoolFile _file;
    ContextList<JobKeySet> _job_key_sets;
    // Lookups without walking the list: the first set of each name, and
    // every block in use (a set's, or one the file gave another name).
    std::unordered_map<std::string, JobKeySet*> _by_name;
    std::unordered_set<int> _starts;
    // The file as this manager last read it whole or wrote it: every set in
    // it is in the list.
    std::string _seen;
    bool _seen_valid = false;
};

// One line per set under D_FULLDEBUG.
void printJobKeySets(ContextList<JobKeySet>& list);
