// The formatted (-f) and raw (-r) listings and their category words.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "api/common/ListingText.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrq/QvrqListing.h"
#include "commands/qvrq/QvrqMessages.h"
#include "job/Step.h"
#include "util/Catalog.h"
#include "util/dprintf.h"

namespace M = QvrqMsg;

namespace {

// Ties a word of -f or -r to its code and to its column record in dispRecs.
struct Category {
    const char* word;
    int code;
    DispSpecs column;
    bool widens;  // -W widens the column to the step's value
};

// "Xu" is not taken: no code stands for it and the help does not list it.
const Category Categories[] = {
    {"jn", QRY_JOB_NAME, DSP_CAT_JOB_NAME, true},
    {"sn", QRY_STEP_NAME, DSP_CAT_STEP_NAME, true},
    {"id", QRY_STEP_ID, DSP_CAT_STEP_ID, true},
    {"o", QRY_OWNER, DSP_CAT_OWNER, true},
    {"st", QRY_STATUS, DSP_CAT_STATUS, false},
    {"dq", QRY_QUEUE_DATE, DSP_CAT_QUEUE_DATE, false},
    {"dd", QRY_DISPATCH_DATE, DSP_CAT_DISPATCH_DATE, false},
    {"dc", QRY_COMPLETION_DATE, DSP_CAT_COMPLETION_DATE, false},
    {"dh", QRY_HOLD_DATE, DSP_CAT_HOLD_DATE, false},
    {"cc", QRY_COMPLETION_CODE, DSP_CAT_COMPLETION_CODE, false},
    {"is", QRY_VIRT_IM_SIZE, DSP_CAT_VIRT_IM_SIZE, false},
    {"jt", QRY_JOB_TYPE, DSP_CAT_JOB_TYPE, false},
    {"nh", QRY_NUM_HOSTS_ALLOC, DSP_CAT_NUM_HOSTS_ALLOC, false},
    {"nw", QRY_NUM_USER_WIN_ALLOC, DSP_CAT_NUM_USER_WIN_ALLOC, false},
    {"gl", QRY_QV_GROUP, DSP_CAT_QV_GROUP, true},
    {"gu", QRY_UNIX_GROUP, DSP_CAT_UNIX_GROUP, true},
    {"a", QRY_ACCT_NUM, DSP_CAT_ACCT_NUM, true},
    {"h", QRY_HOST_NAME, DSP_CAT_HOST_NAME, true},
};

// Returns null for a code without an entry, such as QRY_CLASS or the -1 stored for an unknown
// word; the table code skips those.
const Category* byCode(int code) {
    for (const Category& c : Categories)
        if (c.code == code) return &c;
    return nullptr;
}

// A time of 0 or below counts as no date and gives an empty text, so an unset date does not print
// as 1970.
std::string dateText(time_t t, bool raw) { return t > 0 ? CreateTimeString(t, raw ? 1 : 0) : std::string(); }

// The value of one category for one step, for the table (raw false) or the
// raw line.
std::string valueOf(int code, QVQ_STEP* s, bool raw) {
    // The job may be null, so each read through it below is guarded and falls back to an empty
    // value.
    QVQ_JOB* job = s->p_job;
    int running = 0, idle = 0;
    // Besides the state code, this call sets running and idle, which the host name category needs.
    const std::string st = GetStepStatus(s->status, s->flags, 2, &running, &idle, s->psid);
    char buf[64];
    switch (code) {
        case QRY_JOB_NAME: return job ? job->name : std::string();
        case QRY_STEP_NAME: return s->name;
        case QRY_STEP_ID:
            if (!raw) return CreateIdString(s, 24, 18, 10);
            // Host node1, cluster 12, proc 0 and schedd node2 give node1.12.0@node2. Without a job
            // the text ends at the @.
            return s->id.from_host + "." + std::to_string(s->id.cluster) + "." + std::to_string(s->id.proc) + "@" +
                   (job ? job->schedd_host : std::string());
        case QRY_OWNER: return job ? job->uname : std::string();
        case QRY_STATUS: return st;
        case QRY_QUEUE_DATE: return dateText(job ? job->q_date : 0, raw);
        case QRY_DISPATCH_DATE: return dateText(s->dispatch_time, raw);
        // The date is shown for ended states alone, whatever the field holds before that.
        case QRY_COMPLETION_DATE: return QvqStateEnded(s->status) ? dateText(s->completion_date, raw) : std::string();
        case QRY_HOLD_DATE: return dateText(s->start_date, raw);
        case QRY_COMPLETION_CODE: {
            if (!QvqStateHasCode(s->status)) return std::string();
            int cc = s->completion_code;
            // The table limits the code to -1 through 999: -7 shows as -1 and 1500 as 999. The raw
            // line keeps the number.
            if (!raw) cc = cc < 0 ? -1 : (cc > 999 ? 999 : cc);
            return std::to_string(cc);
        }
        case QRY_VIRT_IM_SIZE:
            // From 12 digits on, the table changes to exponent form to stay narrow: 250000000000
            // becomes 2.500e+11. The raw line keeps all digits.
            if (!raw && s->image_size >= 100000000000LL) snprintf(buf, sizeof buf, "%.3e", static_cast<double>(s->image_size));
            else snprintf(buf, sizeof buf, "%" PRId64, s->image_size);
            return buf;
        case QRY_JOB_TYPE:
            switch (s->step_mode) {
                case Step::SERIAL: return raw ? "Serial" : "SER";
                // The raw line alone tells MPICH from other parallel steps; the table has PAR for
                // both.
                case Step::PARALLEL: return raw ? (s->mpich_job ? "MPICH Parallel" : "General Parallel") : "PAR";
                case Step::PVM: return "PVM3";
                default: return std::string();
            }
        case QRY_NUM_HOSTS_ALLOC: {
            int n = s->machine_count;
            // The raw line turns a negative count into 0, while the table limits it to -1 through
            // 9999. So -5 gives 0 raw and -1 in the table, and 12000 gives 12000 and 9999.
            if (raw) return std::to_string(n > 0 ? n : 0);
            n = n < 0 ? -1 : (n > 9999 ? 9999 : n);
            return std::to_string(n);
        }
        case QRY_NUM_USER_WIN_ALLOC: return std::string();
        case QRY_QV_GROUP: return s->group_name;
        case QRY_UNIX_GROUP: return job ? job->gname : std::string();
        case QRY_ACCT_NUM: return s->account;
        case QRY_HOST_NAME: {
            // Just the first machine is looked at. A running step shows its name, an idle one
            // "(alloc)", and a step in neither kind of state shows nothing even with a machine
            // assigned.
            if (s->machine.empty() || !s->machine[0] || s->machine[0]->name.empty()) return std::string();
            if (running) return raw ? s->machine[0]->name : std::string(trim_domain(s->machine[0]->name.c_str()).c_str());
            if (idle) return "(alloc)";
            return std::string();
        }
        default: return std::string();
    }
}

}  // namespace

