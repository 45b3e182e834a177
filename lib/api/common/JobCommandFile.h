#pragma once
// The job command file: the text a job is submitted with, read into a job
// of steps (qvparseM) and checked against what the job model needs
// (qvparseV).
//
// Grammar. Statements are lines of the form
//     # @ keyword = value
// ("#" then "@", blanks and tabs allowed around each part; the keyword in
// any case). Every other line (the job's script, comments) is ignored. The
// statement
//     # @ queue
// ends a step: the step takes the values set so far. Values carry over to
// the steps that follow until they are set again, except step_name. Text
// after the last "# @ queue" makes no step. A value is the rest of the line,
// blanks at both ends removed.
//
//   job_name            the job's name (the job, not a step)
//   step_name           the step's name (default: its index, from 0)
//   executable          the program (default: the executable the caller
//                       names, the job command file itself)
//   arguments           its arguments
//   input, output, error  the standard files (default /dev/null)
//   initialdir          the initial directory; a relative one lies in the
//                       submitting directory (default: that directory)
//   class               the class (default "No_Class")
//   notification        always, error, start, never or complete
//   notify_user         who gets the mail
//   environment         "name=value" entries separated by ";"
//   wall_clock_limit    hard[,soft]: each "[[hh:]mm:]ss" or "unlimited"
//   checkpoint          yes, no or interval
//   cluster_list        cluster names separated by blanks or ","
//   cluster_option      none or scale_across
//   cluster_input_file, cluster_output_file
//                       "local_name, remote_name", both absolute; each
//                       statement adds one entry to the job's list
//
// Each step has one node with one master task that runs the executable
// with the arguments.
#include "util/String.h"

class Job;
class QvError;

// Reads the job command file at path into a new job (one reference, for the
// caller) with the given number and schedd host; remote_submission is 1
// when the file came from another cluster. version is the protocol version
// of the job built. 0 on success; otherwise nonzero with error set (a new
// error, the caller deletes it) and no job: -1 a file that cannot be read,
// -2 a statement that cannot be used (the line number and the reason are in
// the error's text).
int qvparseM(const char* path, Job** job, int version, int jobid, const char* schedd_host, QvError** error,
             const char* submit_cwd, const char* executable_name, int remote_submission);
// The same from the text itself.
int qvparseText(const string& text, Job** job, int version, int jobid, const char* schedd_host, QvError** error,
                const char* submit_cwd, const char* executable_name, int remote_submission);

// Checks the job: at least one step; each step with an executable and a
// class, a soft wall clock limit within the hard one, and environment
// entries with a name. 0 when it is valid, else -1 with error set.
int qvparseV(Job* job, QvError** error);
