#include "thread/Process.h"

#include <unistd.h>

#include "thread/ProcessMgr.h"

Process::Process() : code(initial_code()) {}

Process::~Process() {
    if (process_manager) process_manager->forget(this);
    delete process_args;
}

int Process::execIt() { return execv(process_args->_command, process_args->_arg_array); }

void Process::init_failure() {}
void Process::initialize() {}
void Process::exec_failure() {}
void Process::terminated() {}

void Process::setProcessArgs(ProcessArgs* args) {
    if (args == process_args) return;
    delete process_args;
    process_args = args;
}

int Process::spawnv(SynchronizationEvent* sync, int count, FileDesc** fds, const char* path, char* const* argv) {
    setProcessArgs(new ProcessArgs(SPAWNV, 0, sync, count, fds, path, argv, nullptr));
    assert_manager(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    return process_manager->spawn(this);
}

void Process::handle(int) {
    if (process_manager) process_manager->reap();
}
