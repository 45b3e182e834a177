#pragma once
// The command utilities: command-line words into lists of names, hosts and
// job step identifiers, the query level of the machine query, and the
// display records of fixed-width tables.
//
// List builders take a pointer to the current position in a null-terminated
// word array, stop at its end or at the first word that begins with "-",
// and leave the pointer on the word they stopped at. Their results are newly
// allocated (malloc) null-terminated arrays of newly allocated strings with
// room for 128 entries at first, grown by 32 at a time, unused entries null;
// the caller frees both (FreeStrings). Messages name the program as the
// printers' catalog set it (Printer::catalog).
#include "api/common/CmdLibrary.h"
#include "util/String.h"

// One column of a fixed-width table. width > 0: the value is padded and cut
// to exactly width characters; < 0: padded to at least -width and never
// cut; 0: printed as it is.
struct DISPLAY_RECORD {
    const char* title = nullptr;
    int title_set_number = 0;
    int title_msg_number = 0;
    int width = 0;
};

// The level of detail of the machine query.
enum QueryLevel {
    CLUSTER_LEVEL = 0,
    MACHINE_GROUP_LEVEL = 1,
    MACHINE_LEVEL = 2,
    ACROSS_SUPER_LEVEL = 3,
    SUPER_LEVEL = 4,
};

// Copies of the words. Null when the first word is missing; an empty list
// when it begins with "-". GetStrings2 also gives their number.
char** GetStrings(char*** argv);
char** GetStrings2(char*** argv, int* count);
// Copies of host words, completed by adjustHostName when append_domain is 1
// (GetHosts) or always (GetHosts2, which also gives their number).
char** GetHosts(char*** argv, int append_domain);
char** GetHosts2(char*** argv, int* count);
// An array of identifiers (room for 128 and an all-zero terminating
// element, grown by 32) from ConvertToProcId: GetProcs takes every
// remaining word, GetProcs2 stops at a word that begins with "-", cuts each
// word at its first "@" and gives the number of identifiers. 1; or, after a
// malformed word (2512-232 printed once, naming it) or no memory (2512-010),
// 0 with the array freed and *procs null. Free the array with FreeProcs.
int GetProcs(char*** argv, PROC_ID** procs);
int GetProcs2(char*** argv, PROC_ID** procs, int* count);
// Splits an identifier array (ended by cluster 0) into a step list of
// "host.job.step" (proc 0 or more) and a job list of "host.job" (proc -1).
// Elements with a negative job number, a null host, a host of 256
// characters or more, or proc below -1 are skipped. Both lists start with
// room for 128 words and grow by 32. 1; 0 with both lists null (and the
// counts 0) for a null or empty array or no memory.
int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* procl);
int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* procl, int* steplist_len, int* joblist_len);
// Frees a list of the builders above (null does nothing).
void FreeStrings(char** list);
void FreeProcs(PROC_ID* procs);

// The first non-zero nls_verify_string result over every argument, the
// program name included; 0 when all are valid.
int NLS_CommandLineCheck(int argc, char** argv, char* caller_name);

// The level named by QUARV_STATUS_LEVEL ("CLUSTER", "MACHINE_GROUP",
// "MACHINE", "ACROSS_SUPER", "SUPER", in any case); otherwise the level stays.
void initialQueryLevel(QueryLevel& query_level);
// The same for the first word of an option's list: 0 when it named a level,
// 1 otherwise (also for a missing list or word).
int parseQueryLevel(char*** argv, QueryLevel& query_level);

void set_disp_rec(DISPLAY_RECORD* dispRec, char const* title, int title_set_number, int title_msg_number, int width);
// The width's magnitude becomes at least |new_width| (resp. the text's
// length); its sign stays.
void resize_disp_rec(DISPLAY_RECORD* dispRec, int new_width);
void resize_disp_rec(DISPLAY_RECORD* dispRec, char const* field_str);
// buf becomes the text formatted to the record's width: left-aligned when
// adjType is 0, else right-aligned.
void print_with_width(string& buf, DISPLAY_RECORD* dispRec, char const* field_str, int adjType);
// buf becomes ch_sep repeated |width| times (once for a width of 0 or 1).
void print_separator(string& buf, DISPLAY_RECORD* dispRec, char const* ch_sep);
