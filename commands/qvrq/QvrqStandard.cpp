// The listing driver, the standard table and the state words.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "api/common/ListingText.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrq/QvrqListing.h"
#include "commands/qvrq/QvrqMessages.h"
#include "job/Job.h"
#include "job/Step.h"
#include "util/Catalog.h"
#include "util/dprintf.h"

namespace M = QvrqMsg;

// Column titles and widths, indexed by DispSpecs and shared by all the table code.
// init_default_disp_recs fills them; the sizing and header calls then adjust widths in place,
// which affects every row formatted later.
DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
// Nonzero until the table header has been printed; DisplayJobInfo sets it again before its
// printing pass.
int first_trip = 1;
// When nonzero, step ids are not shortened to the column and DisplayJobInfo runs a sizing call for
// each step first.
int W_option = 0;
int query_all_jobs = 1;
int query_main = 0;
// Finished standard rows wait here, because their order is known only once all steps have been
// formatted.
std::vector<QueryStatusLine> query_status_lines;
// Held as a replaceable function; any substitute must return 0 when the user exists, and other
// values stop a long listing.
std::function<int(uid_t)> qvq_password_lookup = QvqLookupPassword;

void PrintTableLine(const std::string& line) {
    dprintfx(CmdMsg::Flags, CmdMsg::TableLine.set, CmdMsg::TableLine.number, CmdMsg::TableLine.text, line.c_str());
}

void NewLine() { PrintTableLine(std::string()); }

// Vacated and the various pending states do not count as ended.
bool QvqStateEnded(int s) {
    return s == Step::STATE_COMPLETED || s == Step::STATE_REJECTED || s == Step::STATE_REMOVED ||
           s == Step::STATE_CANCELED || s == Step::STATE_NOTRUN || s == Step::STATE_TERMINATED;
}

// The ended states less Rejected and Not Run; keep the two lists in step when a state is added.
bool QvqStateHasCode(int s) {
    return s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED || s == Step::STATE_CANCELED ||
           s == Step::STATE_TERMINATED;
}

