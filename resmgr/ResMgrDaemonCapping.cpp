// Energy capping: the node energy table, the restore from the capping
// queue, the monitor's cycle with the weekly totals, and the writer thread.
// Time comes from PowerClock, so that tests run cycles at set times.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fwork/LocalMailer.h"
#include "fwork/UserCommand.h"
#include "resmgr/EnergyCappingQueue.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

namespace {

// These two names share the nodes_energy table and the queue with real node names, so a node must
// not be called either of them. energyFromQueue, for one, takes a key equal to HeaderName for the
// cluster-wide header and not for a node.
const char* const HeaderName = "_queue_header";
const char* const NonComputeName = "_non_comp_nodes";
// Energy is kept in joules and turned into kWh only for display, the weekly file and the
// threshold; 7200000 J is shown as 2 kWh.
constexpr double JoulesPerKWh = 3600000.0;

// The calendar text of a time (ctime's form, ending in a newline).
string calendarText(int64_t t) {
    char buf[64];
    const time_t tt = static_cast<time_t>(t);
    // The fallback still ends in a newline, because the formats that print this text add none of
    // their own.
    if (ctime_r(&tt, buf) == nullptr) return string("\n");
    return string(buf);
}

}  // namespace

bool ResMgrDaemon::EnergyCappingOn() {
    const Settings s = settings();
    // Both settings are needed: a threshold of practically zero, or no file for the weekly totals,
    // switches capping off.
    return s.energy_capping > 1e-7 && !s.energy_capping_file.empty();
}

bool ResMgrDaemon::overEnergyLimit(double ackwh) {
    const double thres = settings().energy_capping;
    // The argument is in kWh, like the threshold, and a total exactly equal to the threshold
    // already counts as over.
    const bool rc = ackwh >= thres;
    dprintfx(D_FULLDEBUG, "energy check: thres %f, accu %f, rc %d\n", thres, ackwh, rc ? 1 : 0);
    return rc;
}

// A miss creates the record and inserts it, so this call never returns null and may change the
// table. Callers must hold capping_lock for writing; use getNodeEnergy to look a name up without
// creating it.
NodeEnergyData* ResMgrDaemon::findNodeEnergy(string nodename) {
    dprintfx(D_FULLDEBUG, "findNodeEnergy(): Enter(%s).\n", nodename.data());
    NodeEnergyData* rec = nullptr;
    if (NodeEnergyData** found = nodes_energy.find(nodename)) rec = *found;
    if (rec == nullptr) {
        rec = new NodeEnergyData(nodename);
        nodes_energy.insert(nodename, rec, 1);
    }
    dprintfx(D_FULLDEBUG, "findNodeEnergy(): Leave(%p).\n", static_cast<void*>(rec));
    return rec;
}

// withLock says that the caller already holds capping_lock, not that the method should take it.
// The record belongs to the table and is deleted by cleanUpEnergyHashTable, so whoever goes on
// using the pointer has to keep capping_lock held meanwhile.
NodeEnergyData* ResMgrDaemon::getNodeEnergy(string nodename, bool withLock) {
    dprintfx(D_FULLDEBUG, "getNodeEnergy(): Enter(%s,%d)\n", nodename.data(), withLock ? 1 : 0);
    if (!withLock) READ_LOCK(capping_lock, "getNodeEnergy");
    NodeEnergyData* rec = nullptr;
    if (NodeEnergyData** found = nodes_energy.find(nodename)) rec = *found;
    if (!withLock) RELEASE_LOCK(capping_lock, "getNodeEnergy");
    dprintfx(D_FULLDEBUG, "getNodeEnergy(): Leave(%p)\n", static_cast<void*>(rec));
    return rec;
}

