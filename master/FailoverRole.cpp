/*
 * Decides whether this machine holds a failover role, using one state machine for the three
 * managers, whose texts, bits and commands come from a table. init finds the machine's place in
 * the ordered candidate list and sets the state: 0 takes no part, 1 stands by, 2 is active. On the
 * timer an active machine sends heartbeats to the candidates after it, and a stand-by one checks
 * those before it. enter and exit move between stand-by and active, driven by silence or by
 * messages from other machines. Effects outside the role go through RoleActions.
 */
#include "master/FailoverRole.h"

#include <cstdlib>
#include <cstring>

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "util/Catalog.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The rows are indexed by the numeric value of RoleKind and must stay in its order. The
// initialisers are positional, so a text added or dropped in one row shifts the ones behind it. A
// null text means that the role logs nothing at that point, and the code tests for it before use.
// Formats must match the arguments passed where they are used.
const RoleTexts role_texts[3] = {
    {"central manager", "CMRTimer::IntervalAction", "Master::cm_notify", 0x1, 0x40, 0, 0xEF583C1Au, false,
     "CentralManager = %s\n", "Primary CM machine is %s\n", "%s is an alternate CM machine \n",
     "Adding machine %s to cmr_list\n", "%s is unable to serve as alternate central manager\n",
     "%s is unable to serve as alternate Central Manager", "Machine is unable to serve as an alternate central manager",
     "Checking for heartbeat.\n", "NOT receiving heartbeat from central manager %s\n", "QV001003",
     "The central_manager on machine %s is down.\n",
     "Alternate central manager %s will become an active central manager\n",
     "Alternate Central Manager %s will become an active Central Manager.", 40, "Central manager recovery took place",
     "Alternate central manager %s will return to stand-by state\n",
     "Alternate Central Manager %s will return to stand-by state",
     "Master::exit_CM_state - about to send CM_RETIRING to %s\n", CMretiringCmd, CMheartbeatCmd, CMrequestCmd, 42,
     "Alternate central manager returned to stand-by state", true,
     "Sending CM_REQUEST to %d potential central managers\n", "Sending central manager request to %s\n",
     "Received CM_retiring from machine = %s\n", "Recycling %s due to retiring alternate central manager %s\n",
     "Received timeout on central manager \"%s\"\n", "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active central manager\n",
     "A local Quarvel daemon was unable to connect to the central manager on %s.\n",
     "Switching central manager to %s\n", "Received CM_NOTIFY. CM machine = %s\n"},
    {"resource manager", "RESDRTimer::IntervalAction", "Master::resd_notify", 0x800, 0x1000, 5, 0xE0C3C6F7u, false,
     "ResourceManager = %s\n", "Primary RESD machine is %s\n", "%s is an alternate RESD machine \n",
     "Adding machine %s to resdr_list\n", "%s is unable to serve as alternate resource manager\n",
     "%s is unable to serve as alternate Resource Manager",
     "Machine is unable to serve as an alternate resource manager", "Checking for resource manager heartbeat.\n",
     "NOT receiving heartbeat from resource manager %s\n", "QV001004", "The resource manager on machine %s is down.\n",
     "Alternate resource manager %s will become an active resource manager\n",
     "Alternate Resource Manager %s will become an active Resource Manager.", 50,
     "Resource manager recovery took place", "Alternate resource manager %s will return to stand-by state\n", nullptr,
     "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n", RESDretiringCmd, RESDheartbeatCmd,
     RESDrequestCmd, 52, "Alternate resource manager returned to stand-by state", false,
     "Sending RESD_REQUEST to %d potential resource managers\n", "Sending resource manager request to %s\n",
     "Received resd_retiring from machine = %s\n", nullptr, "Received timeout on resource manager \"%s\"\n",
     "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active resource manager\n",
     "A local Quarvel daemon was unable to connect to the resource manager on %s.\n",
     "Switching resource manager to %s\n", "Received RESD_NOTIFY. RESD machine = %s\n"},
    {"region manager", "RegMgrRTimer::IntervalAction", "Master::regmgr_notify", 0x200, 0x400, 4, 0x3AD5F53Eu, true,
     "Primary region manager machine is %s\n", "Primary Region Manager machine is %s\n",
     "%s is an Alternate Region Manager machine \n", "Adding machine %s to regmgrr_list\n", nullptr,
     "%s is unable to serve as alternate Region Manager", "Machine is unable to serve as an alternate region manager",
     "Checking for heartbeat.\n", "NOT receiving heartbeat from region manager %s\n", "QV001005",
     "The region manager on machine %s is down.\n",
     "Alternate region manager %s will become an active region manager\n",
     "Alternate Region Manager %s will become an active Region Manager.", 49, "Region manager recovery took place",
     "Alternate region manager %s will return to stand-by state\n", nullptr,
     "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n", RegMgrRetiringCmd, RegMgrHeartbeatCmd,
     RegMgrRequestCmd, 51, "Alternate region manager returned to stand-by state", false,
     "Sending REGMGR_REQUEST to %d potential region managers\n", "Sending region manager request to %s\n",
     "Received REGMGR_retiring from machine = %s\n", "Recycling %s due to retiring alternate region manager %s\n",
     "Received timeout on region manager \"%s\"\n", "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active region manager\n",
     "A local Quarvel daemon was unable to connect to the region manager on %s.\n",
     "Switching region manager to %s\n", "Received REGMGR_NOTIFY from machine = %s\n"},
};

