#pragma once
// qvrq's main flow and the outputs that do not go through the listing
// driver: the job summary (-S) and the WLM statistics of running steps (-w).
#include <vector>

class Job;
class JobSummary;
class WlmStat;

// The program: frame start, both option passes, the query, the output and
// the frame's end; the exit code.
int qvrq_main(int argc, char** argv);

// The usage text (set 1 pieces in order, then a newline) and the extended
// help. usage's argument is the exit code the caller ends with.
void usage(int exit_code);
void extended_usage();

// The program's exit code as the WLM walk leaves it (starts 0).
void set_rc(int rc);
int get_rc();

// The framework attribute numbers the standard, formatted and raw listings
// read of a job: everything of the job, its credential, its steps with
// their variables and machine statuses, but no nodes, tasks or usages.
const std::vector<int>& QvqListingAttributes();

// The -S output: one line per record unless minor_opt is QRY_TOTAL, then
// the Total line (or "no job status" when every count is 0). 0, or 1 for a
// null list.
int DisplayJobSummaryInfo(void* rm_handle, JobSummary** jobsummary_list, int num_objs, int minor_opt);

// The -w path from main: the cluster's enforcement switch, then one host's
// statistics of one step, or every running step of the jobs the resource
// manager returns. The kept exit code.
int RunWlmStat(char** hostlist, char** steplist, char** joblist);
void ProcessWlmStat(char** hostlist, char** steplist);
void ProcessJobsForWlmStat(Job** job_list);
// Prints one record: 0, or -1 for a null record (nothing printed).
int DisplayWlmStatInfo(const char* host_name, WlmStat* wlm_stat);