int ResMgrDaemon::displayNodeEnergy(string nodename, NodeEnergyData* nv) {
    dprintfx(D_FULLDEBUG, "displayNodeEnergy(%s, %p)\n", nodename.data(), static_cast<void*>(nv));
    // A record passed in is printed without touching capping_lock, which lets energyFromQueue call
    // this with that lock already held. Without one the name is looked up under the lock, and an
    // unknown name prints nothing; the result is 0 either way.
    if (nv != nullptr) {
        nv->lockRead();
        nv->printNodeData();
        nv->unlock();
        return 0;
    }
    READ_LOCK(capping_lock, "displayNodeEnergy");
    if (NodeEnergyData** found = nodes_energy.find(nodename)) {
        (*found)->lockRead();
        (*found)->printNodeData();
        (*found)->unlock();
    }
    RELEASE_LOCK(capping_lock, "displayNodeEnergy");
    return 0;
}

NodeEnergyData* ResMgrDaemon::updateNodeEnergy(string nodename, const host_energy* nv) {
    NodeEnergyData* rec = findNodeEnergy(nodename);
    rec->lock();
    // With a null value the record is still created if needed and marked as updated, but its
    // energy stays as it was.
    if (nv != nullptr) rec->setValue(*nv);
    rec->updated(1);
    rec->unlock();
    return rec;
}

NodeEnergyData* ResMgrDaemon::updateNodeEnergy(string nodename, double ac, double dc, int mach_state) {
    dprintfx(D_FULLDEBUG, "updateNodeEnergy(): Enter(%s).\n", nodename.data());
    NodeEnergyData* rec = findNodeEnergy(nodename);
    rec->lock();
    rec->setValue(ac, dc, PowerClock::now(), mach_state);
    rec->updated(2);
    rec->unlock();
    dprintfx(D_FULLDEBUG, "updateNodeEnergy(): Leave(%p).\n", static_cast<void*>(rec));
    return rec;
}

void ResMgrDaemon::addNodeToUpdateList(string node) {
    // The index follows the list; a list emptied elsewhere empties it too.
    if (updated_index.size() != static_cast<size_t>(updated_nodes.size())) {
        // Differing sizes show that the list was changed without the index, which is then rebuilt
        // from the list. With an emptied list and three names left in the index, the loop adds
        // nothing and the index ends up empty as well.
        updated_index.clear();
        for (int i = 0; i < updated_nodes.size(); ++i) updated_index.insert(std::string(updated_nodes[i].data()));
    }
    // The set's insert reports true only for a new name, so a node that changes several times in
    // one cycle is listed, and later stored, once. Both containers are shared, so the caller needs
    // capping_lock for writing.
    if (updated_index.insert(std::string(node.data(), static_cast<size_t>(node.length()))).second)
        updated_nodes.insert(node);
}

void ResMgrDaemon::updateEngHeader(double ac, double dc) {
    // The header exists only once energyFromQueue has restored one; until then the sums are simply
    // not kept.
    if (queue_header == nullptr) return;
    dprintfx(D_FULLDEBUG, "updateEngHeader:(%p,%f,%f)\n", static_cast<void*>(queue_header), ac, dc);
    queue_header->last_update_time = PowerClock::now();
    // Each amount goes into two sums. The plain ones start again at every weekly reset, while the
    // accu ones run on until resetEngHeader is called with isBoot set.
    queue_header->ac_eng += ac;
    queue_header->ac_eng_accu += ac;
    queue_header->dc_eng += dc;
    queue_header->dc_eng_accu += dc;
}

void ResMgrDaemon::resetEngHeader(bool isBoot) {
    if (queue_header == nullptr) return;
    const time_t now = PowerClock::now();
    queue_header->ac_eng = 0.0;
    queue_header->dc_eng = 0.0;
    if (isBoot) {
        queue_header->ac_eng_accu = 0.0;
        queue_header->dc_eng_accu = 0.0;
    }
    queue_header->m_flag = 0;
    queue_header->reset_time = now;
    queue_header->last_update_time = now;
    dprintfx(D_FULLDEBUG, "reset energy header value %d,%d\n", static_cast<int>(now), isBoot ? 1 : 0);
}