// The format may consume one string at most. The result is cut at 1023 characters.
string format(const char* fmt, const char* a) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, a);
    return string(buf);
}

const char* problemSubject() { return Catalog::text(22, 32, "Quarvel Problem\n"); }

}  // namespace

const RoleTexts& roleTexts(RoleKind kind) { return role_texts[static_cast<int>(kind)]; }

RoleActions::~RoleActions() = default;

bool RoleActions::sameHost(const char* listed, const char* host, bool by_machine) {
    // An empty name matches nothing, not even another empty name, so a blank list entry never
    // stands for this machine.
    if (listed == nullptr || host == nullptr || *listed == '\0' || *host == '\0') return false;
    if (!by_machine) return Machine::nameCompare(listed, host) == 0;
    Machine* a = Machine::find_machine(listed, 1);
    Machine* b = Machine::find_machine(host, 1);
    // The test for null keeps two unknown hosts from counting as the same machine. Comparing
    // records instead of names lets two names of one machine match.
    const bool same = a != nullptr && a == b;
    if (a == nullptr) dprintfx(D_ALWAYS, "%s is not a known machine; it is ignored.\n", listed);
    // Both lookups are released, even when they returned the same record.
    if (a) a->rel_ref(__PRETTY_FUNCTION__);
    if (b) b->rel_ref(__PRETTY_FUNCTION__);
    return same;
}

// The state, the times and the last known host are references to the caller's variables, which
// must outlive the role. The machine type is shared in the same way, and init and cannotServe
// change its bits in place.
FailoverRole::FailoverRole(RoleKind kind, int& st, int& to, int& hb, time_t& tos, string& lk, int& mt,
                           RoleActions& actions)
    : state(st),
      timeout_seconds(to),
      heartbeat_seconds(hb),
      time_of_state(tos),
      last_known(lk),
      kind_(kind),
      texts_(roleTexts(kind)),
      machine_type_(mt),
      actions_(&actions) {}

FailoverRole::~FailoverRole() { freeList(); }

void FailoverRole::freeList() {
    // The names come from strdup and the array from calloc, hence free. Resetting list and count
    // allows a second call, as when init runs again before the destructor.
    for (int i = 0; i < count; ++i) std::free(list[i].name);
    std::free(list);
    list = nullptr;
    count = 0;
}

std::vector<string> FailoverRole::names() const {
    std::vector<string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(list[i].name);
    return out;
}

void FailoverRole::setState(int s) {
    state = s;
    // The time of the change matters to retiring, which ignores messages for a while after the
    // role became active.
    time_of_state = actions_->now();
}

int FailoverRole::indexOf(const char* host) {
    // For a host listed twice the first position counts; -1 means that it is not a candidate.
    for (int i = 0; i < count; ++i)
        if (actions_->sameHost(list[i].name, host, texts_.by_machine)) return i;
    return -1;
}

void FailoverRole::cannotServe() {
    const string here = actions_->localName();
    if (texts_.cannot_log) dprintfx(D_ALWAYS, texts_.cannot_log, here.data());
    actions_->errorLog(texts_.error_log_id, format(texts_.cannot_error_log, here.data()));
    actions_->mail(problemSubject(), string(texts_.cannot_mail), 5);
    // Without the alternate bit and with state 0 the machine takes no further part: timerAction
    // does nothing in that state.
    machine_type_ &= ~texts_.alternate_bit;
    state = 0;
}

