#pragma once
// qvrq's listings: the driver over the jobs a query returned, the standard
// table, the long and medium blocks, the formatted table and the raw lines,
// and the state words they share. Every table line is printed as one
// catalog line (set 17 number 6).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/cmdutil/CmdMessages.h"
#include "commands/qvrq/QvrqRecords.h"
#include "util/dprintf.h"

class Job;
class QvClusterAttribute;
class Step;

// Display options: one of the major kinds, and a minor kind.
enum MajorDisplayOption : int { QRY_LONG = 1, QRY_STD = 2, QRY_FF = 4, QRY_RAW = 8, QRY_SUMMARY = 16 };
enum MinorDisplayOption : int {
    QRY_REGULAR = 1, QRY_WLMSTAT = 2, QRY_USER = 8, QRY_GROUP = 16, QRY_CLASSES = 32, QRY_TOTAL = 64
};
enum ShowTypes : int { SHOW_HEADER = 1, SHOW_SEPARATOR = 2, SHOW_INFO = 4, SHOW_SIZING = 8 };

enum DispSpecs : int {
    DSP_STD_STEP_ID, DSP_STD_OWNER, DSP_STD_QUEUE_DATE, DSP_STD_STATUS, DSP_STD_CLASS, DSP_STD_HOST_NAME,
    DSP_CAT_JOB_NAME, DSP_CAT_STEP_NAME, DSP_CAT_STEP_ID, DSP_CAT_OWNER, DSP_CAT_STATUS, DSP_CAT_QUEUE_DATE,
    DSP_CAT_DISPATCH_DATE, DSP_CAT_START_DATE, DSP_CAT_COMPLETION_DATE, DSP_CAT_HOLD_DATE,
    DSP_CAT_COMPLETION_CODE, DSP_CAT_VIRT_IM_SIZE, DSP_CAT_JOB_TYPE, DSP_CAT_NUM_HOSTS_ALLOC,
    DSP_CAT_NUM_USER_WIN_ALLOC, DSP_CAT_CLASS, DSP_CAT_QV_GROUP, DSP_CAT_UNIX_GROUP, DSP_CAT_ACCT_NUM,
    DSP_CAT_HOST_NAME, DSP_LAST_SPEC
};

// Category codes of -f and -r.
enum FormatSpecs : int {
    QRY_JOB_NAME = 1, QRY_STEP_NAME = 2, QRY_STEP_ID = 4, QRY_OWNER = 8, QRY_STATUS = 16,
    QRY_QUEUE_DATE = 32, QRY_DISPATCH_DATE = 64, QRY_START_DATE = 128, QRY_COMPLETION_DATE = 256,
    QRY_HOLD_DATE = 512, QRY_COMPLETION_CODE = 1024, QRY_VIRT_IM_SIZE = 2048, QRY_JOB_TYPE = 4096,
    QRY_NUM_HOSTS_ALLOC = 8192, QRY_NUM_USER_WIN_ALLOC = 16384, QRY_CLASS = 32768, QRY_QV_GROUP = 65536,
    QRY_UNIX_GROUP = 131072, QRY_ACCT_NUM = 262144, QRY_HOST_NAME = 524288
};
// The most codes a format list holds.
constexpr int FormatListMax = 32;

// Process-wide state of the listings.
extern DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
extern int first_trip;
extern int W_option;
extern int query_all_jobs;
// Set by the framework when a query crosses clusters; qvrq never sets it.
extern int query_main;

// One collected line of the standard listing.
struct QueryStatusLine {
    int sort_key;
    time_t q_date;
    std::string line;
};
extern std::vector<QueryStatusLine> query_status_lines;

// Prints a catalogued message with its default text.
template <class... A>
void QvqSay(const CmdMsg::Catalogued& m, A... args) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

// States with a completion date (completed, rejected, removed, canceled,
// not run, terminated), and those of them with a completion code.
bool QvqStateEnded(int status);
bool QvqStateHasCode(int status);

// Prints a table line (set 17 number 6) and an empty line.
void PrintTableLine(const std::string& line);
void NewLine();

// The password entry lookup of the long listing: 0 when the uid has an
// entry. Tests replace it.
extern std::function<int(uid_t)> qvq_password_lookup;
// The reentrant lookup itself, its buffer grown while the entry does not fit.
int QvqLookupPassword(uid_t uid);

void init_default_disp_recs();
// Returns 0, or 1 when the run ends with 1 (null job array, 2512-122).
int DisplayJobInfo(Job** job_list, int num_jobs, int* format_list, int format_list_size, int major_opt,
                   int minor_opt, int m_option);
void DisplayStepStandard(int showType, QVQ_STEP* qvq_step, int minor_opt);
void DisplayQueryStatusLines();
bool Comp_QS_Lines(const QueryStatusLine& a, const QueryStatusLine& b);

// The state word (dispType 1) or code of a step; running and idle tell
// which kind the state is.
std::string GetStepStatus(int status, int flags, int dispType, int* job_is_running, int* job_is_idle,
                          const std::string& psid);
// Sort keys of the standard listing by state.
int StepSortKey(int status, int flags);
// The step's Id text, cut to name_len - 1 characters unless -W is set.
std::string CreateIdString(QVQ_STEP* qvq_step, int name_len, int job_len, int step_len);

// The long and medium listing.
void DisplayStepLong(int showType, QVQ_STEP* qvq_step, int minor_opt, Job* qvjob);
void display_step_etag_info(QVQ_STEP* qv_job_step);
void FormatNetworkUsage(Step* step, std::string& result);
std::string FormatAdapterReqList(const std::vector<std::unique_ptr<QVQ_ADAPTER_REQ>>& list);
std::string FormatTaskInstance(QVQ_TASK_INST* qvq_task_inst);
void FormatCpuList(const std::vector<std::string>& cpu_list, std::string& cpu_usage_string);
// The hierarchical display of a scale-across step's hosts.
extern std::vector<std::unique_ptr<QVQ_MACH>> step_all_machines;
extern int hic_fan_out;
void DisplayStepHTreePreorder(int sub_root, int level, int level_size, const char* cluster_name);
// The step's clusters with their attributes, in step order.
void DisplayStepHierarchy(QVQ_STEP* qvq_step,
                          const std::vector<std::pair<std::string, QvClusterAttribute*>>& clusters);

// The formatted and raw listings.
int GetUserFormatList(char*** argv, int* format_list, int* format_list_size);
int CheckUserFormat(const char* new_f, const int* specified_codes, int spc_size, int* new_code);
void Display_F_Format(int showType, QVQ_STEP* qvq_step, const int* format_list, int format_list_size);
void Display_R_Format(QVQ_STEP* qvq_step, const int* format_list, int format_list_size);
std::string CreateTimeString(time_t t, int format);
