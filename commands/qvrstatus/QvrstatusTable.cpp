// The column table and the helpers every listing of qvrstatus shares.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "util/Catalog.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
// The option and format flags are read while the column records are being set, so they need their
// final values before init_default_disp_recs is called.
int W_option = 0;
int T_option = 0;
int ShortFormat_wide = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;
int F_FORMAT_load_avg_large = 0;
int resources_from_startd = 0;
int resource_generated = 0;
string ResourceManager;

namespace {

int g_rc = 0;

// Stores the default title with its catalog position; the translation is fetched only when
// headerCell prints it.
void setRec(DispSpecs i, const CmdMsg::Catalogued& title, int width) {
    set_disp_rec(&dispRecs[i], title.text, title.set, title.number, width);
}
void setUntitled(DispSpecs i, int width) { set_disp_rec(&dispRecs[i], "", 17, -1, width); }

}  // namespace

void init_default_disp_recs() {
    setRec(DSP_STD_MACHINE_NAME, M::TitleName, 25);
    setRec(DSP_STD_SCHEDD_AVAIL, M::TitleSchedd, 6);
    setRec(DSP_STD_JOBS_INQ, M::TitleInQ, 4);
    setRec(DSP_STD_JOBS_DISPATCH, M::TitleAct, 3);
    setRec(DSP_STD_STARTD_STATE, M::TitleStartd, 6);
    setRec(DSP_STD_LOAD_AVERAGE, M::TitleLdAvg, 5);
    setRec(DSP_STD_KBDD_IDLE, M::TitleIdle, 4);
    setRec(DSP_STD_ARCHITECTURE, M::TitleArch, 9);
    setRec(DSP_STD_OP_SYS, M::TitleOpSys, 9);
    // Without the option this record is not set up here, so the column may be printed only when
    // T_option is on.
    if (T_option) setRec(DSP_STD_SUPER_NODE, M::TitleSupenode, 3);
    setRec(DSP_CR_MACHINE_NAME, M::TitleMachine, 30);
    setRec(DSP_CR_CONSUMABLE_RES, M::TitleConsumable, -49);
    setRec(DSP_CAT_MACHINE_NAME, M::TitleCatName, 25);
    setRec(DSP_CAT_SCHEDD_AVAIL, M::TitleCatScA, 4);
    setRec(DSP_CAT_STARTD_AVAIL, M::TitleCatStA, 4);
    setRec(DSP_CAT_SCHEDD_STATE, M::TitleCatSchedd, 8);
    setRec(DSP_CAT_STARTD_STATE, M::TitleCatStartd, 8);
    setRec(DSP_CAT_JOBS_INQ, M::TitleCatInQ, 7);
    setRec(DSP_CAT_JOBS_DISPATCH, M::TitleCatAct, 7);
    setRec(DSP_CAT_JOBS_RUNNING, M::TitleCatRun, 7);
    setRec(DSP_CAT_LOAD_AVERAGE, M::TitleCatLdAvg, 7);
    setRec(DSP_CAT_KBDD_IDLE, M::TitleCatIdle, 5);
    setRec(DSP_CAT_OP_SYS, M::TitleCatOpSys, 8);
    setRec(DSP_CAT_ARCHITECTURE, M::TitleCatArch, 8);
    setRec(DSP_CAT_VIRT_MEMORY, M::TitleCatVMem, 12);
    setRec(DSP_CAT_REAL_MEMORY, M::TitleCatMemory, 12);
    setRec(DSP_CAT_AVAIL_DISK, M::TitleCatDisk, 12);
    setRec(DSP_CAT_NO_OF_CPUS, M::TitleCatCpus, 5);
    setRec(DSP_CAT_CUSTOM_METRIC, M::TitleCatMetric, 12);
    // These widths replace the defaults set above and therefore have to come after them. The wide
    // form gives the queued and active job counts 6 characters instead of 4 and 3.
    if (ShortFormat_wide) {
        dispRecs[DSP_STD_JOBS_INQ].width = 6;
        dispRecs[DSP_STD_JOBS_DISPATCH].width = 6;
    }
    if (F_FORMAT_load_avg_large) dispRecs[DSP_CAT_LOAD_AVERAGE].width = 11;
    if (F_FORMAT_virt_mem_64) dispRecs[DSP_CAT_VIRT_MEMORY].width = 20;
    if (F_FORMAT_real_mem_64) dispRecs[DSP_CAT_REAL_MEMORY].width = 20;
    if (F_FORMAT_exe_disk_64) dispRecs[DSP_CAT_AVAIL_DISK].width = 20;
}

