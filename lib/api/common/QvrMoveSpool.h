#pragma once
// Moving the jobs of a spool to another schedd (qvrmovespool). The spool is
// read as its own schedd stored it (the job queue, or the old two-file
// spool), only to read: it is never written. Each job goes to the target
// schedd as 156 (MoveSpoolClient), and the schedd's result for it comes back
// on a port of this process, from the target's address only.
class QvError;

enum qvr_move_spool_data { QVR_MOVE_SPOOL_JOBS = 0 };

struct qvr_move_spool_param {
    // Null-terminated; exactly one host.
    char** schedd_host;
    char* spool_directory;
    qvr_move_spool_data data;
};

// Called once per job with its id, 0 when it was transferred (else the
// schedd's code, or -1 when no result came), and an error object whose text
// is the schedd's message (the callback does not keep it).
typedef void (*qvr_move_spool_callback)(char* jobid, int rc, QvError** messageObj);

// Moves the jobs of each record of the null-terminated list. 0 when every
// job was transferred; 1 when one was not (each reported through the
// callback); another nonzero result with *errObj a new error object when a
// record cannot be worked at all (no job queue, no port for the results).
int qvr_move_spool(void* handle, qvr_move_spool_param** params, qvr_move_spool_callback cb, QvError** errObj);