void ResMgrDaemon::displayHeader(host_energy* hd) {
    if (hd == nullptr || !dprintf_flag_is_set(D_FULLDEBUG)) return;
    dprintfx(D_FULLDEBUG, "[HD]    flag: %d, %p\n", hd->m_flag, static_cast<void*>(hd));
    dprintfx(D_FULLDEBUG, "[HD]   start: %d, %s", static_cast<int>(hd->first_update_time),
             calendarText(hd->first_update_time).data());
    dprintfx(D_FULLDEBUG, "[HD]   reset: %d, %s", static_cast<int>(hd->reset_time), calendarText(hd->reset_time).data());
    dprintfx(D_FULLDEBUG, "[HD]  update: %d, %s", static_cast<int>(hd->last_update_time),
             calendarText(hd->last_update_time).data());
    dprintfx(D_FULLDEBUG, "[HD]      AC: %f, %f kWh\n", hd->ac_eng, hd->ac_eng / JoulesPerKWh);
    dprintfx(D_FULLDEBUG, "[HD]      DC: %f, %f kWh\n", hd->dc_eng, hd->dc_eng / JoulesPerKWh);
    dprintfx(D_FULLDEBUG, "[HD] AC ACCU: %f, %f kWh\n", hd->ac_eng_accu, hd->ac_eng_accu / JoulesPerKWh);
    dprintfx(D_FULLDEBUG, "[HD] DC ACCU: %f, %f kWh\n", hd->dc_eng_accu, hd->dc_eng_accu / JoulesPerKWh);
}

// The week runs from one weekly reset (Saturday 23:59) to the next, so it
// starts on Sunday at 00:00 local time, whatever the day of t.
time_t ResMgrDaemon::getStartTimeOfWeek(time_t t) {
    // Records last updated at or before the returned time count as last week's in energyFromQueue.
    dprintfx(D_FULLDEBUG, "getStartTimeOfWeek(): %d\n", static_cast<int>(t));
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) return t;
    // tm_wday counts from Sunday as 0, so Wednesday the 15th gives 15 - 3 = 12, the Sunday before.
    // Early in a month the day can drop to zero or below, which mktime carries back into the
    // previous month.
    lt.tm_mday -= lt.tm_wday;
    lt.tm_hour = 0;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    // Sunday may lie on the other side of a daylight saving change from t, so mktime has to work
    // the flag out anew.
    lt.tm_isdst = -1;
    time_t start = mktime(&lt);
    if (start == static_cast<time_t>(-1)) {
        struct tm again;
        // The fields of lt were overwritten above, so t is broken down again. The fallback then
        // subtracts the time passed since Sunday midnight: Wednesday 10:30:15 gives 3 * 86400 + 10
        // * 3600 + 30 * 60 + 15 = 297015 seconds, without regard to a clock change in between.
        localtime_r(&t, &again);
        start = t - (static_cast<int64_t>(again.tm_hour) * 3600 + static_cast<int64_t>(again.tm_min) * 60 +
                     again.tm_sec + static_cast<int64_t>(again.tm_wday) * 86400);
    }
    dprintfx(D_FULLDEBUG, "getStartTimeOfWeek(): %d, %s", static_cast<int>(start), calendarText(start).data());
    return start;
}

