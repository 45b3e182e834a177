#pragma once
// qvcheckpriv iwd stdin stdout stderr: whether the identity the program runs
// under can open a step's standard input for reading and its standard output
// and error for writing. A name that begins with "/" is used as it is, any
// other is taken relative to iwd. Exit 0 when all three open, 255 (stdin),
// 254 (stdout) or 253 (stderr) for the first that does not, with one
// priv_perror line; 1 for a usage error. "-v" anywhere prints the version
// line.
//
// The opens never wait on a peer (O_NONBLOCK, O_NOCTTY): a FIFO with no
// writer answers at once. A missing stdout or stderr file is created, mode
// 0666 less the file-creation mask, and never truncated. The program answers
// for one identity, so it refuses to run when its real and effective ids
// differ (a set-user-id copy would create files as its owner).

// The program's whole run; the exit code.
int qvcheckpriv_main(int argc, char** argv);

// 1 when Iwd/fileid (or an absolute fileid) opens with flags and mode (it is
// closed at once), 0 otherwise. EINTR, EIO and ETIMEDOUT are tried again
// after a one-second wait, up to retry_count attempts; the error that ends
// it is printed with priv_perror.
int open_file(char* Iwd, char* fileid, int flags, int mode, int retry_count);

// "<filename>: <system text> (<error>)" through the default printer.
void priv_perror(char* filename, int error);

namespace Qvcheckpriv {
// The open of each attempt and the wait between attempts; tests replace them.
extern int (*openCall)(const char* path, int flags, int mode);
extern void (*waitCall)();
}  // namespace Qvcheckpriv
