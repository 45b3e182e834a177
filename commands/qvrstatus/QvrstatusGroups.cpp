// The machine group listings: one row per group and the "OTHERS" row of the
// machines of no group, or every attribute of each group with -l.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "api/common/QvrQuery.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "config/QvMachine.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

namespace {

// One attribute; a failure leaves the value as it was.
template <typename T>
void get(void* handle, void* object, qvr_data_specification spec, T* out) {
    // An error object handed back belongs to this function. delete accepts null, so the successful
    // case needs no test of its own.
    QvError* err = nullptr;
    qvr_get_data(handle, object, spec, out, &err);
    delete err;
}
int getInt(void* handle, void* object, qvr_data_specification spec) {
    // This 0 is also the result of a failed read, so callers cannot tell a failure from a real 0.
    int v = 0;
    get(handle, object, spec, &v);
    return v;
}
// Replaces a text that a record owns; the field must hold null or a malloc'd text on entry.
void getText(void* handle, void* object, qvr_data_specification spec, char*& field) {
    std::free(field);
    // Needed because a failed read leaves the field alone: without the reset it would still point
    // at freed memory, and the next fill would free it a second time.
    field = nullptr;
    get(handle, object, spec, &field);
}
// A list of texts, each followed by one blank; the list is freed.
char* listText(void* handle, void* object, qvr_data_specification spec) {
    char** list = nullptr;
    get(handle, object, spec, &list);
    std::string text;
    // The array ends at a null entry. A failed read leaves list null, which skips the loop and
    // gives an empty text. Entries a and b give "a b ", closing blank included.
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
        text += *p;
        text += " ";
        std::free(*p);
    }
    std::free(list);
    // The result is a fresh copy that the caller owns and has to free.
    return dupText(text.c_str());
}

// The type of the argument picks the overload, and the catalogued text has to expect that same
// type: a string here, an int in the next one. orEmpty keeps a null field away from the string
// conversion.
void msg(const CmdMsg::Catalogued& m, const char* text) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text, orEmpty(text)); }
void msg(const CmdMsg::Catalogued& m, int v) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text, v); }

std::string num(int v) { return std::to_string(p_imax(v, 999999)); }

}  // namespace

// Builds one text from the pairs in the order given; if no count is above 0 the result is empty.
std::string StateCountsText(const std::vector<std::pair<const char*, int>>& counts) {
    std::string text;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (counts[i].second <= 0) continue;
        text += counts[i].first;
        text += "(";
        text += std::to_string(counts[i].second);
        // The blank depends on the place in the list, not on whether a later count prints: Down 2
        // followed by Idle 0 gives "Down(2) ", while a printed last entry has no blank after it.
        text += i + 1 < counts.size() ? ") " : ")";
    }
    return text;
}

// Reads totals that the group object already holds, one attribute at a time. The name field must
// be null or malloc'd on entry, since getText frees it; the counters need no preparation.
void CreateMachineGroupStatusShort(QvMachineGroup* group, MACHINE_GROUP_STATUS_SHORT* s, void* handle) {
    s->schedd_avail = s->schedd_total = s->schedd_total_job_steps = s->jobs_scheduled = 0;
    s->startd_avail = s->startd_total = s->startd_total_running_tasks = s->number_of_machines = 0;
    getText(handle, group, QVR_MachineGroupName, s->machine_group_name);
    s->schedd_avail = getInt(handle, group, QVR_MachineGroupScheddAvail);
    s->schedd_total = getInt(handle, group, QVR_MachineGroupScheddTotal);
    s->schedd_total_job_steps = getInt(handle, group, QVR_MachineGroupScheddTotalJobSteps);
    // Scheduled steps are the sum of four states: 1 starting, 2 pending, 0 remove-pending and 5
    // running give 8. The overload for single machines adds the same four, so a group row and the
    // "OTHERS" row stay comparable.
    s->jobs_scheduled = getInt(handle, group, QVR_MachineGroupScheddStepStarting) +
                        getInt(handle, group, QVR_MachineGroupScheddStepPending) +
                        getInt(handle, group, QVR_MachineGroupScheddStepRemovePending) +
                        getInt(handle, group, QVR_MachineGroupScheddRunningJobs);
    s->startd_avail = getInt(handle, group, QVR_MachineGroupStartdAvail);
    s->startd_total = getInt(handle, group, QVR_MachineGroupStartdTotal);
    s->startd_total_running_tasks = getInt(handle, group, QVR_MachineGroupStartdTotalRunningTasks);
    s->number_of_machines = getInt(handle, group, QVR_MachineGroupNumMachs);
}