// Called by the restore with the queue's lock and capping_lock held.
int ResMgrDaemon::energyFromQueue(datum& key, datum& data, time_t t) {
    const char* fn = "energyFromQueue";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p)\n", fn, static_cast<void*>(key.dptr));
    // The data is copied as a raw host_energy, so an entry of any other size is skipped. The
    // return value is 0 here too and does not tell a skipped entry from a restored one.
    if (key.dptr == nullptr || key.dsize <= 0 || data.dptr == nullptr ||
        data.dsize != static_cast<int>(sizeof(host_energy))) {
        dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, 0);
        return 0;
    }
    const string name(key.dptr, key.dsize);
    dprintfx(D_FULLDEBUG, "energyFromQueue: restore %s info from queue\n", name.data());
    host_energy stored;
    // The copy avoids reading the struct through dptr, whose bytes need not be aligned for it.
    std::memcpy(&stored, data.dptr, sizeof stored);
    stored.reserved = 0;
    const time_t week_start = getStartTimeOfWeek(t);
    // With a week starting Sunday 00:00, a record last updated on Saturday at 23:30 is expired,
    // one stamped exactly 00:00 is expired too, and one from 00:01 is kept.
    const bool expired = stored.last_update_time <= static_cast<int64_t>(week_start);
    if (name != HeaderName) {
        if (expired) {
            // The name is only noted here, once; nothing is removed from the queue while this
            // entry is being handled.
            if (!expiredlist.find(name)) expiredlist.insert(name);
            dprintfx(D_FULLDEBUG, "INFO: drop the expired data(%p, %d, %s)\n", static_cast<void*>(data.dptr),
                     static_cast<int>(stored.last_update_time), name.data());
        } else {
            updateNodeEnergy(name, &stored);
            // A node stored as suspended goes back on the S3 list, so that the monitor keeps
            // charging it s3_node_power.
            if (stored.m_flag == 1) addToS3List(name, true);
            // The next monitor cycle moves this sum into updated_aceng_acc, which is how the
            // week's total survives a restart: two nodes with 3600000 J each bring back 2 kWh. The
            // header's energy is not added in its branch, since the header sums energy that also
            // has records of its own and would count it twice.
            updated_aceng += stored.ac_eng;
            if (dprintf_flag_is_set(D_FULLDEBUG)) displayNodeEnergy(name, getNodeEnergy(name, true));
        }
    } else {
        if (expired) {
            if (!expiredlist.find(name)) expiredlist.insert(name);
            dprintfx(D_FULLDEBUG, "INFO: drop the expired header(%p, %d)\n", static_cast<void*>(data.dptr),
                     static_cast<int>(stored.last_update_time));
        } else {
            NodeEnergyData* rec = updateNodeEnergy(name, &stored);
            if (rec != nullptr) {
                // The header is not a separate object: this points into a record owned by
                // nodes_energy. Whatever deletes the records must also clear the pointer under the
                // same lock, as cleanUpCappingData does.
                queue_header = &rec->_energy;
                dprintfx(D_FULLDEBUG, "set pointer header to %p\n", static_cast<void*>(queue_header));
                dprintfx(D_FULLDEBUG, "%s: read header info from queue (%p, %p)\n", fn, static_cast<void*>(rec),
                         static_cast<void*>(queue_header));
            } else {
                dprintfx(D_ALWAYS, "Error: can't add energy queue header\n");
            }
        }
        dprintfx(D_FULLDEBUG, "get the header pointer %p\n", static_cast<void*>(queue_header));
        displayHeader(queue_header);
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, 0);
    return 0;
}

void ResMgrDaemon::scanNodeEnergyHashTable(int op, bool withLock) {
    dprintfx(D_FULLDEBUG, "begin scan the node energy queue(%d,%d)\n", op, withLock ? 1 : 0);
    const time_t t = PowerClock::now();
    // As in getNodeEnergy, withLock means that the caller already holds capping_lock. The table
    // itself is only walked here; the values are read and reset under each record's own lock.
    if (!withLock) READ_LOCK(capping_lock, "scanNodeEnergyHashTable");
    for (auto& entry : nodes_energy) {
        dprintfx(D_FULLDEBUG, "scan hash table: key: %s\n", entry._key.data());
        NodeEnergyData* rec = entry._value;
        if (rec == nullptr) continue;
        if (op == ENGCAP_DISPLAY) {
            rec->lockRead();
            rec->printNodeData();
            rec->unlock();
        } else if (op == ENGCAP_RESET) {
            rec->lock();
            // The header's record is in the same table, so it is reset along with the nodes. One
            // time t serves the whole scan, which gives all records the same reset time.
            rec->resetValue(t);
            rec->updated(1);
            rec->unlock();
        }
    }
    if (!withLock) RELEASE_LOCK(capping_lock, "scanNodeEnergyHashTable");
    dprintfx(D_FULLDEBUG, "end scan the node energy queue\n");
}