void init_default_cluster_disp_recs() {
    setRec(DSP_CLUSTER_STATE_DOWN, M::TitleDown, 10);
    setRec(DSP_CLUSTER_STATE_DRAINED, M::TitleDrained, 10);
    setRec(DSP_CLUSTER_STATE_DRAINING, M::TitleDraining, 10);
    setRec(DSP_CLUSTER_STATE_FLUSH, M::TitleFlush, 10);
    setRec(DSP_CLUSTER_STATE_SUSPEND, M::TitleSuspend, 10);
    setRec(DSP_CLUSTER_STATE_ALTERNATE, M::TitleAlternate, 10);
    setUntitled(DSP_CLUSTER_COL1, 10);
    setUntitled(DSP_CLUSTER_COL2, 10);
    setRec(DSP_CLUSTER_MACHINE_NAME, M::TitleClusterName, 25);
    setUntitled(DSP_CLUSTER_SCHEDD_STATE, 8);
    setUntitled(DSP_CLUSTER_STARTD_STATE, 8);
    setUntitled(DSP_CLUSTER_REGION_MANAGER_STATE, 8);
}

void init_default_machine_group_disp_recs() {
    setRec(DSP_MACHINE_GROUP_NAME, M::TitleGroupName, 25);
    setRec(DSP_MACHINE_GROUP_SCHEDD, M::TitleGroupSchedd, 13);
    setRec(DSP_MACHINE_GROUP_INQ, M::TitleInQ, 6);
    setRec(DSP_MACHINE_GROUP_ACT, M::TitleAct, 6);
    setRec(DSP_MACHINE_GROUP_STARTD, M::TitleGroupStartd, 13);
    setRec(DSP_MACHINE_GROUP_RUN, M::TitleRun, 6);
    setRec(DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, M::TitleNMachs, 6);
    setUntitled(DSP_MACHINE_GROUP_COL1, 6);
    setUntitled(DSP_MACHINE_GROUP_COL2, 6);
    setUntitled(DSP_MACHINE_GROUP_COL3, 6);
    setUntitled(DSP_MACHINE_GROUP_COL4, 6);
}

// Sets the same two count columns as init_default_supernode_disp_recs, with equal titles and
// widths, because printRow uses them for both listings. Only the name columns differ.
void init_default_across_supernode_disp_recs() {
    setRec(DSP_SUPER_SEGMENT_NAME, M::TitleSuperSegment, 20);
    setRec(DSP_SUPER_SHUFFLE_NAME, M::TitleShuffle, 20);
    setRec(DSP_SUPER_SECTOR_NAME, M::TitleSector, 20);
    setRec(DSP_SUPER_NUMBER_OF_MACHINES, M::TitleSuperNMachs, 6);
    setRec(DSP_SUPER_IDLE, M::TitleSuperIdle, 6);
}

void init_default_supernode_disp_recs() {
    setRec(DSP_SUPER_NODE_NAME, M::TitleSupernode, 20);
    setRec(DSP_SUPER_NUMBER_OF_MACHINES, M::TitleSuperNMachs, 6);
    setRec(DSP_SUPER_IDLE, M::TitleSuperIdle, 6);
}

