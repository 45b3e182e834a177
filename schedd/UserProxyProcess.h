#pragma once
// The schedd's side of the user proxy: starts "<BIN>/qvuserproxy -i LINE" as
// root, gives it the job's credential, drives one conversation with it over
// record streams on its standard input and output (a file relay between the
// transaction stream of a peer schedd and the user's files, a local copy or
// a deletion), collects its acknowledgements and texts into the caller's
// message, and ends it.
//
// It also reparses a job's command file as the user: the child parses it
// and sends the job back on the reparse route (Job::routeFastPath), which
// carries only the steps' variables and their tasks' programs; with filter
// 140 the tasks keep the programs they had.
//
// Results: 0 success; -1 a failure the other side reported; -2 a failure of
// the pipe, the transaction stream or the child; -3 (mergeJobObjects) the
// job object could not be obtained.
//
// Every read from the child is bounded by the stream time-out; its standard
// error is read for at most CLIENT_TIMEOUT and 64 KiB; a child that does not
// end on SIGTERM within CLIENT_TIMEOUT is killed, so the wait thread ends.
//
// Reference counted (get_ref, rel_ref; below zero aborts): the creator
// holds one, childTermination's wait thread another until the child has
// ended; the last release deletes the object.
//
// The argument line's words carry a blank as "%20" and "%" as "%25"
// (encodeWord), so that a word never splits.
#include <mutex>
#include <string>

#include "thread/Process.h"
#include "util/String.h"
#include "util/Vector.h"

class Event;
class FileDesc;
class QvStream;
class RkJob;

class UserProxyProcess : public Process {
public:
    // Local work (copy, delete).
    UserProxyProcess(const string& argument_line, RkJob* job, string& message);
    // Work over a transaction stream (relay) or with a filter code (reparse).
    UserProxyProcess(QvStream* tx_stream, const string& argument_line, RkJob* job, string& message,
                     int filter_tx_code);
    ~UserProxyProcess() override;

    void initialize() override;
    void exec_failure() override;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    int spawnChild();
    int giveChildIdentity();
    int childIsReady();
    int sendUsersJCF(const char* path);
    int getJobObject();
    int routeJobObject();
    int mergeJobObjects(const char* path, int perform_copy);
    int transmitFilesToChild(Vector<string>& destinations, int start_child);
    int transmitFilesFromChild(Vector<string>& sources);
    int doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start_child);
    int doDeleteFiles(Vector<string>& names);
    int receiveAck(const char* kind);
    int childTermination();

    int sendFiles(Vector<string>& names);
    int receiveFiles(Vector<string>& names, int start_child);
    int copyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start_child);
    int deleteFiles(Vector<string>& names);

    // A word of the argument line with its blanks and "%" encoded.
    static std::string encodeWord(const std::string& word);

    const string& commandLine() const { return command_line; }
    const string& argumentLine() const { return argument_line; }
    unsigned sendBufferSize() const { return send_size; }
    unsigned recvBufferSize() const { return recv_size; }

    // The directory of the programs (BIN), the client time-out in seconds
    // (CLIENT_TIMEOUT) and the stream time-out in seconds (0: the
    // framework's); tests replace them.
    static string (*programDirectory)();
    static int (*clientTimeout)();
    static int (*streamTimeout)();

private:
    static void waitAndDeRef(void* self);
    void format(int set, int number, const char* text, ...);
    string& message;
    std::mutex ref_lock;
    int ref_count = 0;
    std::string my_host;
    Event* _event = nullptr;
    string command_line;
    string argument_line;
    FileDesc** fvec;
    RkJob* job;
    int filter_tx_code = -1;
    QvStream* tx_stream = nullptr;
    QvStream* stdin_stream = nullptr;
    QvStream* stdout_stream = nullptr;
    QvStream* stderr_stream = nullptr;
    unsigned send_size = 0;
    unsigned recv_size = 0;
};