// Tells only whether the uid has an entry: 0 if so, -1 for no entry or an error. The entry's
// strings live in buf and are gone on return.
int QvqLookupPassword(uid_t uid) {
    std::vector<char> buf(1024);
    for (;;) {
        struct passwd pw {};
        struct passwd* result = nullptr;
        const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
        // ERANGE means the buffer was too small. It doubles from 1,024 bytes up to 16 MB, and the
        // bound ends the loop should the call go on asking for more.
        if (rc == ERANGE && buf.size() < (1u << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && result != nullptr ? 0 : -1;
    }
}

namespace {

void setRec(DispSpecs i, const CmdMsg::Catalogued& title, int width) {
    set_disp_rec(&dispRecs[i], title.text, title.set, title.number, width);
}

// A record without a title passes an empty text as the fallback, so the catalogue lookup gets a
// valid pointer.
const char* titleOf(const DISPLAY_RECORD& r) {
    return Catalog::text(r.title_set_number, r.title_msg_number, r.title != nullptr ? r.title : "");
}

std::string cell(DispSpecs i, const std::string& value) {
    string buf;
    print_with_width(buf, &dispRecs[i], value.c_str(), 0);
    return std::string(buf.c_str());
}

// Drives the header and separator only. The rows in DisplayStepStandard list their cells by hand
// in this same order, so a column added or moved here must change there too.
const int StdColumns[] = {DSP_STD_STEP_ID, DSP_STD_OWNER, DSP_STD_QUEUE_DATE,
                          DSP_STD_STATUS,  DSP_STD_CLASS, DSP_STD_HOST_NAME};

// Whether a state is one the driver counts and how.
enum Count { NotCounted, Waiting, Pending, Running, Held, Preempted };

// A step that is NotCounted stays out of the total as well, so the total equals the sum of the
// five other kinds. Ended steps fall there, as do those whose completion, rejection, removal or
// vacating is pending.
Count countOf(int status, int flags) {
    switch (status) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED:
            // An idle step with a hold bit counts as held: flags of 0x4 give Held, flags without
            // either bit give Waiting.
            return (flags & (QVQS_USER_HOLD | QVQS_SYSTEM_HOLD)) ? Held : Waiting;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING: return Pending;
        case Step::STATE_RUNNING: return Running;
        case Step::STATE_HOLD:
        case Step::STATE_DEFERRED:
        case Step::STATE_NOTQUEUED: return Held;
        case Step::STATE_PREEMPTED: return Preempted;
        default: return NotCounted;
    }
}

}  // namespace

// Must run before any table is formatted, since the records are all zero until then.
void init_default_disp_recs() {
    setRec(DSP_STD_STEP_ID, M::TitleId, 24);
    setRec(DSP_STD_OWNER, M::TitleOwner, 10);
    setRec(DSP_STD_QUEUE_DATE, M::TitleSubmitted, 11);
    setRec(DSP_STD_STATUS, M::TitleSt, 2);
    setRec(DSP_STD_CLASS, M::TitleClass, 12);
    setRec(DSP_STD_HOST_NAME, M::TitleRunningOn, -11);
    setRec(DSP_CAT_JOB_NAME, M::TitleJobName, 20);
    setRec(DSP_CAT_STEP_NAME, M::TitleStepName, 20);
    setRec(DSP_CAT_STEP_ID, M::TitleStepId, 24);
    setRec(DSP_CAT_OWNER, M::TitleCatOwner, 11);
    setRec(DSP_CAT_STATUS, M::TitleCatSt, 2);
    setRec(DSP_CAT_QUEUE_DATE, M::TitleQueueDate, 11);
    setRec(DSP_CAT_DISPATCH_DATE, M::TitleDispDate, 11);
    setRec(DSP_CAT_COMPLETION_DATE, M::TitleCompDate, 11);
    setRec(DSP_CAT_HOLD_DATE, M::TitleHoldUntil, 11);
    setRec(DSP_CAT_COMPLETION_CODE, M::TitleCc, 3);
    setRec(DSP_CAT_VIRT_IM_SIZE, M::TitleImSize, 11);
    setRec(DSP_CAT_JOB_TYPE, M::TitleType, 4);
    setRec(DSP_CAT_NUM_HOSTS_ALLOC, M::TitleNm, 4);
    setRec(DSP_CAT_NUM_USER_WIN_ALLOC, M::TitleNw, 4);
    setRec(DSP_CAT_CLASS, M::TitleCatClass, 10);
    setRec(DSP_CAT_QV_GROUP, M::TitleQvGroup, 10);
    setRec(DSP_CAT_UNIX_GROUP, M::TitleUnixGroup, 10);
    setRec(DSP_CAT_ACCT_NUM, M::TitleAccount, 8);
    setRec(DSP_CAT_HOST_NAME, M::TitleCatRunningOn, 24);
}

// A dispType of 1 gives the long wording, any other value the short code. Both out pointers are
// written without a test, so they must not be null. The running mark also covers Pending and
// Starting, which is why such steps can show a host in the standard table.
std::string GetStepStatus(int status, int flags, int dispType, int* job_is_running, int* job_is_idle,
                          const std::string& psid) {
    *job_is_running = 0;
    *job_is_idle = 0;
    const bool longText = dispType == 1;
    const bool user = (flags & QVQS_USER_HOLD) != 0;
    const bool sys = (flags & (QVQS_SYSTEM_HOLD | QVQS_MOVE_JOB_HOLD)) != 0;
    const bool move = (flags & QVQS_MOVE_JOB_HOLD) != 0;
    // The combined hold is tested first, or it would show as a user hold alone. A move-job hold
    // counts as a system hold and changes only the long wording. With no hold bits the caller's
    // fallback is used, which is how "I" and "H" differ for Idle and Hold.
    auto holds = [&](const char* neitherLong, const char* neitherShort) -> std::string {
        if (user && sys) return longText ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
        if (user) return longText ? "User Hold" : "H";
        if (sys) return longText ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
        return longText ? neitherLong : neitherShort;
    };
    auto pick = [&](const char* l, const char* s) { return std::string(longText ? l : s); };
    switch (status) {
        case Step::STATE_IDLE:
        // The idle mark is set even when the returned text names a hold.
        case Step::STATE_UNEXPANDED: *job_is_idle = 1; return holds("Idle", "I");
        case Step::STATE_HOLD: return holds("Hold", "H");
        case Step::STATE_PENDING: *job_is_running = 1; return pick("Pending", "P");
        case Step::STATE_STARTING: *job_is_running = 1; return pick("Starting", "ST");
        case Step::STATE_RUNNING:
            *job_is_running = 1;
            // The checkpointing bit matters only while the step runs; in other states it does not
            // change the text.
            return (flags & QVQS_CHECKPOINTING) ? pick("Checkpointing", "CK") : pick("Running", "R");
        case Step::STATE_COMPLETE_PENDING: return pick("Complete Pending", "CP");
        case Step::STATE_REJECT_PENDING: return pick("Reject Pending", "XP");
        case Step::STATE_REMOVE_PENDING: return pick("Remove Pending", "RP");
        case Step::STATE_VACATE_PENDING: return pick("Vacate Pending", "VP");
        case Step::STATE_COMPLETED: return pick("Completed", "C");
        case Step::STATE_REJECTED: return pick("Rejected", "X");
        case Step::STATE_REMOVED: return pick("Removed", "RM");
        case Step::STATE_VACATED: return pick("Vacated", "V");
        case Step::STATE_CANCELED: return pick("Canceled", "CA");
        case Step::STATE_NOTRUN: return pick("Not Run", "NR");
        case Step::STATE_TERMINATED: return pick("Terminated", "TX");
        case Step::STATE_SUBMISSION_ERR: return pick("Submission Error", "SX");
        case Step::STATE_DEFERRED: return pick("Deferred", "D");
        case Step::STATE_NOTQUEUED: return pick("Not Queued", "NQ");
        case Step::STATE_PREEMPTED:
            if (!longText) return "E";
            // psid is the id of the preempting step, so an empty one is read as a preemption by a
            // user. With "a.1.0" the text ends in "(system-initiated-a.1.0)".
            if (psid.empty()) return "Preempted (user-initiated)";
            return "Preempted (system-initiated-" + psid + ")";
        case Step::STATE_PREEMPT_PENDING:
            if (!longText) return "EP";
            return psid.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)";
        case Step::STATE_RESUME_PENDING: return pick("Resume Pending", "MP");
        default: return pick("Unknown", "?");
    }
}

