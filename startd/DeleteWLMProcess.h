#pragma once
// One run of the WLM class deletion helper: "<directory of the startd's
// program path>/qvdeleteWLMClass CLASS", as root, with its standard input,
// output and error on pipes. spawnChild waits for it and answers its exit
// code, or -2 when it could not be run or was ended by a signal.
// Reference counted: the last rel_ref deletes the object.
#include <mutex>

#include "thread/Event.h"
#include "thread/Process.h"
#include "util/String.h"

class FileDesc;

class DeleteWLMProcess : public Process {
public:
    explicit DeleteWLMProcess(const char* className);
    ~DeleteWLMProcess() override;

    int spawnChild();
    int childTermination();

    // Child side: gain root ids before the exec, or exit -1.
    void initialize() override;
    void exec_failure() override;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    const string& commandLine() const { return command_line; }
    // What the helper wrote to its standard error.
    const string& stderrText() const { return stderr_text; }

    // The startd's program path, whose directory holds the helper.
    static string (*startdProgramPath)();
    // How long its standard error is read (seconds).
    static int (*stderrTimeout)();

private:
    std::mutex ref_lock;
    int ref_count = 0;
    Event* _event = nullptr;
    string command_line;
    string argument_line;
    FileDesc** fvec;
    string stderr_text;
};