// The table owns its records. Between the delete and clear() its entries point to freed memory, so
// the caller must hold capping_lock for writing throughout.
void ResMgrDaemon::cleanUpEnergyHashTable() {
    dprintfx(D_FULLDEBUG, "begin scan the node energy queue\n");
    for (auto& entry : nodes_energy) {
        dprintfx(D_FULLDEBUG, "clean: key: %s\n", entry._key.data());
        delete entry._value;
    }
    nodes_energy.clear();
}

void ResMgrDaemon::cleanUpCappingData() {
    dprintfx(D_FULLDEBUG, "Clean up the energy capping data\n");
    WRITE_LOCK(capping_lock, "cleanUpCappingData");
    updated_nodes.clear();
    updated_index.clear();
    updated_aceng = 0.0;
    updated_aceng_acc = 0.0;
    cleanUpEnergyHashTable();
    queue_header = nullptr;
    dprintfx(D_FULLDEBUG, "set pointer header to %p\n", static_cast<void*>(queue_header));
    // Emptying capping_queue under the lock is the signal to a running writer, which compares it
    // with its own copy before each record and stops when they differ. That copy also keeps the
    // queue object alive until the writer is finished with it.
    std::shared_ptr<EnergyCappingQueue> detached = std::move(capping_queue);
    capping_queue.reset();
    RELEASE_LOCK(capping_lock, "cleanUpCappingData");
    // Outside capping_lock: closing takes the queue's lock, which comes first.
    if (detached) detached->closeDatabase();
}

std::shared_ptr<EnergyCappingQueue> ResMgrDaemon::cappingQueue() {
    READ_LOCK(capping_lock, "cappingQueue");
    // The returned copy shares ownership, so the queue outlives a clean-up for as long as the
    // caller holds it. It may be detached by then, which the writer checks again under the lock.
    std::shared_ptr<EnergyCappingQueue> q = capping_queue;
    RELEASE_LOCK(capping_lock, "cappingQueue");
    return q;
}

int ResMgrDaemon::writeEnergy2File(const string& tmstr, double ac) {
    const string path = settings().energy_capping_file;
    dprintfx(D_FULLDEBUG, "writeEnergy2File: save energy %f to file %s\n", ac, path.data());
    // No file configured gives 0, a file that cannot be opened gives -1, and otherwise the result
    // is that of fprintf. Lines are appended, so earlier weeks stay in the file.
    if (path.empty()) return 0;
    FILE* f = std::fopen(path.data(), "a");
    if (f == nullptr) return -1;
    const int n = std::fprintf(f, "%s %.2f kWh\n", tmstr.data(), ac);
    std::fclose(f);
    return n;
}

void ResMgrDaemon::sendMail(const string& sub, const string& content) {
    string recipients;
    if (UserCommand::administratorsSource != nullptr)
        for (const string& admin : UserCommand::administratorsSource()) {
            recipients += admin;
            recipients += " ";
        }
    LocalMailer mail;
    mail.initialize(recipients, string(""), sub);
    // The text goes through "%s" so that a percent sign in it is not taken for a format.
    mail.append_line("%s", content.data());
    mail.send();
}