// A higher key prints nearer the top: Running with 15 leads and Completed with 1 comes last.
// States without a case of their own get 6, between Not Queued (9) and Remove Pending (3).
int StepSortKey(int status, int /*flags*/) {
    switch (status) {
        case Step::STATE_IDLE: return 12;
        case Step::STATE_PENDING: return 13;
        case Step::STATE_STARTING: return 14;
        case Step::STATE_RUNNING: return 15;
        case Step::STATE_REMOVE_PENDING: return 3;
        case Step::STATE_COMPLETED: return 1;
        case Step::STATE_REMOVED: return 2;
        case Step::STATE_UNEXPANDED: return 11;
        case Step::STATE_HOLD: return 10;
        case Step::STATE_NOTQUEUED: return 9;
        default: return 6;
    }
}

// Builds host.cluster.proc@schedd. The part called step includes the "@" and the schedd host, so
// step_len limits all of that.
std::string CreateIdString(QVQ_STEP* qvq_step, int name_len, int job_len, int step_len) {
    std::string host = trim_domain(qvq_step->id.from_host.c_str()).c_str();
    std::string step = std::to_string(qvq_step->id.cluster);
    step += '.';
    step += std::to_string(qvq_step->id.proc);
    step += '@';
    if (qvq_step->p_job != nullptr) step += qvq_step->p_job->schedd_host;
    // The dash replaces the last character kept, so a cut text is exactly n long. Raising n to at
    // least 1 leaves a character for it to replace.
    auto cut = [](std::string& s, long n) {
        if (n < 1) n = 1;
        if (static_cast<long>(s.size()) > n) {
            s.resize(static_cast<size_t>(n));
            s.back() = '-';
        }
    };
    // The 1 taken off name_len is for the dot that joins the parts. With 24, 18 and 10, a host of
    // 5 and a step part of 20 make 25, more than 23; only the step part is over its own limit, so
    // it is cut to 24 - 1 - 5 = 18 and the id is 24 long.
    if (!W_option && static_cast<long>(host.size() + step.size()) > name_len - 1) {
        const bool hostLong = static_cast<long>(host.size()) > job_len;
        const bool stepLong = static_cast<long>(step.size()) > step_len;
        if (hostLong && stepLong) {
            cut(host, job_len);
            cut(step, step_len);
        } else if (stepLong) {
            cut(step, name_len - 1 - static_cast<long>(host.size()));
        } else {
            // Also reached when neither part is over its limit: a host of 16 and a step part of 10
            // still exceed 23, so the host is cut to 13.
            cut(host, name_len - 1 - static_cast<long>(step.size()));
        }
    }
    std::string id = host;
    id += '.';
    id += step;
    if (id.size() > 1023) id.resize(1023);
    return id;
}