// Gives local time, with the year for format 1 and without it for other values: 03/09/2024 14:05
// against 03/09 14:05. tm_mon counts from 0 and tm_year from 1900, hence the additions.
std::string CreateTimeString(time_t t, int format) {
    struct tm tmv {};
    if (localtime_r(&t, &tmv) == nullptr) return std::string();
    char buf[64];
    if (format == 1)
        snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year + 1900,
                 tmv.tm_hour, tmv.tm_min);
    else
        snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    return buf;
}

// Returns 0 for a known word not used so far, -2 for one whose code is already in the list and -1
// for an unknown one. new_code is set for a duplicate too. The match is exact, including case.
int CheckUserFormat(const char* new_f, const int* specified_codes, int spc_size, int* new_code) {
    *new_code = -1;
    for (const Category& c : Categories) {
        if (strcmp(new_f, c.word) != 0) continue;
        *new_code = c.code;
        for (int i = 0; i < spc_size; ++i)
            if (specified_codes[i] == c.code) return -2;
        return 0;
    }
    return -1;
}

// Takes the leading words that start with % and leaves *argv at the first other word, where the
// caller can go on. format_list needs room for FormatListMax codes.
int GetUserFormatList(char*** argv, int* format_list, int* format_list_size) {
    *format_list_size = 0;
    // Having no word at all is an error, but a first word without % gives 0 and an empty list.
    if (argv == nullptr || *argv == nullptr || **argv == nullptr) return -1;
    int result = 0;
    // Words past the list's room are still checked, never stored; they
    // reject the list.
    int stored = 0;
    // A wrong word does not end the loop, so each one gets its message: "%jn %zz %jn" reports a
    // bad category and then a duplicate, and returns -1.
    for (; **argv != nullptr && (**argv)[0] == '%'; ++*argv) {
        int code = -1;
        const int rc = CheckUserFormat(**argv + 1, format_list, stored, &code);
        if (rc == -1) {
            QvqSay(M::BadCategory, MyName);
            result = -1;
        } else if (rc == -2) {
            QvqSay(M::DuplicateCategory, MyName);
            result = -1;
        }
        if (stored < FormatListMax) format_list[stored++] = code;
        else result = -1;
    }
    *format_list_size = stored;
    return result;
}