void FailoverRole::init(const RoleConfig& config) {
    state = 0;
    active_index = 0;
    my_index = 0;
    const string here = actions_->localName();
    if (kind_ == RoleKind::RegionManager) {
        if (config.region.empty()) {
            dprintfx(D_ALWAYS, "No region definition.\n");
            // Without a region the state stays 0, so the timer neither checks nor sends anything
            // for this role.
            return;
        }
        dprintfx(D_ALWAYS, "This machine is in region %s.\n", config.region.data());
    }
    const string first = config.list.empty() ? string() : config.list[0];
    last_known = first;
    dprintfx(D_ALWAYS, texts_.first_host, first.data());
    actions_->removeRecord();
    const bool by_machine = texts_.by_machine;
    // The first host in the list is the primary and is active from the start. Any later host is an
    // alternate, which stands by only if its daemon validates.
    if (!first.empty() && actions_->sameHost(first.data(), here.data(), by_machine)) {
        machine_type_ |= texts_.primary_bit;
        setState(2);
        dprintfx(D_FULLDEBUG, texts_.primary, first.data());
    } else {
        for (size_t i = 1; i < config.list.size(); ++i) {
            if (actions_->sameHost(config.list[i].data(), here.data(), by_machine)) {
                machine_type_ |= texts_.alternate_bit;
                dprintfx(D_FULLDEBUG, texts_.alternate, here.data());
                break;
            }
        }
    }
    if (machine_type_ & texts_.alternate_bit) {
        if (actions_->validateDaemon(texts_.daemon_slot) < 0)
            cannotServe();
        else
            setState(1);
    }
    freeList();
    const time_t now = actions_->now();
    count = static_cast<int>(config.list.size());
    // At least one entry is allocated, so an empty configuration does not depend on what calloc
    // returns for a size of zero.
    list = static_cast<CM_ENTRY*>(std::calloc(count > 0 ? count : 1, sizeof(CM_ENTRY)));
    for (int i = 0; i < count; ++i) {
        list[i].name = strdup(config.list[i].data());
        list[i].state = 1;
        // Every candidate counts as heard from now, which gives it a full timeout before check can
        // mark it silent.
        list[i].time_of_last_heartbeat = now;
        // The first match after position 0 is kept. For the list A, B, C the index is 2 on C; it
        // is 0 on A and also on a machine that is not listed.
        if (actions_->sameHost(list[i].name, here.data(), by_machine) && my_index == 0) my_index = i;
        dprintfx(D_FULLDEBUG, texts_.adding, list[i].name);
    }
}

void FailoverRole::timerAction() {
    last_timeout = actions_->now();
    dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", texts_.timer_function, static_cast<int>(last_timeout));
    if (state == 1) {
        dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n", last_heartbeat_check);
        // The timer may fire more often than the role has to act. With heartbeat_seconds at 60 and
        // the last check at 930, a call at 980 does nothing and one at 990 checks.
        if (last_timeout - last_heartbeat_check >= heartbeat_seconds) {
            dprintfx(D_FULLDEBUG, "%s", texts_.checking);
            last_heartbeat_check = static_cast<int>(last_timeout);
            check(last_timeout);
        }
    }
    // This is a separate test and not an else: check may have made the machine active, and the
    // active part then applies in the same call.
    if (state == 2) {
        dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n", last_heartbeat_sent);
        if (last_timeout - last_heartbeat_sent >= heartbeat_seconds) {
            dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
            last_heartbeat_sent = static_cast<int>(last_timeout);
            sendHeartbeats();
        }
    }
}

