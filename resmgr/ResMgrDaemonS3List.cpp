// Running steps that keep a node awake, and the list of nodes known to be in
// S3 (energy capping counts them), guarded by capping_lock.
#include <cstring>

#include "config/MachineLock.h"
#include "config/MachineTable.h"
#include "config/QvMachine.h"
#include "job/Node.h"
#include "job/Step.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

bool ResMgrDaemon::isRunningLike(Step* step) {
    const char* fn = __PRETTY_FUNCTION__;
    if (step == nullptr) return false;
    dprintfx(D_FULLDEBUG, "%s: step id %s. \n", fn, step->id().data());
    bool rc = false;
    switch (static_cast<int>(step->state())) {
        case 0: case 2: case 3: case 4: case 5: case 6: case 7: case 21: case 22: rc = true; break;
        default: rc = false; break;
    }
    dprintfx(D_FULLDEBUG, "%s: step %p state %d, rc %d\n", fn, static_cast<void*>(step),
             static_cast<int>(step->state()), rc ? 1 : 0);
    return rc;
}

namespace {

// The running-like states, as isRunningLike answers them, without its traces.
bool runningLikeState(int state) {
    switch (state) {
        case 0: case 2: case 3: case 4: case 5: case 6: case 7: case 21: case 22: return true;
        default: return false;
    }
}

}  // namespace

// The tree is walked in place under its read lock, so the answer is the
// tree's at this call. A node's check runs once per node of a suspension:
// copying and counting every step for each (what a whole cluster's idle
// nodes cost with a full tree) and tracing every step and machine are kept
// for full debugging.
int ResMgrDaemon::hasRunningJob(QvMachine* machine) {
    const char* fn = __PRETTY_FUNCTION__;
    if (machine == nullptr) return 0;
    const bool traced = dprintf_flag_is_set(D_FULLDEBUG) != 0;
    const string& name = machine->name();
    int rc = 0;
    READ_LOCK(global_steppath.lock, "global_steppath");
    SimpleVector<BT_Path::PList> at(0, 5);
    for (Step* s = global_steppath.Path.locate_first(at); s != nullptr && rc == 0;
         s = global_steppath.Path.locate_next(at)) {
        if (traced ? !isRunningLike(s) : !runningLikeState(static_cast<int>(s->state()))) continue;
        UiLink<Node>* nl = nullptr;
        for (Node* n = s->getFirstNode(nl); n != nullptr && rc == 0; n = s->getNextNode(nl)) {
            UiLink<QvMachine>* ml = nullptr;
            for (QvMachine* m = n->getFirstMachine(ml); m != nullptr; m = n->getNextMachine(ml)) {
                if (traced)
                    dprintfx(D_FULLDEBUG, "%s: rk = %p, name = %s, ma = %p, name = %s\n", fn,
                             static_cast<void*>(machine), name.data(), static_cast<void*>(m), m->name().data());
                const string& other = m->name();
                if (m == machine ||
                    (other.length() == name.length() && std::memcmp(other.data(), name.data(), name.length()) == 0)) {
                    rc = 1;
                    break;
                }
            }
        }
    }
    RELEASE_LOCK(global_steppath.lock, "global_steppath");
    dprintfx(D_FULLDEBUG, "%s: rc = %d\n", fn, rc);
    return rc;
}

uint64_t ResMgrDaemon::runningMachineNames(std::unordered_set<std::string>& names) {
    names.clear();
    READ_LOCK(global_steppath.lock, "global_steppath");
    // Read before the walk: a change during it makes the answer stale at once.
    const uint64_t seen = global_steppath.changes();
    SimpleVector<BT_Path::PList> at(0, 5);
    for (Step* s = global_steppath.Path.locate_first(at); s != nullptr; s = global_steppath.Path.locate_next(at)) {
        if (!runningLikeState(static_cast<int>(s->state()))) continue;
        UiLink<Node>* nl = nullptr;
        for (Node* n = s->getFirstNode(nl); n != nullptr; n = s->getNextNode(nl)) {
            UiLink<QvMachine>* ml = nullptr;
            for (QvMachine* m = n->getFirstMachine(ml); m != nullptr; m = n->getNextMachine(ml))
                names.emplace(m->name().data(), static_cast<size_t>(m->name().length()));
        }
    }
    RELEASE_LOCK(global_steppath.lock, "global_steppath");
    return seen;
}

int ResMgrDaemon::addToS3List(string node, bool locked) {
    if (!locked) WRITE_LOCK(capping_lock, "addToS3List");
    const int present = S3nodelist.find(node) ? 1 : 0;
    if (!present) S3nodelist.insert(node);
    if (!locked) RELEASE_LOCK(capping_lock, "addToS3List");
    dprintfx(D_FULLDEBUG, "addToS3List(): %s,%d\n", node.data(), present);
    return present;
}

int ResMgrDaemon::removeFromS3List(string node) {
    WRITE_LOCK(capping_lock, "removeFromS3List");
    const int at = S3nodelist.locate(node, 0);
    if (at >= 0) S3nodelist.remove(at);
    RELEASE_LOCK(capping_lock, "removeFromS3List");
    dprintfx(D_FULLDEBUG, "removeFromS3List(): %s,%d\n", node.data(), at);
    return at;
}

int ResMgrDaemon::gatherS3List() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "gatherS3List(): Enter.\n");
    Vector<string> found(0, 5);
    MachineTable::traverse([&](Machine* record) {
        auto* m = dynamic_cast<QvMachine*>(record);
        if (m == nullptr || !m->isCurrent()) return;
        lockMachineShared(m, fn);
        const PowerStates ps = m->PowerFlags();
        if (ps == PowerAutoS3 || ps == PowerManualS3) {
            found.insert(m->name());
            dprintfx(D_FULLDEBUG, "gatherS3List(): %s is in S3 state.\n", m->name().data());
        }
        unlockMachine(m, fn);
    });
    WRITE_LOCK(capping_lock, "gatherS3List");
    for (int i = 0; i < found.size(); ++i) addToS3List(found[i], true);
    RELEASE_LOCK(capping_lock, "gatherS3List");
    dprintfx(D_FULLDEBUG, "gatherS3List(): Leave(%d).\n", found.size());
    return found.size();
}
