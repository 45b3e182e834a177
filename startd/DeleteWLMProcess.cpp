/*
 * Runs the WLM class deletion helper as a child process and reports how it ended. The constructor
 * derives the helper's path from the startd's own path and keeps the class name as the single
 * argument. spawnChild starts the child and goes straight on to childTermination, which reads its
 * standard error, waits for it and decodes its status. initialize and exec_failure run in the
 * child, so they write to descriptor 2 instead of the log.
 */
#include "DeleteWLMProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Startd.h"
#include "config/QvConfigReader.h"
#include "sdo/stream/FileDesc.h"
#include "util/dprintf.h"

string (*DeleteWLMProcess::startdProgramPath)() = [] {
    return Startd::theStartd ? Startd::theStartd->programPath() : string();
};
int (*DeleteWLMProcess::stderrTimeout)() = [] { return QvConfigReader::getInt("CLIENT_TIMEOUT", 60); };

namespace {

// Async-signal-safe text to standard error, for the child side.
void childSays(const char* a, const char* b, long n, const char* c) {
    char buf[512];
    int len = snprintf(buf, sizeof buf, "%s%s%ld%s", a, b, n, c);
    // snprintf returns the length the full text would need, so a 600 byte message is cut to the
    // 511 bytes that buf really holds.
    if (len > 0) (void)!write(2, buf, static_cast<size_t>(len) < sizeof buf ? len : sizeof buf - 1);
}

}  // namespace

DeleteWLMProcess::DeleteWLMProcess(const char* className) : argument_line(className), fvec(new FileDesc*[3]{}) {
    const string path = startdProgramPath();
    const char* slash = strrchr(path.data(), '/');
    // For "/opt/x/bin/startd" the last slash is at index 10, so the first 10 characters are kept
    // and the helper is "/opt/x/bin/qvdeleteWLMClass".
    const int dir_len = slash ? static_cast<int>(slash - path.data()) : 0;
    // The directory must fit the helper's path buffer; a longer one names no
    // helper and the spawn then fails.
    if (dir_len < 10240 - static_cast<int>(sizeof "/qvdeleteWLMClass"))
        command_line = string(path.data(), dir_len) + "/qvdeleteWLMClass";
}

DeleteWLMProcess::~DeleteWLMProcess() {
    delete _event;
    for (int i = 0; i < 3; ++i) delete fvec[i];
    delete[] fvec;
}

int DeleteWLMProcess::get_ref(const char*) {
    std::lock_guard<std::mutex> g(ref_lock);
    return ++ref_count;
}

int DeleteWLMProcess::rel_ref(const char*) {
    int n;
    {
        // The lock must be released before the delete below, because the mutex is a member of the
        // object.
        std::lock_guard<std::mutex> g(ref_lock);
        n = --ref_count;
    }
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int DeleteWLMProcess::display_ref() {
    std::lock_guard<std::mutex> g(ref_lock);
    return ref_count;
}

void DeleteWLMProcess::initialize() {
    // The user id comes first, since changing the group id may need root's rights. _exit leaves
    // without running the exit handlers inherited from the parent.
    if (geteuid() != 0 && seteuid(0) != 0) {
        childSays("DeleteWLMProcess::initialize", ": Unable to SET_EFFECTIVE_ID(", 0, ")\n");
        _exit(-1);
    }
    if (getegid() != 0 && setegid(0) != 0) {
        childSays("DeleteWLMProcess::initialize", ": Unable to SET_EFFECTIVE_GROUP(", 0, ")\n");
        _exit(-1);
    }
}

void DeleteWLMProcess::exec_failure() {
    char buf[512];
    int len = snprintf(buf, sizeof buf, "%s: Error: exec of %s process failed, errno = %d.\n",
                       "DeleteWLMProcess::exec_failure", command_line.data(), errno);
    if (len > 0) (void)!write(2, buf, static_cast<size_t>(len) < sizeof buf ? len : sizeof buf - 1);
}

int DeleteWLMProcess::spawnChild() {
    if (command_line.empty() || argument_line.empty()) {
        dprintfx(D_ALWAYS, "%s The Startd cannot prepare arguments necessary to spawn the child process.\n",
                 __PRETTY_FUNCTION__);
        return -2;
    }
    string prog = command_line, arg = argument_line;
    char* argv[] = {const_cast<char*>(prog.data()), const_cast<char*>(arg.data()), nullptr};
    // The event and pipes of an earlier run are dropped first, so the same object can spawn again.
    delete _event;
    _event = new Event;
    for (int i = 0; i < 3; ++i) {
        delete fvec[i];
        fvec[i] = nullptr;
    }
    if (open(_event, fvec, prog.data(), argv) < 0) {
        // errno is saved before the logging calls can change it.
        const int e = errno;
        dprintfx(D_ALWAYS, "%s The Startd cannot spawn the process to call %s, errno = %d [%s].\n",
                 __PRETTY_FUNCTION__, command_line.data(), e, strerror(e));
        return -2;
    }
    return childTermination();
}

int DeleteWLMProcess::childTermination() {
    // Its standard error, for at most the configured time.
    string text;
    // The pipe is read before the wait, because a child blocked on a full pipe would never end.
    reportStdErr(fvec[2], "qvdeleteWLMClass", 1, text, stderrTimeout());
    stderr_text = text;
    _event->wait();
    const int status = waitStatus();
    // The low seven bits hold the signal and the next byte the exit code: status 0x0300 gives 3,
    // while 0x0009 means signal 9 and gives -2. Exit codes lie in 0 to 255, so -2 cannot be
    // mistaken for one.
    if ((status & 0x7f) != 0) {
        dprintfx(D_ALWAYS, "\"%s\" died due to signal %d\n\n", "Process to invoke delete_wlm_class", status & 0x7f);
        return -2;
    }
    return (status >> 8) & 0xff;
}