// Adds up the attributes machine by machine, where the group overload reads ready totals. The
// vector is passed by value, but its entries still point to the caller's machines. An empty vector
// gives a row of zeros under the name OTHERS.
void CreateMachineGroupStatusShort(SimpleVector<QvMachine*> machines, MACHINE_GROUP_STATUS_SHORT* s, void* handle) {
    setText(s->machine_group_name, "OTHERS");
    s->schedd_avail = s->schedd_total = s->schedd_total_job_steps = s->jobs_scheduled = 0;
    s->startd_avail = s->startd_total = s->startd_total_running_tasks = 0;
    for (int i = 0; i < machines.size(); ++i) {
        QvMachine* m = machines[i];
        // Availability comes from the state and the total from the RunsHere attribute, in two
        // separate reads. Three machines that run a schedd, one of them down, count as 2 available
        // of 3.
        if (getInt(handle, m, QVR_MachineScheddState) != QVR_JOB_MGR_DOWN) ++s->schedd_avail;
        if (getInt(handle, m, QVR_MachineScheddRunsHere) != 0) ++s->schedd_total;
        s->schedd_total_job_steps += getInt(handle, m, QVR_MachineScheddTotalJobs);
        s->jobs_scheduled += getInt(handle, m, QVR_MachineScheddStepPending) +
                             getInt(handle, m, QVR_MachineScheddStepRemovePending) +
                             getInt(handle, m, QVR_MachineScheddStepStarting) +
                             getInt(handle, m, QVR_MachineScheddStepRunning);
        // The startd state arrives as a text that the loop must free, unlike the schedd state,
        // which is a number. Starting from null on each turn means a failed read has nothing to
        // free.
        char* state = nullptr;
        get(handle, m, QVR_MachineStartdState, &state);
        // The comparison ignores letter case; orEmpty is needed because strcasecmp does not accept
        // null.
        if (strcasecmp(orEmpty(state), "Down") != 0) ++s->startd_avail;
        std::free(state);
        if (getInt(handle, m, QVR_MachineStartdRunsHere) != 0) ++s->startd_total;
        s->startd_total_running_tasks += getInt(handle, m, QVR_MachineStartdRunningJobs);
    }
    // Assigned and not added to, which is why this counter is missing from the zeroing above.
    s->number_of_machines = machines.size();
}

