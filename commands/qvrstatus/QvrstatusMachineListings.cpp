// The machine listings: the standard table, -R, -M and the long listing.
#include <cstdio>
#include <cstring>

#include "api/common/ListingText.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "util/Catalog.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

namespace {

// Order matters: DisplayShortFormat builds the header from this list but pushes the row cells by
// hand in the same sequence. A column added or moved here has to change there too, or the headings
// stand over the wrong values.
const DispSpecs StdColumns[] = {DSP_STD_MACHINE_NAME, DSP_STD_SCHEDD_AVAIL,  DSP_STD_JOBS_INQ,
                                DSP_STD_JOBS_DISPATCH, DSP_STD_STARTD_STATE, DSP_STD_LOAD_AVERAGE,
                                DSP_STD_KBDD_IDLE,     DSP_STD_ARCHITECTURE, DSP_STD_OP_SYS};
// Used in place of StdColumns while T_option is set; the three cells of the T_option row follow
// this order.
const DispSpecs TopologyColumns[] = {DSP_STD_MACHINE_NAME, DSP_STD_STARTD_STATE, DSP_STD_SUPER_NODE};

// The blank goes in front of every cell but the first, so a line never ends in a separator, and no
// cells give an empty line.
std::string joined(const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += " ";
        line += cells[i];
    }
    return line;
}

// The value is held between 0 and 99999 before printing: -1.5 is shown as 0 and 250000 as 99999.
// p_ndec supplies the format string, which has to take exactly one double.
std::string loadText(double v) {
    const double shown = v < 0 ? 0.0 : (v > 99999.0 ? 99999.0 : v);
    char buf[64];
    std::snprintf(buf, sizeof buf, p_ndec(v), shown);
    return buf;
}

// dprintfx takes its arguments unchecked, so the conversion in each catalogued text must match the
// overload used: a string here, an int in the next one.
void msg(const CmdMsg::Catalogued& m, const char* text) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text, orEmpty(text)); }
void msg(const CmdMsg::Catalogued& m, int v) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text, v); }
// Has its own name because a double handed to msg would quietly convert to the int overload and
// lose its fraction.
void msgD(const CmdMsg::Catalogued& m, double v) { dprintfx(CmdMsg::Flags, m.set, m.number, m.text, v); }
// The cast gives the variadic call a long long whatever type the platform uses for int64_t, so one
// conversion in the text fits everywhere.
void msgL(const CmdMsg::Catalogued& m, int64_t v) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, static_cast<long long>(v));
}
// With clamp a negative value becomes zero, without it the sign stays visible: -1 gives "0 kb" or
// "-1 kb".
std::string amount(int64_t v, const char* unit, bool clamp) {
    if (clamp && v < 0) v = 0;
    std::string t = std::to_string(v);
    t += unit;
    return t;
}
std::string timeText(int t) { return std::string(NLS_Time_r(static_cast<time_t>(t)).data()); }
std::string bytes(int64_t v) { return std::string(AbbreviatedByteFormat2(v).data()); }

}  // namespace

// One record with more than 9999 jobs queued or more than 999 scheduled is enough, so the scan
// stops at the first. The flag is only ever raised here, not reset. A null first entry ends the
// check, while later null entries are skipped.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** mss, int size) {
    if (size < 1 || mss == nullptr || mss[0] == nullptr) return;
    for (int i = 0; i < size; ++i)
        if (mss[i] != nullptr && (mss[i]->schedd_jobq > 9999 || mss[i]->jobs_scheduled > 999)) {
            ShortFormat_wide = 1;
            return;
        }
}

// Works in phases picked by showType. Sizing prints nothing and only offers the name to the column
// record, so it has to run over the machines before the header: lines already printed cannot
// follow a later width. A null record is ignored when sizing or printing a row, and the header
// needs none.
void DisplayShortFormat(int showType, MACH_STATUS_SHORT* s) {
    if (showType == SHOW_SIZING) {
        if (s != nullptr) resize_disp_rec(&dispRecs[DSP_STD_MACHINE_NAME], orEmpty(s->name));
        return;
    }
    std::vector<std::string> cells;
    if (showType == SHOW_HEADER) {
        if (T_option)
            for (DispSpecs c : TopologyColumns) cells.push_back(headerCell(c));
        else
            for (DispSpecs c : StdColumns) cells.push_back(headerCell(c));
        PrintLine(joined(cells));
        return;
    }
    if (showType != SHOW_INFO || s == nullptr) return;
    if (T_option) {
        cells.push_back(cellOf(DSP_STD_MACHINE_NAME, orEmpty(s->name)));
        cells.push_back(cellOf(DSP_STD_STARTD_STATE, ShortenState(s->startd_state)));
        cells.push_back(cellOf(DSP_STD_SUPER_NODE, std::to_string(s->supernode), 1));
    } else {
        cells.push_back(cellOf(DSP_STD_MACHINE_NAME, orEmpty(s->name)));
        cells.push_back(cellOf(DSP_STD_SCHEDD_AVAIL, ShortenState(s->schedd_state)));
        cells.push_back(cellOf(DSP_STD_JOBS_INQ, std::to_string(p_imax(s->schedd_jobq, 999999)), 1));
        cells.push_back(cellOf(DSP_STD_JOBS_DISPATCH, std::to_string(p_imax(s->jobs_scheduled, 999999)), 1));
        cells.push_back(cellOf(DSP_STD_STARTD_STATE, ShortenState(s->startd_state)));
        cells.push_back(cellOf(DSP_STD_LOAD_AVERAGE, loadText(s->load_avg)));
        cells.push_back(cellOf(DSP_STD_KBDD_IDLE, std::to_string(p_imax(s->kbd_idle, 9999)), 1));
        cells.push_back(cellOf(DSP_STD_ARCHITECTURE, orEmpty(s->arch)));
        cells.push_back(cellOf(DSP_STD_OP_SYS, orEmpty(s->op_sys)));
    }
    PrintLine(joined(cells));
}