// One cycle charges the nodes that do not report for themselves, adds the cycle's energy to the
// week, handles the weekly reset and passes the changed names to a writer thread. Cycles must run
// one after another, since capping_last_time is used without capping_lock.
int ResMgrDaemon::capping_monitor() {
    const Settings s = settings();
    // 1. The elapsed time: 60 s in the first cycle, never negative.
    const time_t now = PowerClock::now();
    int64_t elapsed = 60;
    if (capping_last_time != 0) {
        elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(capping_last_time);
        // A clock set back charges nothing for this cycle instead of taking energy away.
        if (elapsed < 0) elapsed = 0;
    }
    capping_last_time = now;
    dprintfx(D_FULLDEBUG, "capping_monitor: updated energy %f\n", updated_aceng);

    // 12. The weekend override, read before capping_lock: no file is read
    // under it.
    bool weekend = false;
    if (const char* wf = std::getenv("QUARV_ENERGY_CAPPING_WEEKEND")) {
        FILE* f = std::fopen(wf, "r");
        if (f == nullptr) {
            dprintfx(D_FULLDEBUG, "capping_monitor(): [FVT] Can't open file, errno %d\n", errno);
        } else {
            char line[100];
            if (std::fgets(line, sizeof line, f) == nullptr) {
                dprintfx(D_FULLDEBUG, "capping_monitor(): [FVT] Can't read data from file, errno %d\n", errno);
            } else {
                dprintfx(D_FULLDEBUG, "capping_monitor(): [FVT] read %s\n", line);
                // fgets keeps the newline, so "yes\n" has four characters and is cut to "yes".
                // Only the first three letters of a longer line count, in either case. While the
                // file says yes, every cycle performs the weekly reset.
                if (std::strlen(line) > 3) line[3] = '\0';
                weekend = strcasecmp(line, "yes") == 0;
            }
            std::fclose(f);
            dprintfx(D_FULLDEBUG, "capping_monitor(): [FVT] isWeekEnd %d\n", weekend ? 1 : 0);
        }
    }

    // 2-6. Suspended nodes and the non-compute nodes.
    const double per_node = static_cast<double>(elapsed) * s.s3_node_power;
    // Taken for writing because updateNodeEnergy may insert records and the update list changes.
    // The energy per node is seconds times watts, hence joules: 60 s at 10 W charges 600 J.
    WRITE_LOCK(capping_lock, "capping_monitor");
    dprintfx(D_FULLDEBUG, "capping_monitor: handle S3 nodes(%d)\n", S3nodelist.size());
    for (int i = 0; i < S3nodelist.size(); ++i) {
        updateNodeEnergy(S3nodelist[i], per_node, per_node, 1);
        updated_aceng += per_node;
        addNodeToUpdateList(S3nodelist[i]);
    }
    double s3_total = 0.0;
    if (S3nodelist.size() > 0) {
        // The header receives the nodes' sum in one step; five suspended nodes at 600 J add 3000 J
        // to both AC and DC.
        s3_total = S3nodelist.size() * per_node;
        updateEngHeader(s3_total, s3_total);
    }
    const double non_comp = static_cast<double>(elapsed) * s.non_compute_power;
    dprintfx(D_FULLDEBUG, "capping_monitor: handle non-compute nodes\n");
    // With no power configured or no time elapsed, the pseudo node is neither created nor listed,
    // so nothing is written for it.
    if (non_comp > 1e-7) {
        updateNodeEnergy(NonComputeName, non_comp, non_comp, 0);
        updated_aceng += non_comp;
        updateEngHeader(non_comp, 0.0);
        addNodeToUpdateList(NonComputeName);
    }

    // 7-11. The cycle's energy and the week's total.
    char tmstr[50] = "";
    struct tm lt;
    const bool have_lt = localtime_r(&now, &lt) != nullptr;
    if (have_lt) std::strftime(tmstr, sizeof tmstr, "%m/%d/%Y %H:%M:%S ", &lt);
    const double cycle = updated_aceng;
    // updated_aceng holds what has gathered since the last cycle, the charges above and, after a
    // start, the restored energy. It is set back to zero further down under the same lock, so each
    // amount enters the week's total once.
    updated_aceng_acc += cycle;
    // The header is stored whenever at least one other record changed, and an idle cycle leaves
    // the list empty.
    if (updated_nodes.size() > 0) addNodeToUpdateList(HeaderName);
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        dprintfx(D_FULLDEBUG, "get the header pointer %p\n", static_cast<void*>(queue_header));
        displayHeader(queue_header);
        dprintfx(D_FULLDEBUG, "capping_monitor: cycle %f, s3 %f, non %f, updated %f, all acc %f\n", cycle, s3_total,
                 non_comp, updated_aceng, updated_aceng_acc);
        dprintfx(D_FULLDEBUG, "capping_monitor: this cycle %f, %f kWh\n", cycle, cycle / JoulesPerKWh);
    }
    // Worked out before the reset below sets the total to zero, because the week's line and the
    // threshold check still need it.
    const double week_kwh = updated_aceng_acc / JoulesPerKWh;
    dprintfx(D_FULLDEBUG, "capping_monitor: all accu %f kWh, %f J\n", week_kwh, updated_aceng_acc);

    // 13. The weekly reset: Saturday at 23:59 local time, or the override.
    const bool weekly_reset = (have_lt && lt.tm_wday == 6 && lt.tm_hour == 23 && lt.tm_min > 58) || weekend;
    // The condition lt.tm_min > 58 leaves only minute 59, so a cycle has to fall within that
    // minute for the scheduled reset to happen. The test of have_lt comes first because lt is not
    // filled in otherwise.
    if (weekly_reset) {
        if (queue_header != nullptr) {
            // The accu sums are left alone, so the header goes on counting across weeks.
            queue_header->ac_eng = 0.0;
            queue_header->dc_eng = 0.0;
            queue_header->m_flag = 0;
            queue_header->reset_time = now;
            queue_header->last_update_time = now;
            dprintfx(D_FULLDEBUG, "reset energy header value %d,%d\n", static_cast<int>(now), 0);
        }
        updated_aceng_acc = 0.0;
        // capping_lock is already held for writing, so the scan is told not to take it again.
        scanNodeEnergyHashTable(ENGCAP_RESET, true);
        // The new week may send its warning mails afresh.
        mail_times = 0;
    }

    // 14-16. Hand the changed names over.
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        string names;
        for (int i = 0; i < updated_nodes.size(); ++i) {
            names += updated_nodes[i];
            names += " ";
        }
        dprintfx(D_FULLDEBUG, "capping_monitor: total nodes %d, updated %d\n", static_cast<int>(nodes_energy.size()),
                 updated_nodes.size());
        dprintfx(D_FULLDEBUG, "capping_monitor: updated list: %s\n", names.data());
    }
    // The thread gets its own heap copy, as it outlasts this call. Copying and clearing under one
    // lock puts every later change into the next cycle's list, with none lost or handed over
    // twice.
    auto* list = new Vector<string>(0, 5);
    for (int i = 0; i < updated_nodes.size(); ++i) list->insert(updated_nodes[i]);
    updated_nodes.clear();
    updated_index.clear();
    updated_aceng = 0.0;
    dprintfx(D_FULLDEBUG, "capping_monitor: updated size %d, cycle engrgy %f\n", list->size(), 0.0);
    RELEASE_LOCK(capping_lock, "capping_monitor");
    // The week's line goes to its file once the lock is free.
    if (weekly_reset) writeEnergy2File(string(tmstr), week_kwh);

    // 17. The threshold, on the total before any reset of this cycle.
    if (overEnergyLimit(week_kwh)) {
        char total[64], thres[64];
        std::snprintf(total, sizeof total, "%10.2f", week_kwh);
        std::snprintf(thres, sizeof thres, "%10.2f", s.energy_capping);
        string text("WARN: The cluster consumed ");
        text += total;
        text += " kWh energy, greater than the threshold ";
        text += thres;
        text += " kWh\n";
        dprintfx(D_ALWAYS, "%s\n", text.data());
        // The counter runs from 0, so the first ten cycles over the limit send a mail and later
        // ones only log, until the weekly reset sets it back.
        const int before = mail_times++;
        if (before < 10) sendMail(string("Energy Capping Exceed"), text);
    }

    // 18. The writer.
    if (list->size() == 0) {
        delete list;
    } else if (!startCappingThread(list)) {
        dprintfx(D_ALWAYS, "Error: can't create the energy thread\n");
    }
    return 0;
}