// Prints the header, the separator or one step's row. SHOW_SIZING prints nothing and just fits the
// columns in dispRecs, so it has to run before the header for its widths to count there.
void Display_F_Format(int showType, QVQ_STEP* s, const int* format_list, int format_list_size) {
    std::string line;
    if (showType == SHOW_HEADER || showType == SHOW_SEPARATOR) {
        const char* sep = Catalog::text(M::SeparatorChar.set, M::SeparatorChar.number, M::SeparatorChar.text);
        for (int i = 0; i < format_list_size; ++i) {
            const Category* c = byCode(format_list[i]);
            if (c == nullptr) continue;
            DISPLAY_RECORD& r = dispRecs[c->column];
            string buf;
            if (showType == SHOW_HEADER) {
                const char* title = Catalog::text(r.title_set_number, r.title_msg_number, r.title ? r.title : "");
                // A title from the catalog may be longer than the default, so the column is fitted
                // before printing. The separator is drawn from the same record and should
                // therefore follow the header.
                resize_disp_rec(&r, title);
                print_with_width(buf, &r, title, 0);
            } else {
                print_separator(buf, &r, sep);
            }
            if (i > 0) line += ' ';
            line += buf.c_str();
        }
        PrintTableLine(line);
        return;
    }
    if (s == nullptr) return;
    for (int i = 0; i < format_list_size; ++i) {
        const Category* c = byCode(format_list[i]);
        if (c == nullptr) continue;
        DISPLAY_RECORD& r = dispRecs[c->column];
        const std::string v = valueOf(c->code, s, false);
        if (showType == SHOW_SIZING) {
            if (c->widens) resize_disp_rec(&r, v.c_str());
            continue;
        }
        // Without W_option a row leaves the column width as it is.
        if (W_option && c->widens) resize_disp_rec(&r, v.c_str());
        string buf;
        print_with_width(buf, &r, v.c_str(), 0);
        if (i > 0) line += ' ';
        line += buf.c_str();
    }
    if (showType == SHOW_INFO) PrintTableLine(line);
}

// Joins the values with ! and keeps empty ones, so each field holds its position: owner root, no
// account and status R give root!!R.
void Display_R_Format(QVQ_STEP* s, const int* format_list, int format_list_size) {
    if (s == nullptr) return;
    std::string line;
    for (int i = 0; i < format_list_size; ++i) {
        line += valueOf(format_list[i], s, true);
        line += '!';
    }
    // Drops the ! after the last value; the line is empty here only when the list is.
    if (!line.empty()) line.pop_back();
    PrintTableLine(line);
}
