#include "DeleteWLMProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
    if (len > 0) (void)!write(2, buf, static_cast<size_t>(len) < sizeof buf ? len : sizeof buf - 1);
}

}  // namespace

DeleteWLMProcess::DeleteWLMProcess(const char* className) : argument_line(className), fvec(new FileDesc*[3]{}) {
    const string path = startdProgramPath();
    const char* slash = strrchr(path.data(), '/');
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
    delete _event;
    _event = new Event;
    // Pipes for the child's 0, 1 and 2; the parent keeps the other ends.
    int in[2], out[2], err[2];
    bool piped = pipe2(in, O_CLOEXEC) == 0;
    if (piped && pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        piped = false;
    }
    if (piped && pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        piped = false;
    }
    if (!piped) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s The Startd cannot spawn the process to call %s, errno = %d [%s].\n",
                 __PRETTY_FUNCTION__, command_line.data(), e, strerror(e));
        return -2;
    }
    FileDesc child_in(in[0]), child_out(out[1]), child_err(err[1]);
    FileDesc* handed[] = {&child_in, &child_out, &child_err};
    fvec[0] = new FileDesc(in[1]);
    fvec[1] = new FileDesc(out[0]);
    fvec[2] = new FileDesc(err[0]);
    const int pid = spawnv(_event, 3, handed, prog.data(), argv);
    if (pid < 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s The Startd cannot spawn the process to call %s, errno = %d [%s].\n",
                 __PRETTY_FUNCTION__, command_line.data(), e, strerror(e));
        return -2;
    }
    child_in.close();
    child_out.close();
    child_err.close();
    return childTermination();
}

int DeleteWLMProcess::childTermination() {
    // Its standard error, for at most the configured time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(stderrTimeout());
    std::string text;
    char buf[1024];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        int n = fvec[2]->read(buf, sizeof buf, static_cast<int>(left));
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    stderr_text = string(text.data(), static_cast<int>(text.size()));
    if (!text.empty()) dprintfx(D_ALWAYS, "%s: %s\n", "qvdeleteWLMClass", stderr_text.data());
    _event->wait();
    const int status = waitStatus();
    if ((status & 0x7f) != 0) {
        dprintfx(D_ALWAYS, "\"%s\" died due to signal %d\n\n", "Process to invoke delete_wlm_class", status & 0x7f);
        return -2;
    }
    return (status >> 8) & 0xff;
}
