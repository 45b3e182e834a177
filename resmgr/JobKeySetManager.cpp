#include "resmgr/JobKeySetManager.h"

#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

namespace {

const RmSpoolFile::Texts KeysTexts{
    "JobKeySetManager",
    "JobKeySetManager::doSaveJobKeySets()",
    "JobKeySetManager::doLoadJobKeySets()",
    "Saving Job Key Sets.\n",
    "Loading Job Key Sets.\n",
};

std::string keyOf(const string& name) { return std::string(name.data(), static_cast<size_t>(name.length())); }

// A list as the manager keeps it: counted references, no ownership, no
// lookup of decoded sets among existing objects.
void asSetList(ContextList<JobKeySet>& list) {
    list.notOwner();
    list.donotLocate();
}

}  // namespace

JobKeySetManager::JobKeySetManager() : _file(KeysTexts, "keys") {
    asSetList(_job_key_sets);
    // The decoder makes the file's sets through the type's creator.
    if (TypeRegistry::creator(QV_JobKeySetType) == nullptr) TypeRegistry::install(QV_JobKeySetType, JobKeySet::createNew);
}

JobKeySetManager::~JobKeySetManager() { destroyJobKeySets(); }

void JobKeySetManager::indexSet(JobKeySet* set) {
    _by_name.emplace(keyOf(set->_name), set);
    _starts.insert(set->_job_key_range_start);
}

void JobKeySetManager::clearIndex() {
    _by_name.clear();
    _starts.clear();
}

void JobKeySetManager::addJobKeySet(JobKeySet* set) {
    if (set == nullptr) return;
    ContextList<JobKeySet>::cursor_t c = nullptr;
    _job_key_sets.insert_last(set, c);
    indexSet(set);
}

void JobKeySetManager::destroyJobKeySets() {
    _job_key_sets.clearList();
    clearIndex();
    // The file may now hold sets the list lacks.
    forget();
}

void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet>& list) {
    destroyJobKeySets();
    ContextList<JobKeySet>::cursor_t c = nullptr;
    for (JobKeySet* set = list.next(c); set != nullptr; set = list.next(c)) addJobKeySet(set);
    // The references move: the list's go once the manager holds its own.
    list.clearList();
}

RmSpoolFile::OpenResult JobKeySetManager::open() {
    const RmSpoolFile::OpenResult r = _file.open();
    if (r == RmSpoolFile::Created) {
        dprintfx(D_FULLDEBUG, "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n");
        ContextList<JobKeySet> none;
        asSetList(none);
        doSaveJobKeySets(none);
    }
    return r;
}

int JobKeySetManager::openFile() {
    const RmSpoolFile::OpenResult r = open();
    // A new file starts the manager empty as well (the start-up load).
    if (r == RmSpoolFile::Created) destroyJobKeySets();
    return r != RmSpoolFile::NotOpen ? 1 : 0;
}

void JobKeySetManager::closeFile() { _file.close(); }

int JobKeySetManager::doSaveJobKeySets(ContextList<JobKeySet>& list) {
    const int ok = _file.save(list);
    if (ok && &list == &_job_key_sets) remember();
    else forget();
    return ok;
}

int JobKeySetManager::doLoadJobKeySets(ContextList<JobKeySet>& list) { return _file.load(list); }

void JobKeySetManager::remember() { _seen_valid = _file.contents(_seen) != 0; }

void JobKeySetManager::loadJobKeySets() {
    if (!openFile()) {
        dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
        return;
    }
    ContextList<JobKeySet> from_file;
    asSetList(from_file);
    const int whole = doLoadJobKeySets(from_file);
    replaceJobKeySets(from_file);
    if (whole) remember();
    else forget();
    printJobKeySets(_job_key_sets);
    closeFile();
}

void JobKeySetManager::takeIn(ContextList<JobKeySet>& from_file) {
    ContextList<JobKeySet>::cursor_t c = nullptr;
    for (JobKeySet* set = from_file.next(c); set != nullptr; set = from_file.next(c)) {
        // A name or block known here already is this process's to keep; the
        // file's block is not handed to anyone else all the same.
        if (_by_name.count(keyOf(set->_name)) != 0 || _starts.count(set->_job_key_range_start) != 0) {
            _starts.insert(set->_job_key_range_start);
            continue;
        }
        addJobKeySet(set);
    }
    from_file.clearList();
}

JobKeySet* JobKeySetManager::getJobKeySet(const string& name) {
    auto known = _by_name.find(keyOf(name));
    if (known != _by_name.end()) {
        JobKeySet* set = known->second;
        dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", set->_name.c_str(),
                 set->_job_key_range_start);
        return set;
    }
    dprintfx(D_FULLDEBUG, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
    // The sets in memory stay even when the file turns out new: they are
    // written back with the new set.
    if (open() == RmSpoolFile::NotOpen) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
        return nullptr;
    }

    // What the file holds first, so no recorded block is given twice and
    // none is saved over.
    std::string now;
    const bool readable = _file.contents(now) != 0;
    if (!(readable && _seen_valid && now == _seen)) {
        ContextList<JobKeySet> from_file;
        asSetList(from_file);
        if (!doLoadJobKeySets(from_file)) {
            forget();
            closeFile();
            return nullptr;
        }
        takeIn(from_file);
        _seen.swap(now);
        _seen_valid = readable;
    }
    known = _by_name.find(keyOf(name));
    if (known != _by_name.end()) {
        JobKeySet* set = known->second;
        dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n", set->_name.c_str(),
                 set->_job_key_range_start);
        closeFile();
        return set;
    }

    long long candidate = JobKeySet::RangeSize;
    while (_starts.count(static_cast<int>(candidate)) != 0) {
        candidate += JobKeySet::RangeSize;
        if (candidate >= RangeLimit) {
            dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
            closeFile();
            return nullptr;
        }
    }
    JobKeySet* set = new JobKeySet(name, static_cast<int>(candidate));
    dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
             set->_name.c_str(), set->_job_key_range_start);
    addJobKeySet(set);
    // A failed write is logged by the frame; the set is handed out all the same.
    doSaveJobKeySets(_job_key_sets);
    closeFile();
    return set;
}

void printJobKeySets(ContextList<JobKeySet>& list) {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    ContextList<JobKeySet>::cursor_t c = nullptr;
    for (JobKeySet* set = list.next(c); set != nullptr; set = list.next(c))
        dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", set->_name.c_str(),
                 set->_job_key_range_start);
}
