#pragma once
// A task, or an sshd, started inside a running parallel step on a host, as a
// remote shell would start it (qvspawn). One connection to the host's startd:
//
//   record 1 (framework stream, header 167 or 241): the step id (string).
//       The startd reads it and hands the connection to the step's starter,
//       or answers one int, -8, when it has no such step or the step is
//       another user's.
//   167: the starter answers one int, 1, once it holds the connection;
//       then record 2: the command text (string) and the io flag (int)
//       (sent earlier, the startd's read of record 1 could take it in). The
//       starter answers one int: 0 started, -7 all tasks started, -9 the
//       step ended. After a 0 the connection carries the task's output as
//       plain bytes until the task ends and the starter closes it. With the
//       io flag the task's standard error joins that output; without it the
//       error goes to the step's error file.
//   241: the starter answers one int, the port its sshd for the step
//       listens on.
//
// Each int answer is one XDR record of its own (record mark 0x80000004 and
// the int, big-endian). For 167 the library reads it straight off the
// socket, so that no byte of the output after it is taken into a buffer.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

// Starts command (a shell line for the step's owner) as a task of step_id
// on host. The descriptor of the task's output (1 or above; the caller
// closes it), or -2 (no connection, or it broke), -7, -8, -9 as above, -1
// for a request without a host, step or command.
int qv_spawn_mpich_task(const char* host, const char* step_id, const char* command, int io_flag);
// Keeps the text of the caller's last spawn error (traced).
void qv_spawn_mpich_error(const char* text);
// The text given last; empty when none was.
const char* qv_spawn_mpich_last_error();

class SpawnMpichOutboundTransaction : public OutboundTransAction {
public:
    SpawnMpichOutboundTransaction(const string& step_id, const string& command, int io_flag);
    ~SpawnMpichOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempt) override;

    // The answer (-2 until one came) and, for 0, the output's descriptor,
    // handed over once.
    int answer() const { return _answer; }
    int takeOutput();

private:
    string _step_id;
    string _command;
    int _io_flag;
    int _answer = -2;
    int _output = -1;
};

class SpawnSSHDOutboundTransaction : public OutboundTransAction {
public:
    // *port becomes the answer: the sshd's port, -8, or stays as it was
    // when none came.
    SpawnSSHDOutboundTransaction(const string& step_id, int* port);
    void do_command() override;
    int reInit(int attempt) override;

private:
    string _step_id;
    int* _port;
    int _answer = 0;
};

// The startd's stream port of this cluster.
int qvSpawnStartdPort();