// Each char pointer of the record must be null or malloc'd on entry, as the old text is released
// before a new one is stored. A failed read gives 0 in an int field, but speed keeps what it held,
// so a new record should start zeroed.
void CreateMachineGroupStatusLong(QvMachineGroup* g, MACHINE_GROUP_STATUS_LONG* s, void* handle) {
    getText(handle, g, QVR_MachineGroupName, s->name);
    getText(handle, g, QVR_MachineGroupRange, s->machine_list);
    s->number_of_machines = getInt(handle, g, QVR_MachineGroupNumMachs);
    // listText knows nothing of the field it fills, so the old text has to be released here;
    // getText does that by itself.
    std::free(s->configured_classes);
    s->configured_classes = listText(handle, g, QVR_MachineGroupConfiguredClassList);
    int* pools = nullptr;
    get(handle, g, QVR_MachineGroupPoolList, &pools);
    // The array of ints carries no end mark, so its length is a separate attribute. If either read
    // fails the text is empty, because pools stays null or the count is 0. Pools 1 and 3 give "1 3
    // ".
    const int poolCount = getInt(handle, g, QVR_MachineGroupPoolListSize);
    std::string pool;
    for (int i = 0; pools != nullptr && i < poolCount; ++i) {
        pool += std::to_string(pools[i]);
        pool += " ";
    }
    // The entries are plain ints, so one free is enough, unlike the texts in listText.
    std::free(pools);
    setText(s->pool, pool.c_str());
    std::free(s->feature);
    s->feature = listText(handle, g, QVR_MachineGroupFeatureList);
    s->max_starters = getInt(handle, g, QVR_MachineGroupMaxStarters);
    s->max_dstg_starters = getInt(handle, g, QVR_MachineGroupMaxDstgStarters);
    s->prestarted_starters = getInt(handle, g, QVR_MachineGroupPrestartedStarters);
    get(handle, g, QVR_MachineGroupMachineSpeed, &s->speed);
    getText(handle, g, QVR_MachineGroupMachineMode, s->machine_mode);
    s->reservation_permitted = getInt(handle, g, QVR_MachineGroupReservationPermitted);
    getText(handle, g, QVR_MachineGroupRegion, s->region);
    std::free(s->explicitly_defined);
    s->explicitly_defined = listText(handle, g, QVR_MachineGroupExplicitlyDefinedMachines);

    s->startd_avail = getInt(handle, g, QVR_MachineGroupStartdAvail);
    // The order of the pairs is the order in the text. Busy stands last and closes without a
    // blank: 2 down, 5 idle and 1 busy give "Down(2) Idle(5) Busy(1)".
    setText(s->state, StateCountsText({{"Down", getInt(handle, g, QVR_MachineGroupStartdDown)},
                                       {"Suspend", getInt(handle, g, QVR_MachineGroupStartdSuspend)},
                                       {"Idle", getInt(handle, g, QVR_MachineGroupStartdIdle)},
                                       {"Running", getInt(handle, g, QVR_MachineGroupStartdRunning)},
                                       {"Busy", getInt(handle, g, QVR_MachineGroupStartdBusy)}})
                          .c_str());
    s->running_tasks = getInt(handle, g, QVR_MachineGroupStartdTotalRunningTasks);
    s->schedd_avail = getInt(handle, g, QVR_MachineGroupScheddAvail);
    // The schedd list has no "Busy": its last entry ends with a blank.
    std::string sched = StateCountsText({{"Down", getInt(handle, g, QVR_MachineGroupScheddDown)},
                                         {"Drained", getInt(handle, g, QVR_MachineGroupScheddDrained)},
                                         {"Draining", getInt(handle, g, QVR_MachineGroupScheddDraining)},
                                         {"Running", getInt(handle, g, QVR_MachineGroupScheddRunning)},
                                         {"", 0}});
    setText(s->schedd_state, sched.c_str());

    // Counts running jobs. The Running entry in schedd_state is read from a different attribute,
    // QVR_MachineGroupScheddRunning, so the two numbers can differ.
    s->schedd_running = getInt(handle, g, QVR_MachineGroupScheddRunningJobs);
    s->running_steps = s->schedd_running;
    s->starting = getInt(handle, g, QVR_MachineGroupScheddStepStarting);
    s->pending = getInt(handle, g, QVR_MachineGroupScheddStepPending);
    s->idle = getInt(handle, g, QVR_MachineGroupScheddStepIdle);
    s->unexpanded = getInt(handle, g, QVR_MachineGroupScheddStepUnexpanded);
    s->held = getInt(handle, g, QVR_MachineGroupScheddStepHeld);
    s->removed = getInt(handle, g, QVR_MachineGroupScheddStepRemoved);
    s->remove_pending = getInt(handle, g, QVR_MachineGroupScheddStepRemovePending);
    s->completed = getInt(handle, g, QVR_MachineGroupScheddStepCompleted);
    s->total_jobs = getInt(handle, g, QVR_MachineGroupScheddTotalJobSteps);
    getText(handle, g, QVR_MachineGroupIsland, s->island);
}