// One function serves every phase, so that they share the column records. Sizing calls must come
// before the header, and the header before separator and rows, or the widths will not line up.
void DisplayStepStandard(int showType, QVQ_STEP* qvq_step, int /*minor_opt*/) {
    if (showType == SHOW_HEADER || showType == SHOW_SEPARATOR) {
        const char* sep = Catalog::text(M::SeparatorChar.set, M::SeparatorChar.number, M::SeparatorChar.text);
        std::string line;
        for (size_t i = 0; i < std::size(StdColumns); ++i) {
            DISPLAY_RECORD& r = dispRecs[StdColumns[i]];
            string buf;
            if (showType == SHOW_HEADER) {
                const char* title = titleOf(r);
                // The column is fitted to its catalogue title here, before the separator and the
                // rows read the width.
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
    if (qvq_step == nullptr || qvq_step->p_job == nullptr) return;
    QVQ_JOB* job = qvq_step->p_job;
    int running = 0, idle = 0;
    const std::string st = GetStepStatus(qvq_step->status, qvq_step->flags, 2, &running, &idle, qvq_step->psid);
    // Sizing and printing both use this text, so the width measured is that of the id really
    // shown.
    const std::string id = CreateIdString(qvq_step, 24, 18, 10);
    if (showType == SHOW_SIZING) {
        resize_disp_rec(&dispRecs[DSP_STD_STEP_ID], id.c_str());
        resize_disp_rec(&dispRecs[DSP_STD_OWNER], job->uname.c_str());
        resize_disp_rec(&dispRecs[DSP_STD_CLASS], qvq_step->jobclass.c_str());
        return;
    }
    if (showType != SHOW_INFO) return;
    char date[64] = "";
    {
        time_t q = job->q_date;
        struct tm tmv {};
        // tm_mon counts from 0, hence the 1 added in the text. 5 March, 09:07 gives " 3/5  09:07",
        // which is 11 characters and matches the column's default width. If the conversion fails
        // the date stays empty.
        if (localtime_r(&q, &tmv) != nullptr)
            snprintf(date, sizeof date, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    }
    std::string host;
    // Such a step shows this word in place of a machine name. Others show their first machine, so
    // the cell stays blank when m_option left the machine list empty.
    const bool scale = strcasecmp(qvq_step->cluster_option.c_str(), "scale_across") == 0;
    if (!scale) {
        if (!qvq_step->machine.empty() && qvq_step->machine[0] && !qvq_step->machine[0]->name.empty() && running)
            host = trim_domain(qvq_step->machine[0]->name.c_str()).c_str();
    } else if (running) {
        host = "scale_across";
    }
    std::string line = cell(DSP_STD_STEP_ID, id);
    line += ' ';
    line += cell(DSP_STD_OWNER, job->uname);
    line += ' ';
    line += cell(DSP_STD_QUEUE_DATE, date);
    line += ' ';
    line += cell(DSP_STD_STATUS, st);
    line += ' ';
    line += cell(DSP_STD_CLASS, qvq_step->jobclass);
    line += ' ';
    line += cell(DSP_STD_HOST_NAME, host);
    // The row is queued rather than printed; DisplayQueryStatusLines puts it out after sorting.
    query_status_lines.push_back({StepSortKey(qvq_step->status, qvq_step->flags), job->q_date, std::move(line)});
}

bool Comp_QS_Lines(const QueryStatusLine& a, const QueryStatusLine& b) {
    // Larger keys go first, and within one key the job queued earlier goes first.
    if (a.sort_key != b.sort_key) return a.sort_key > b.sort_key;
    return a.q_date < b.q_date;
}

void DisplayQueryStatusLines() {
    // Steps of one job share its queue date, so those with equal keys compare as equal; the stable
    // sort keeps them in step order.
    std::stable_sort(query_status_lines.begin(), query_status_lines.end(), Comp_QS_Lines);
    for (const QueryStatusLine& l : query_status_lines) PrintTableLine(l.line);
}

// Works in two passes over the records. The first counts states, prints raw and long listings at
// once and, with W_option, sizes the columns; the second prints the tables. They cannot be merged,
// because the header needs widths that depend on every step. Returns 1 for a null list or a failed
// user lookup, otherwise 0.
int DisplayJobInfo(Job** job_list, int num_jobs, int* format_list, int format_list_size, int major_opt,
                   int minor_opt, int m_option) {
    if (job_list == nullptr) return 1;
    std::vector<std::unique_ptr<QVQ_JOB>> jobs;
    // Stops at the first null entry, so every record made here is non-null and the loops below use
    // them without a test.
    for (int i = 0; i < num_jobs && job_list[i] != nullptr; ++i) jobs.push_back(Create_QVQ_JOB(job_list[i], m_option));

    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    bool looked_up = false;
    for (auto& job : jobs) {
        for (auto& step : job->step) {
            if (!step) continue;
            // Looked up once, at the first step record met, so a list without steps never needs
            // it.
            if (major_opt == QRY_LONG && !looked_up) {
                looked_up = true;
                const uid_t uid = getuid();
                if (qvq_password_lookup(uid) != 0) {
                    QvqSay(M::NoPasswd, MyName, static_cast<int>(uid));
                    return 1;
                }
            }
            // Resume Pending is the highest status accepted. Resetting the record gives back its
            // Step reference, keeps it out of the totals and makes the second pass skip it.
            if (step->status > Step::STATE_RESUME_PENDING || step->status < 0) {
                if (Cmd_Debug)
                    dprintfx(CmdMsg::PlainFlags, M::CannotDetermine, step->id.from_host.c_str(), step->id.cluster,
                             step->id.proc, job->schedd_host.c_str(), step->status);
                step.reset();
                continue;
            }
            const Count c = countOf(step->status, step->flags);
            if (c != NotCounted) ++total;
            switch (c) {
                case Waiting: ++waiting; break;
                case Pending: ++pending; break;
                case Running: ++running; break;
                case Held: ++held; break;
                case Preempted: ++preempted; break;
                case NotCounted: break;
            }
            if (major_opt == QRY_RAW) Display_R_Format(step.get(), format_list, format_list_size);
            else if (major_opt == QRY_LONG) DisplayStepLong(SHOW_INFO, step.get(), minor_opt, job->job_obj);
            else if (major_opt == QRY_FF && W_option)
                Display_F_Format(SHOW_SIZING, step.get(), format_list, format_list_size);
            else if (major_opt == QRY_STD && W_option) DisplayStepStandard(SHOW_SIZING, step.get(), minor_opt);
        }
    }
    if (major_opt == QRY_STD || major_opt == QRY_FF) {
        // The header waits for the first step still present, so a query without any prints no
        // header.
        first_trip = 1;
        for (auto& job : jobs) {
            for (auto& step : job->step) {
                if (!step) continue;
                if (first_trip) {
                    first_trip = 0;
                    if (major_opt == QRY_FF) {
                        Display_F_Format(SHOW_HEADER, step.get(), format_list, format_list_size);
                        Display_F_Format(SHOW_SEPARATOR, step.get(), format_list, format_list_size);
                    } else {
                        DisplayStepStandard(SHOW_HEADER, step.get(), minor_opt);
                        DisplayStepStandard(SHOW_SEPARATOR, step.get(), minor_opt);
                    }
                }
                if (major_opt == QRY_FF) Display_F_Format(SHOW_INFO, step.get(), format_list, format_list_size);
                else DisplayStepStandard(SHOW_INFO, step.get(), minor_opt);
            }
        }
    }
    // The queued rows own their text, so the records and their references can go before the rows
    // are printed.
    jobs.clear();
    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    // A raw listing ends here, without the blank line and the totals that follow the other kinds.
    if (major_opt == QRY_RAW) return 0;
    NewLine();
    const CmdMsg::Catalogued& t = query_all_jobs ? M::TotalsInQueue : M::TotalsInQuery;
    QvqSay(t, total, waiting, pending, running, held, preempted);
    return 0;
}