// Despite its name this returns the smaller value, with negatives raised to 0: for a limit of 99,
// -5 gives 0, 7 gives 7 and 150 gives 99. z_imax and z_imax64 turn negatives into -1 instead,
// which keeps them distinct from a real 0.
int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }
long z_imax64(long a, long b) { return a < 0 ? -1 : (a < b ? a : b); }
double p_dmax(double a, double b) {
    // Every comparison with NaN is false, so without this test a NaN would fall through to b and
    // be shown as the upper limit.
    if (std::isnan(a)) return a;
    return a < 0 ? 0.0 : (a < b ? a : b);
}
// Drops decimals as the value grows, to stay within five characters up to 99999: 12.345 prints
// with two decimals, 99.99 already as "100.0" and 999.9 as "1000". The limits lie just below 100
// and 1000 so that rounding cannot add a digit.
const char* p_ndec(double v) {
    if (v < 99.99) return "%.2f";
    if (v < 999.9) return "%.1f";
    return "%.0f";
}

// The line is passed as an argument and not as the format, so a percent sign in it is not
// interpreted.
void PrintLine(const std::string& line) {
    dprintfx(CmdMsg::Flags, CmdMsg::TableLine.set, CmdMsg::TableLine.number, CmdMsg::TableLine.text, line.c_str());
}
void NewLine() { PrintLine(std::string()); }

// Joins the entries into one string that the caller must free. With sep set, each entry after the
// first starts a new indented line; with 0 they follow one another directly. A null vector gives
// null, an empty one an empty string.
char* VectorStringToChar3(Vector<string>* v, int sep) {
    if (v == nullptr) return nullptr;
    constexpr size_t Limit = 8190;
    static const char* const Indent = "\n                      ";
    std::string text;
    for (int i = 0; i < v->size(); ++i) {
        std::string piece;
        if (i > 0 && sep) piece = Indent;
        piece += (*v)[i].data();
        // The indent counts towards the limit. An entry that does not fit is dropped whole,
        // together with all that follow, and the shortened list is still returned; the warning
        // appears only with Cmd_Debug.
        if (text.size() + piece.size() > Limit) {
            if (Cmd_Debug) {
                dprintfx(CmdMsg::PlainFlags,
                         "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                dprintfx(CmdMsg::PlainFlags, "%s\n", text.c_str());
            }
            break;
        }
        text += piece;
    }
    char* out = strdup(text.c_str());
    if (out == nullptr) OutOfMemory();
    return out;
}

// Does not return, and the allocation helpers rely on that: they use their pointer right after the
// null test.
void OutOfMemory() {
    dprintfx(CmdMsg::Flags, CmdMsg::NoMemory.set, CmdMsg::NoMemory.number, CmdMsg::NoMemory.text, MyName);
    finish(1);
}
void InternalErrors() {
    dprintfx(CmdMsg::Flags, M::InternalError.set, M::InternalError.number, M::InternalError.text, MyName);
    finish(1);
}
// Only remembers the code. finish does not look at it, so a caller that wants it as the exit
// status has to pass get_rc() on.
void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }
int init_params() { return 0; }

char* dupText(const char* s) {
    if (s == nullptr) return nullptr;
    char* d = strdup(s);
    if (d == nullptr) OutOfMemory();
    return d;
}
// The old text is freed before the new one is copied, so s must not point into field. The field
// must hold null or memory that free accepts.
void setText(char*& field, const char* s) {
    std::free(field);
    field = dupText(s);
}
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

// Fetches the title from the catalog and fits the column record to it before printing. cellOf uses
// the same record, so a row built before its header uses the width as it was first set.
std::string headerCell(DispSpecs i, int adjType) {
    DISPLAY_RECORD& r = dispRecs[i];
    const char* title = Catalog::text(r.title_set_number, r.title_msg_number, r.title != nullptr ? r.title : "");
    resize_disp_rec(&r, title);
    string buf;
    print_with_width(buf, &r, title, adjType);
    return std::string(buf.c_str());
}

std::string cellOf(DispSpecs i, const std::string& value, int adjType) {
    string buf;
    print_with_width(buf, &dispRecs[i], value.c_str(), adjType);
    return std::string(buf.c_str());
}

// Ends the process with the status CmdFrame::end returns for rc. std::exit does not unwind the
// stack, so destructors of local objects in the callers do not run.
void finish(int rc) { std::exit(CmdFrame::end(rc)); }