bool ResMgrDaemon::startCappingThread(Vector<string>* names) {
    {
        std::lock_guard<std::mutex> lk(capping_thread_lock);
        // Counted before the start, so that waitForCappingThreads cannot see zero while a thread
        // is on its way. A failed start takes the count back and wakes the waiters.
        ++capping_threads_running;
    }
    if (Thread::start(Thread::default_attrs, EnergyCappingThread, names, Thread::NO_CONFIG_LOCK_AT_STARTUP,
                      "EnergyCappingThread") < 0) {
        delete names;
        std::lock_guard<std::mutex> lk(capping_thread_lock);
        --capping_threads_running;
        capping_thread_done.notify_all();
        return false;
    }
    return true;
}

// The caller must hold neither capping_lock nor the queue's lock, since a writer needs both to
// finish and the wait would never end.
void ResMgrDaemon::waitForCappingThreads() {
    std::unique_lock<std::mutex> lk(capping_thread_lock);
    capping_thread_done.wait(lk, [this] { return capping_threads_running == 0; });
}

void ResMgrDaemon::EnergyCappingThread(void* inhosts) {
    dprintfx(D_FULLDEBUG, "Energy capping handling thread start\n");
    auto* given = static_cast<Vector<string>*>(inhosts);
    Vector<string> names(0, 5);
    if (given != nullptr) {
        for (int i = 0; i < given->size(); ++i) names.insert((*given)[i]);
        delete given;
    }
    dprintfx(D_FULLDEBUG, "EnergyCappingThread(): size %d\n", names.size());
    ResMgrDaemon* d = theResMgr;
    std::shared_ptr<EnergyCappingQueue> q = d != nullptr ? d->cappingQueue() : nullptr;
    if (!q) {
        dprintfx(D_ALWAYS, "ERROR: can't get the energy capping queue\n");
    } else {
        // The order is the queue's lock, then capping_lock, then the record's lock; taking them
        // otherwise elsewhere could deadlock. The queue stays locked for the whole loop, so a
        // clean-up's closeDatabase waits and cannot close the file in the middle of a store.
        q->lock();
        for (int i = 0; i < names.size(); ++i) {
            // The record is copied under capping_lock, which keeps it from a
            // reconfiguration's clean-up, and stored after the lock is let
            // go: a report never waits for the file.
            READ_LOCK(d->capping_lock, "EnergyCappingThread");
            // A queue detached meanwhile writes nothing more.
            const bool current = d->capping_queue == q;
            // True is passed because capping_lock is held. A name with no record gives null and is
            // skipped without ending the loop.
            NodeEnergyData* rec = current ? d->getNodeEnergy(names[i], true) : nullptr;
            host_energy value;
            if (rec != nullptr) {
                rec->lock();
                rec->printNodeData();
                rec->_energy.reserved = 0;
                value = rec->_energy;
                rec->updated(3);
                rec->unlock();
            }
            RELEASE_LOCK(d->capping_lock, "EnergyCappingThread");
            // The remaining names belong to the detached queue as well, so they are all dropped.
            if (!current) break;
            if (rec != nullptr) {
                // Only the copy is stored. capping_lock is free by now and rec may already be
                // deleted, so from here on the pointer may be compared or printed but not
                // followed.
                q->store(names[i], value);
                dprintfx(D_FULLDEBUG, "EnergyCappingThread(): write %s(%p) data to the queue\n", names[i].data(),
                         static_cast<void*>(rec));
            }
        }
        q->unlock();
    }
    // The reference is dropped before the count goes down, so once waitForCappingThreads returns,
    // no writer still keeps the queue alive.
    q.reset();
    dprintfx(D_FULLDEBUG, "Energy capping handling thread end\n");
    if (d != nullptr) {
        std::lock_guard<std::mutex> lk(d->capping_thread_lock);
        // Notifying with the lock held keeps a waiter from returning, and perhaps destroying the
        // daemon, while the condition variable is still in use.
        --d->capping_threads_running;
        d->capping_thread_done.notify_all();
    }
}