void FailoverRole::check(time_t timeout) {
    bool took_over = false;
    string silent;
    // The entries are also written by heartbeat, which uses the same exclusive section.
    actions_->exclusive([&] {
        // Only candidates before this machine are watched, matching sendHeartbeats, which sends
        // only to those after the sender.
        for (int i = 0; i < my_index && i < count; ++i)
            if (timeout - list[i].time_of_last_heartbeat >= timeout_seconds) list[i].state = 0;
        if (active_index < 0 || active_index >= count || list[active_index].state != 0) return;
        dprintfx(D_ALWAYS, texts_.silent, list[active_index].name);
        // Only the candidate right behind the silent one takes over. In the list A, B, C with a
        // timeout of 300, C sees A silent after 300 seconds and moves on to B; it enters the role
        // only when B has been silent for another 300.
        if (my_index == active_index + 1) {
            // The name is copied first, because enter makes this machine the active entry and
            // active_index no longer points to the silent one.
            silent = list[active_index].name;
            enter();
            // enter can refuse when the daemon does not validate, so the takeover is read from the
            // state and reported only if it happened.
            took_over = state == 2;
        } else {
            // The next candidate gets a time-out of its own from now: it
            // has been stand-by and sent no heartbeats so far, and takes
            // over only when it too stays silent.
            updateEntry(active_index + 1);
        }
    });
    if (took_over) actions_->rasDown(texts_.ras_event, format(texts_.ras_message, silent.data()), silent);
}

void FailoverRole::enter() {
    const string here = actions_->localName();
    // A role daemon that no longer validates cannot serve: the role is left
    // to the next alternate, as at initialisation.
    if (actions_->validateDaemon(texts_.daemon_slot) < 1) {
        cannotServe();
        return;
    }
    dprintfx(D_ALWAYS, texts_.takeover_log, here.data());
    actions_->errorLog(texts_.error_log_id, format(texts_.takeover_error_log, here.data()));
    actions_->startDaemon(texts_.daemon_slot);
    changeLastKnown(here);
    // This machine becomes the active entry, the position against which later notifications are
    // compared.
    updateEntry(my_index);
    actions_->setTimerSeconds(heartbeat_seconds);
    // The first heartbeats go out at once instead of on the next timer call, so the later
    // candidates hear from the new holder before their own timeouts run on.
    sendHeartbeats();
    setState(2);
    actions_->mail(problemSubject(), string(Catalog::text(22, texts_.takeover_mail, texts_.takeover_mail_text)), 20);
    if (texts_.schedd_host_timer) actions_->scheddHostTimer(5000);
}

// Steps down in favour of the candidate at index. An index outside the list sends no message and
// leaves active_index as it was, but the local daemon is stopped all the same.
void FailoverRole::exit(int index) {
    const string here = actions_->localName();
    dprintfx(D_ALWAYS, texts_.stepdown_log, here.data());
    if (texts_.stepdown_error_log) actions_->errorLog(texts_.error_log_id, format(texts_.stepdown_error_log, here.data()));
    if (index >= 0 && index < count) {
        dprintfx(D_FULLDEBUG, texts_.retiring_log, list[index].name);
        actions_->sendRetiring(texts_.retiring_command, string(list[index].name));
    }
    setState(1);
    // The returning candidate gets a fresh time stamp; with its old one the next check could find
    // it silent and take the role straight back.
    updateEntry(index);
    actions_->stopDaemon(texts_.daemon_slot);
    actions_->setTimerSeconds(heartbeat_seconds);
    actions_->mail(Catalog::text(22, 41, "Quarvel Information\n"),
                   string(Catalog::text(22, texts_.stepdown_mail, texts_.stepdown_mail_text)), 20);
    if (texts_.schedd_host_timer) actions_->scheddHostTimer(0);
}

void FailoverRole::updateEntry(int index) {
    // Out-of-range positions are ignored, which lets check pass active_index + 1 without testing
    // for the end of the list.
    if (index < 0 || index >= count) return;
    active_index = index;
    list[index].state = 1;
    list[index].time_of_last_heartbeat = actions_->now();
}

void FailoverRole::sendHeartbeats() {
    // In the list A, B, C, A sends to B and C, B sends to C, and C sends to nobody.
    for (int i = my_index + 1; i < count; ++i) actions_->sendHeartbeat(texts_.heartbeat_command, string(list[i].name));
}

void FailoverRole::heartbeat(const string& host) {
    actions_->exclusive([&] {
        dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", host.data());
        const int i = indexOf(host.data());
        if (i < 0) return;
        // The old state is read before it is overwritten, as only a return from silence is treated
        // as a notification. If this machine is an active alternate and the sender stands before
        // it, notify makes it step down.
        const int was = list[i].state;
        list[i].state = 1;
        list[i].time_of_last_heartbeat = actions_->now();
        // A candidate counted silent is back: its heartbeat announces it.
        if (was != 1) notify(host);
    });
}

