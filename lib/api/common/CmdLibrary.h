#pragma once
// The library calls the commands' frame makes: job step identifiers from
// command-line words, host name completion, the invoking user and the
// argument check.
#include "util/String.h"

// A job step identifier as a command line gives it. A list of them ends with
// an element whose cluster is 0.
struct PROC_ID {
    int cluster = 0;               // job number
    int proc = 0;                  // step number; -1: the whole job
    char* from_host = nullptr;     // the host that numbered the job
};

// Parses "host.job.step", "host.job", "job.step" or "job":
//   - when the last two dot-separated words are all digits and there are
//     more words before them, those words (dots and all) are the host, then
//     the job and the step: "node1.dom.12.0";
//   - two words that are both all digits are job.step on the local host;
//   - otherwise the last word must be all digits: the words before it are
//     the host and the identifier names the whole job (proc -1); a single
//     all-digit word is a job of the local host.
// The job number must be above 0, numbers must fit an int, and no word may
// be empty. The local host is HostResolver::localName(). Null for a
// malformed word. The result and its host text belong to the calling
// thread and stay valid until its next call.
PROC_ID* ConvertToProcId(const char* word);

// Completes name in place to the form the cluster uses: the name the hosts
// file (else the resolver) gives for the host's address. A name that does
// not resolve stays as it is. Returns name.
string& adjustHostName(string& name);

// The name of the real user (not the effective one, which a set-user-id
// program changes): 0, or -1 with name empty when the user has no entry.
int getUserID(string& name);

// 0 when text holds printable ASCII only (blank to tilde), else 1; a null
// text is valid. Prints nothing: the caller says what it makes of it.
int nls_verify_string(const char* caller_name, const char* text);