// Expects a single ShowTypes value. Sizing has to cover the groups before the header is printed,
// since it widens the name column that header and rows share; a mode other than sizing, header or
// info prints nothing.
void DisplayMachineGroupShortFormat(int mode, MACHINE_GROUP_STATUS_SHORT* s) {
    if (mode == SHOW_SIZING) {
        if (s != nullptr) resize_disp_rec(&dispRecs[DSP_MACHINE_GROUP_NAME], orEmpty(s->machine_group_name));
        return;
    }
    std::string line;
    if (mode == SHOW_HEADER) {
        // Seven titles stand over nine cells, because an info row splits the SCHEDD and STARTD
        // columns into two cells joined by a slash, as in 2/3. Keep this order in step with the
        // cells below.
        const DispSpecs cols[] = {DSP_MACHINE_GROUP_NAME,   DSP_MACHINE_GROUP_SCHEDD, DSP_MACHINE_GROUP_INQ,
                                  DSP_MACHINE_GROUP_ACT,    DSP_MACHINE_GROUP_STARTD, DSP_MACHINE_GROUP_RUN,
                                  DSP_MACHINE_GROUP_NUMBER_OF_MACHINES};
        for (DispSpecs c : cols) {
            line += headerCell(c);
            line += " ";
        }
        PrintLine(line);
        return;
    }
    if (mode != SHOW_INFO || s == nullptr) return;
    line += cellOf(DSP_MACHINE_GROUP_NAME, orEmpty(s->machine_group_name)) + " ";
    line += cellOf(DSP_MACHINE_GROUP_COL1, num(s->schedd_avail), 1) + "/";
    line += cellOf(DSP_MACHINE_GROUP_COL2, num(s->schedd_total)) + " ";
    line += cellOf(DSP_MACHINE_GROUP_INQ, num(s->schedd_total_job_steps)) + " ";
    line += cellOf(DSP_MACHINE_GROUP_ACT, num(s->jobs_scheduled)) + " ";
    line += cellOf(DSP_MACHINE_GROUP_COL3, num(s->startd_avail), 1) + "/";
    line += cellOf(DSP_MACHINE_GROUP_COL4, num(s->startd_total)) + " ";
    line += cellOf(DSP_MACHINE_GROUP_RUN, num(s->startd_total_running_tasks)) + " ";
    line += cellOf(DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, num(s->number_of_machines));
    PrintLine(line);
}

// Prints one message per attribute, in the order of the calls. A null record prints the separator
// instead, so a caller draws the line between groups with this same function.
void DisplayMachineGroupLongFormat(MACHINE_GROUP_STATUS_LONG* s) {
    if (s == nullptr) {
        dprintfx(CmdMsg::Flags, M::Separator.set, M::Separator.number, M::Separator.text);
        return;
    }
    msg(M::GName, s->name);
    msg(M::GMachineList, s->machine_list);
    msg(M::GNumMachines, s->number_of_machines);
    msg(M::GClasses, s->configured_classes);
    msg(M::GPool, s->pool);
    msg(M::GFeature, s->feature);
    msg(M::GMaxStarters, s->max_starters);
    msg(M::GMaxDstg, s->max_dstg_starters);
    msg(M::GPrestarted, s->prestarted_starters);
    msg(M::GMachineMode, s->machine_mode);
    // Goes to dprintfx directly because msg has no overload for a double: the int one would be
    // chosen and would cut a speed of 1.5 to 1.
    dprintfx(CmdMsg::Flags, M::GSpeed.set, M::GSpeed.number, M::GSpeed.text, s->speed);
    // A nonzero value prints as T. The result is a text, so this call uses the string overload
    // although the field is an int.
    msg(M::GReservation, s->reservation_permitted ? "T" : "F");
    msg(M::GRegion, s->region);
    msg(M::GIsland, s->island);
    msg(M::GExplicit, s->explicitly_defined);
    msg(M::GStartdAvail, s->startd_avail);
    msg(M::GState, s->state);
    msg(M::GRunningTasks, s->running_tasks);
    msg(M::GScheddAvail, s->schedd_avail);
    msg(M::GScheddState, s->schedd_state);
    msg(M::GScheddRunning, s->schedd_running);
    msg(M::GPending, s->pending);
    msg(M::GStarting, s->starting);
    msg(M::GIdle, s->idle);
    msg(M::GUnexpanded, s->unexpanded);
    msg(M::GHeld, s->held);
    msg(M::GRemoved, s->removed);
    msg(M::GRemovePending, s->remove_pending);
    msg(M::GCompleted, s->completed);
    msg(M::GTotalJobs, s->total_jobs);
}