void FailoverRole::sendRequests() {
    dprintfx(D_FULLDEBUG, texts_.requests_log, count);
    // The request goes to the whole list, with no exception for this machine's own entry.
    for (int i = 0; i < count; ++i) {
        dprintfx(D_FULLDEBUG, texts_.request_log, list[i].name);
        actions_->sendRequest(texts_.request_command, string(list[i].name));
    }
}

void FailoverRole::request(const char* host) {
    // Only the active holder answers; the others stay silent, so the asker is not told of a host
    // by a machine that is merely standing by.
    if (state != 2) return;
    actions_->answerRequest(string(host), last_known);
}

void FailoverRole::retiring(const char* host) {
    dprintfx(D_FULLDEBUG, texts_.retiring_received, host);
    // A message that arrives soon after this machine became active is ignored. With
    // heartbeat_seconds at 60, it has no effect up to and including 60 seconds and recycles the
    // daemon from 61 on.
    if (state != 2 || actions_->now() - time_of_state <= heartbeat_seconds) return;
    if (texts_.recycling)
        dprintfx(D_ALWAYS, texts_.recycling, actions_->daemonProgram(texts_.daemon_slot).data(), host);
    // The stop must come before the start, as both work on the same daemon slot.
    actions_->stopDaemon(texts_.daemon_slot);
    actions_->startDaemon(texts_.daemon_slot);
}

void FailoverRole::timeout(const string& host) {
    dprintfx(D_FULLDEBUG, texts_.timeout_received, host.data());
    // The names are compared as plain text. A difference means that the local daemon was trying a
    // host other than the last known one, so the daemons are told the current one and no search
    // begins.
    if (std::strcmp(host.data(), last_known.data()) != 0) {
        dprintfx(D_FULLDEBUG, texts_.timeout_mismatch, host.data(), last_known.data());
        actions_->sendLocalNotifications();
        return;
    }
    if (state == 2) {
        dprintfx(D_FULLDEBUG, "%s", texts_.timeout_active);
        // When the role is active here and the daemon has a record, asking the other machines
        // would bring nothing new, so the problem is mailed. Without a record the request goes out
        // to the candidates.
        if (actions_->hasDaemonRecord(texts_.daemon_slot)) {
            const string text = format(texts_.timeout_mail, actions_->localName().data());
            actions_->mail(problemSubject(), text, 0);
            dprintfx(D_ALWAYS, "%s", text.data());
            return;
        }
    }
    sendRequests();
}

void FailoverRole::notify(const string& host) {
    dprintfx(D_FULLDEBUG, texts_.notify_received, host.data());
    if (isPrimary()) return;
    if (isAlternate()) {
        // Take an alternate with my_index 2. While it stands by with active_index 1, a
        // notification from 0 moves the active entry to 0, one from 1 is redundant, and one from 2
        // or later is ignored. While it is active, one from 0 or 1 makes it step down. A host that
        // is not listed gives -1 and only changes the last known name.
        const int i = indexOf(host.data());
        if (i >= 0) {
            if (i >= my_index) return;
            if (state == 2) {
                exit(i);
            } else if (i < active_index) {
                updateEntry(i);
            } else if (i == active_index) {
                dprintfx(D_FULLDEBUG, "%s: Redundant notification received.\n", texts_.notify_function);
                return;
            }
        }
    }
    changeLastKnown(host);
    actions_->sendLocalNotifications();
    if (kind_ != RoleKind::RegionManager) actions_->forwardNotifications();
}

void FailoverRole::changeLastKnown(const string& host) {
    // The name is stored before holderChanged runs, so that code called from there already sees
    // the new holder through the shared variable.
    last_known = host;
    dprintfx(D_ALWAYS, texts_.switching, host.data());
    actions_->holderChanged(host);
}

// The role is kept by reference and must outlive the timer.
FailoverTimer::FailoverTimer(FailoverRole& role, std::function<void(FailoverRole&)> step)
    : IntervalTimer(false), role_(role), step_(std::move(step)) {}

FailoverTimer::~FailoverTimer() {
    // The interval is cleared first so that no new action is due, then a running one is awaited.
    // This has to happen in this destructor: role_ and step_ are still in use by IntervalAction
    // and are gone by the time the base class is destroyed.
    update_interval(0);
    wait_till_inactive();
}

void FailoverTimer::IntervalAction() {
    step_(role_);
    // The count rises only after the step has returned, so a higher number means a completed step.
    ++actions_;
}
