// The user-chosen machine formats: -f (columns) and -r (raw values).
#include <cstdio>
#include <cstring>

#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrstatus/QvrstatusListing.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "util/dprintf.h"

namespace M = QvrstatusMsg;

namespace {

// Ties the word typed after the percent sign to the bit stored in a format list and to the column
// that supplies its title and width. A new category needs a row here and a case in fCell; without
// the case its cell stays empty.
struct Category {
    const char* word;
    int bit;
    DispSpecs column;
};
const Category Categories[] = {
    {"n", STATUS_MACHINE_NAME, DSP_CAT_MACHINE_NAME},     {"sca", STATUS_SCHEDD_AVAIL, DSP_CAT_SCHEDD_AVAIL},
    {"sta", STATUS_STARTD_AVAIL, DSP_CAT_STARTD_AVAIL},   {"scs", STATUS_SCHEDD_STATE, DSP_CAT_SCHEDD_STATE},
    {"sts", STATUS_STARTD_STATE, DSP_CAT_STARTD_STATE},   {"inq", STATUS_JOBS_INQ, DSP_CAT_JOBS_INQ},
    {"act", STATUS_JOBS_DISPATCH, DSP_CAT_JOBS_DISPATCH}, {"l", STATUS_LOAD_AVERAGE, DSP_CAT_LOAD_AVERAGE},
    {"i", STATUS_KBDD_IDLE, DSP_CAT_KBDD_IDLE},           {"o", STATUS_OP_SYS, DSP_CAT_OP_SYS},
    {"a", STATUS_ARCHITECTURE, DSP_CAT_ARCHITECTURE},     {"v", STATUS_VIRT_MEMORY, DSP_CAT_VIRT_MEMORY},
    {"d", STATUS_AVAIL_DISK, DSP_CAT_AVAIL_DISK},         {"m", STATUS_REAL_MEMORY, DSP_CAT_REAL_MEMORY},
    {"cpu", STATUS_NO_OF_CPUS, DSP_CAT_NO_OF_CPUS},       {"cm", STATUS_CUSTOM_METRIC, DSP_CAT_CUSTOM_METRIC},
};

// Null for a code that no row carries, such as the -1 stored for a refused word; both listings
// rely on this to leave such an entry without a value.
const Category* categoryOf(int bit) {
    for (const Category& c : Categories)
        if (c.bit == bit) return &c;
    return nullptr;
}

std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// A memory value as a 32-bit or a 64-bit number, -1 when negative.
std::string memory(int64_t v, int wide) {
    if (v < 0) return "-1";
    if (wide) return std::to_string(v);
    // The narrow form relies on Set_F_FORMAT_Flags having seen the whole list first: 2147483648
    // cast here becomes -2147483648.
    return std::to_string(static_cast<int32_t>(v));
}

std::string fCell(int bit, const MACH_STATUS_SHORT* s) {
    switch (bit) {
    case STATUS_MACHINE_NAME: return orEmpty(s->name);
    case STATUS_SCHEDD_AVAIL: return std::to_string(s->schedd_avail);
    case STATUS_STARTD_AVAIL: return std::to_string(s->startd_avail);
    case STATUS_SCHEDD_STATE: return ShortenState(s->schedd_state);
    case STATUS_STARTD_STATE: return ShortenState(s->startd_state);
    case STATUS_JOBS_INQ: return std::to_string(p_imax(s->schedd_jobq, 999999));
    case STATUS_JOBS_DISPATCH: return std::to_string(p_imax(s->jobs_scheduled, 999999));
    case STATUS_LOAD_AVERAGE:
        // The flag covers the whole list, but the choice is still made per value: with it set,
        // 1234.5 prints as 1.23e+03 and 0.5 as 0.50.
        return fmt(F_FORMAT_load_avg_large && s->load_avg > 999.99 ? "%.2e" : "%.2f", s->load_avg);
    case STATUS_KBDD_IDLE: return std::to_string(p_imax(s->kbd_idle, 9999));
    case STATUS_OP_SYS: return orEmpty(s->op_sys);
    case STATUS_ARCHITECTURE: return orEmpty(s->arch);
    case STATUS_VIRT_MEMORY: return memory(s->virt_mem, F_FORMAT_virt_mem_64);
    case STATUS_AVAIL_DISK: return memory(s->exe_disk, F_FORMAT_exe_disk_64);
    case STATUS_REAL_MEMORY: return memory(s->real_mem, F_FORMAT_real_mem_64);
    case STATUS_NO_OF_CPUS: return std::to_string(z_imax(s->cpus, 9999));
    case STATUS_CUSTOM_METRIC: return std::to_string(s->custom_metric);
    default: break;
    }
    return std::string();
}

// Handles just the categories that fCell shortens, bounds or prints according to the F_FORMAT
// flags, and hands the rest to it. No such flag is read on the way, so -r needs no earlier pass
// over the records.
std::string rValue(int bit, const MACH_STATUS_SHORT* s) {
    switch (bit) {
    case STATUS_SCHEDD_STATE: return orEmpty(s->schedd_state);
    case STATUS_STARTD_STATE: return orEmpty(s->startd_state);
    case STATUS_JOBS_INQ: return std::to_string(s->schedd_jobq);
    case STATUS_JOBS_DISPATCH: return std::to_string(s->jobs_scheduled);
    case STATUS_LOAD_AVERAGE: return fmt(s->load_avg > 999.99 ? "%.2e" : "%.2f", s->load_avg);
    case STATUS_KBDD_IDLE: return std::to_string(s->kbd_idle);
    case STATUS_VIRT_MEMORY: return std::to_string(s->virt_mem);
    case STATUS_AVAIL_DISK: return std::to_string(s->exe_disk);
    case STATUS_REAL_MEMORY: return std::to_string(s->real_mem);
    case STATUS_NO_OF_CPUS: return std::to_string(s->cpus);
    default: break;
    }
    return fCell(bit, s);
}

}  // namespace