// Without W_option the result never passes 30 characters: a 31 character name keeps 29 and gets
// "-" as the sign of the cut. The record is read unchecked, so callers test for null first.
std::string MachineNameText(const MACH_STATUS_SHORT* s) {
    std::string name = orEmpty(s->name);
    if (s->startd_avail == 0) {
        // The "#" of a machine whose startd is down takes one place, so the cut starts one
        // character earlier: 30 characters become 28 plus "-#", again 30.
        if (!W_option && name.size() > 29) return name.substr(0, 28) + "-#";
        return name + "#";
    }
    if (!W_option && name.size() > 30) return name.substr(0, 29) + "-";
    return name;
}

void DisplayMachineResourceFormat(int showType, MACH_STATUS_SHORT* s) {
    switch (showType) {
    case SHOW_HEADER:
        PrintLine(joined({headerCell(DSP_CR_MACHINE_NAME), headerCell(DSP_CR_CONSUMABLE_RES)}));
        return;
    case SHOW_SEPARATOR: {
        const char* ch = Catalog::text(M::SeparatorChar.set, M::SeparatorChar.number, M::SeparatorChar.text);
        string a, b;
        print_separator(a, &dispRecs[DSP_CR_MACHINE_NAME], ch);
        print_separator(b, &dispRecs[DSP_CR_CONSUMABLE_RES], ch);
        PrintLine(joined({a.data(), b.data()}));
        return;
    }
    case SHOW_SIZING:
        // Measures the text as it will be printed, with cut and "#" included, so a 40 character
        // name counts as 30 unless W_option is set.
        if (s != nullptr) resize_disp_rec(&dispRecs[DSP_CR_MACHINE_NAME], MachineNameText(s).c_str());
        return;
    case SHOW_INFO:
        if (s == nullptr) return;
        PrintLine(joined({cellOf(DSP_CR_MACHINE_NAME, MachineNameText(s)),
                          cellOf(DSP_CR_CONSUMABLE_RES, orEmpty(s->consumable_res))}));
        return;
    default: return;
    }
}