// Returns 0 for a new category, -2 for one already among the first spc_size codes and -1 for an
// unknown word. The match is exact and case-sensitive. new_code is set in all three cases: to the
// bit for 0 and -2, to -1 otherwise.
int CheckUserFormat(char* new_f, int* specified_codes, int spc_size, int* new_code) {
    for (const Category& c : Categories) {
        if (strcmp(new_f, c.word) != 0) continue;
        *new_code = c.bit;
        for (int i = 0; i < spc_size; ++i)
            if (specified_codes[i] == c.bit) return -2;
        return 0;
    }
    *new_code = -1;
    return -1;
}

// Takes the leading arguments that start with a percent sign and moves the caller's argv past
// them, so parsing resumes at the first other argument. If that is the very first one, the size
// and the result are 0; a list already at its end gives -1. format_list needs room for one code
// per argument taken, refused ones included.
int GetUserFormatList(char*** argv, int* format_list, int* format_list_size) {
    *format_list_size = 0;
    if (argv == nullptr || *argv == nullptr || **argv == nullptr) return -1;
    int result = 0;
    while (**argv != nullptr && (**argv)[0] == '%') {
        int code = -1;
        const int rc = CheckUserFormat(**argv + 1, format_list, *format_list_size, &code);
        if (rc == -1) {
            dprintfx(CmdMsg::Flags, M::BadCategory.set, M::BadCategory.number, M::BadCategory.text, MyName);
            result = -1;
        } else if (rc == -2) {
            dprintfx(CmdMsg::Flags, M::DuplicateCategory.set, M::DuplicateCategory.number, M::DuplicateCategory.text,
                     MyName);
            result = -1;
        }
        // Refused words are stored too and the loop goes on, so one call reports all bad words.
        // The arguments %n %n leave {1, 1} with size 2 and result -1.
        format_list[(*format_list_size)++] = code;
        ++*argv;
    }
    return result;
}

// Raises the flags from the whole list, so it has to run before the first -f row is printed. It
// does not lower a flag again. A null first entry ends the call at once, while later null entries
// are skipped.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** mss, int size) {
    if (size < 1 || mss == nullptr || mss[0] == nullptr) return;
    for (int i = 0; i < size; ++i) {
        const MACH_STATUS_SHORT* s = mss[i];
        if (s == nullptr) continue;
        if (s->virt_mem > 2147483647) F_FORMAT_virt_mem_64 = 1;
        if (s->real_mem > 2147483647) F_FORMAT_real_mem_64 = 1;
        if (s->exe_disk > 2147483647) F_FORMAT_exe_disk_64 = 1;
        if (s->load_avg > 999.99 || s->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
    }
}

// Sizing widens just the name column and prints nothing; it belongs before the header, so that
// header and rows share one width. The header needs no record, so s may be null for it.
void DisplayUser_F_Format(int showType, int* list, int count, MACH_STATUS_SHORT* s) {
    if (list == nullptr) return;
    if (showType == SHOW_SIZING) {
        if (s == nullptr) return;
        for (int i = 0; i < count; ++i)
            if (list[i] == STATUS_MACHINE_NAME) resize_disp_rec(&dispRecs[DSP_CAT_MACHINE_NAME], orEmpty(s->name));
        return;
    }
    if (showType != SHOW_HEADER && (showType != SHOW_INFO || s == nullptr)) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        if (i > 0) line += " ";
        const Category* c = categoryOf(list[i]);
        if (c == nullptr) continue;
        line += showType == SHOW_HEADER ? headerCell(c->column) : cellOf(c->column, fCell(c->bit, s));
    }
    PrintLine(line);
}

void DisplayUser_R_Format(int* list, int count, MACH_STATUS_SHORT* s) {
    if (list == nullptr || s == nullptr) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        // An unknown code still gets its separator, which keeps later fields in place: codes {1,
        // -1, 32} for a machine named a with schedd_jobq 5 give a!!5.
        if (categoryOf(list[i]) != nullptr) line += rValue(list[i], s);
        line += "!";
    }
    // Drops the separator after the last field. The test matters for a count of 0, because
    // pop_back on an empty string is undefined.
    if (!line.empty()) line.pop_back();
    PrintLine(line);
}