// A null record asks for the heading, so it is passed once ahead of the machines. Each machine
// then takes two lines. CreateMachStatusShort leaves mcms null, hence the orEmpty before "%s".
void DisplayMCMFormat(MACH_STATUS_SHORT* s) {
    if (s == nullptr) {
        dprintfx(CmdMsg::PlainFlags, "Machine               MCM details \n");
        dprintfx(CmdMsg::PlainFlags, "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(CmdMsg::PlainFlags, "%s\n", MachineNameText(s).c_str());
    dprintfx(CmdMsg::PlainFlags, "%s\n", orEmpty(s->mcms));
}

// A null record prints the separator instead of a machine. Otherwise the order of the calls is the
// order of the output. The texts built on the fly are temporaries that live until their msg call
// returns, so the c_str() pointers must not be kept.
void DisplayLongFormat(MACH_STATUS_LONG* s) {
    if (s == nullptr) {
        dprintfx(CmdMsg::Flags, M::Separator.set, M::Separator.number, M::Separator.text);
        return;
    }
    msg(M::GName, s->name);
    msg(M::LMachine, s->full_name);
    msg(M::LMachineGroup, s->machine_group);
    msg(M::LArch, s->arch);
    msg(M::LOpSys, s->op_sys);
    msg(M::GIsland, s->island);
    msg(M::LVirtualMemory, amount(s->virt_mem, " kb", true).c_str());
    msg(M::LDisk, amount(s->exe_disk, " kb", false).c_str());
    msg(M::LKeyboardIdle, s->kbd_idle);
    msg(M::LTmp, amount(s->tmp, " kb", false).c_str());
    msgD(M::LLoadAvg, s->load_avg);
    msg(M::LClasses, s->config_classes);
    msg(M::LPool, s->pool_list);
    msg(M::LFabric, s->switchConnectivity);
    msg(M::LAdapter, s->adapter_list);
    msg(M::LFeature, s->feature_list);
    msg(M::LMaxStarters, s->max_tasks);
    msg(M::LMaxDstg, s->max_dstg_tasks);
    msg(M::LPrestarted, s->prestarted_starters);
    msg(M::LTotalMemory, amount(s->total_real_mem, " mb", true).c_str());
    msg(M::LMemory, amount(s->real_mem, " mb", true).c_str());
    msg(M::LFreeReal, amount(s->free_real_memory, " mb", false).c_str());
    // Size and counts are each raised to zero before multiplying, since two negative values would
    // otherwise give a positive product. A size of 16777216 with 4 pages gives 67108864 bytes; a
    // size of -1 gives 0.
    const int64_t size = s->large_page_size < 0 ? 0 : s->large_page_size;
    msg(M::LLargePageSize, s->large_page_size > 0 ? bytes(s->large_page_size).c_str() : "undefined");
    msg(M::LLargePageMemory, bytes((s->large_page_count < 0 ? 0 : s->large_page_count) * size).c_str());
    msg(M::LFreeLargePage, bytes(size * (s->large_page_free < 0 ? 0 : s->large_page_free)).c_str());
    msgL(M::LPagesFreed, s->pages_freed);
    msgL(M::LPagesScanned, s->pages_scanned);
    msgL(M::LPagesIn, s->pages_paged_in);
    msgL(M::LPagesOut, s->pages_paged_out);
    msg(M::LConsumable, s->consumable_res);
    msg(M::LConfigTime, timeText(s->config_time_stamp).c_str());
    msg(M::LCpus, s->cpus);
    dprintfx(CmdMsg::PlainFlags, "RSetSupportType     = %s\n", orEmpty(s->rset_sup_type));
    // The literal must stay equal to the word rsetName returns, or the Mcms line disappears. The
    // two calls below build one output line, so nothing may print between them.
    if (s->rset_sup_type != nullptr && strcmp(s->rset_sup_type, "RSET_MCM_AFFINITY") == 0) {
        dprintfx(CmdMsg::PlainFlags, "Mcms                = ");
        dprintfx(CmdMsg::PlainFlags, "%s\n", orEmpty(s->mcms));
    }
    msgD(M::LSpeed, s->speed);
    msg(M::LSubnet, s->subnet);
    msgD(M::LMasterPrio, s->master_mach_prio);
    msg(M::LCustomMetric, s->custom_metric);
    msg(M::LStartdAvail, s->startd_avail);
    msg(M::LState, s->startd_state);
    msg(M::LEntered, timeText(s->entered_cur_state).c_str());
    msg(M::LStart, s->start_expr);
    msg(M::LSuspend, s->suspend_expr);
    msg(M::LContinue, s->continue_expr);
    msg(M::LVacate, s->vacate_expr);
    msg(M::LKill, s->kill_expr);
    msg(M::LMachineMode, s->machine_mode);
    msg(M::LScheddAvail, s->schedd_avail);
    msg(M::LScheddState, s->schedd_state);
    msg(M::LScheddRunning, s->schedd_running);
    msg(M::LPending, s->schedd_pending);
    msg(M::LStarting, s->schedd_starting);
    msg(M::LIdle, s->schedd_idle);
    msg(M::LUnexpanded, s->schedd_unexpanded);
    msg(M::LHeld, s->schedd_held);
    msg(M::LRemoved, s->schedd_removed);
    msg(M::LRemovedPending, s->schedd_removed_pending);
    msg(M::LCompleted, s->schedd_completed);
    msg(M::LTotalJobs, s->schedd_jobq);
    msg(M::LRunningSteps, s->step_ids);
    msg(M::LSmt, s->smt_state);
    msg(M::LRegion, s->region);
    msg(M::LTimeStamp, timeText(s->time_stamp).c_str());
    // A zero interval hides the retries as well. CreateMachStatusLong fills both only when it is
    // given a region.
    if (s->adapter_heartbeat_interval != 0) {
        msg(M::LHbInterval, s->adapter_heartbeat_interval);
        msg(M::LHbRetries, s->adapter_heartbeat_retries);
    }
    msg(M::LPowerPolicy, s->power_policy);
    msg(M::LPowerState, s->power_state);
    if (s->energy_aware_enabled != 0) {
        // The same divisor CreateMachStatusLong uses for its GHz list, so both lines agree:
        // 2400000 gives 2.4.
        msgD(M::LCurrentFreq, s->current_power_frequency / 1000000.0);
        msg(M::LSupportedFreq, s->supported_power_frequency);
    }
    // Needs exactly 2; other nonzero values stop after the frequency lines. The floating divisor
    // keeps fractions: 5400000 gives 1.5.
    if (s->energy_aware_enabled == 2) {
        msgD(M::LWeeklyEnergy, s->ac_accu / 3600000.0);
        msgD(M::LTotalEnergy, s->dc_accu / 3600000.0);
    }
}
