/*
 * Starts the proxy child, talks to it over two record streams and ends it. spawnChild() must
 * succeed first, because it creates both streams; giveChildIdentity() follows, and then the work
 * itself: a relay, a local copy, a deletion or a reparse. A failing step usually replaces the
 * caller's message through format() and may append the child's own reason. sendFiles(),
 * receiveFiles(), copyLocalFiles() and deleteFiles() wrap a whole run, while mergeJobObjects() can
 * leave the child running for a later copy. childTermination() leaves the final wait to a thread,
 * and the reference count keeps the object alive for it.
 */
#include "schedd/UserProxyProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "fwork/PipeFileDesc.h"
#include "fwork/PipedNetFile.h"
#include "job/Credential.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/UserProxyProcessMessages.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "util/Catalog.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace M = UserProxyProcessMsg;

// These hooks are plain function pointers, so a replacement must be an ordinary function or a
// lambda without captures. The directory is read in the constructor, the time-outs only when they
// are needed.
string (*UserProxyProcess::programDirectory)() = [] { return QvConfigReader::getString("BIN"); };
int (*UserProxyProcess::clientTimeout)() = [] { return QvConfigReader::getInt("CLIENT_TIMEOUT", 60); };
int (*UserProxyProcess::streamTimeout)() = [] { return 0; };

namespace {

constexpr const char* Fn = "UserProxyProcess";

// Writes straight to descriptor 2 without a stdio buffer, so the text is not lost when
// initialize() calls _exit() right after it. A short or failed write is ignored, since there is
// nowhere left to report it.
void childSays(const char* text) { (void)!::write(2, text, std::strlen(text)); }

}  // namespace

// Encoding "%" as well keeps the result reversible: "a b" becomes "a%20b", while a word that
// already contains "%20" becomes "%2520". Other white space, such as a tab, passes unchanged.
std::string UserProxyProcess::encodeWord(const std::string& word) {
    std::string out;
    for (char c : word) {
        if (c == ' ')
            out += "%20";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// Leaves the transaction stream null, so an object built this way must not be used for sendFiles()
// or receiveFiles(), which read and write that stream for each file.
UserProxyProcess::UserProxyProcess(const string& argument_line_, RkJob* job_, string& message_)
    : UserProxyProcess(nullptr, argument_line_, job_, message_, -1) {}

// The message is held by reference and must outlive every call that can report a failure. The
// three descriptor slots start as null, so the destructor can delete them even if no child was
// spawned. The transaction stream and the job remain the caller's; the destructor leaves them
// alone.
UserProxyProcess::UserProxyProcess(QvStream* tx, const string& argument_line_, RkJob* job_, string& message_,
                                   int filter)
    : message(message_), my_host(HostResolver::localName().data()), argument_line(argument_line_),
      fvec(new FileDesc*[3]{}), job(job_), filter_tx_code(filter), tx_stream(tx) {
    command_line = programDirectory();
    command_line += "/qvuserproxy";
}

UserProxyProcess::~UserProxyProcess() {
    delete stdin_stream;
    delete stdout_stream;
    delete _event;
    // The streams own the first two descriptor objects.
    if (stdin_stream == nullptr) delete fvec[0];
    if (stdout_stream == nullptr) delete fvec[1];
    delete fvec[2];
    delete[] fvec;
}

// The count starts at 0, so the creator has to call this before childTermination(). Without that
// reference the wait thread's release could be the last one and delete the object while the caller
// still uses it.
int UserProxyProcess::get_ref(const char* label) {
    int n;
    {
        // The new count is copied under the lock, so the log line shows this caller's own value
        // even if another thread changes the count meanwhile.
        std::lock_guard<std::mutex> g(ref_lock);
        n = ++ref_count;
    }
    dprintfx(D_REFCOUNT, "+REF(UserProxyProcess): count incremented to %d, label %s, child %d.\n", n,
             label ? label : "", pid());
    return n;
}

// May delete the object, so a caller must not touch it afterwards unless it holds another
// reference.
int UserProxyProcess::rel_ref(const char* label) {
    int n;
    {
        std::lock_guard<std::mutex> g(ref_lock);
        n = --ref_count;
    }
    dprintfx(D_REFCOUNT, "-REF(UserProxyProcess): count decremented to %d, label %s, child %d.\n", n,
             label ? label : "", pid());
    if (n < 0) std::abort();
    // Runs after the lock guard's scope has closed, because ref_lock is a member and destroying a
    // locked mutex is undefined behaviour. Only the caller that brought the count to exactly 0
    // gets here with n == 0.
    if (n == 0) delete this;
    return n;
}

int UserProxyProcess::display_ref() {
    std::lock_guard<std::mutex> g(ref_lock);
    return ref_count;
}

// Replaces the message rather than adding to it, so the child's reason must be appended after this
// call. The arguments must match the conversions in the text, in type and order. Output beyond
// 8191 characters is cut off. The buffer is filled before the message changes, so an argument may
// point into the old message.
void UserProxyProcess::format(int set, int number, const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, Catalog::text(set, number, text), ap);
    va_end(ap);
    message = string(buf);
}

void UserProxyProcess::initialize() {
    // seteuid() is tried only if the effective id is not already 0. It changes the effective id to
    // root; a failure ends the process here, before it can go on under the wrong id.
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "UserProxyProcess::initialize", 0);
        childSays(buf);
        ::_exit(-1);
    }
}

void UserProxyProcess::exec_failure() {
    char buf[10400];
    // errno is read while the arguments are evaluated, before the write in childSays() can change
    // it.
    std::snprintf(buf, sizeof buf, "%s: Error: exec of %s process failed, errno = %d.\n",
                  "UserProxyProcess::exec_failure", command_line.data(), errno);
    childSays(buf);
}

// Returns 0 with both streams ready, or -2 with the reason in the message. The child gets exactly
// two arguments after its program name, "-i" and the whole argument line as one string, so the
// words in that line are not split here.
int UserProxyProcess::spawnChild() {
    const char* fn = __PRETTY_FUNCTION__;
    string prog = command_line, dash_i("-i"), line = argument_line;
    if (prog.length() == 0 || line.length() == 0) {
        char buf[1024];
        std::snprintf(buf, sizeof buf,
                      "%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child "
                      "process.\n",
                      "", my_host.c_str());
        message = string(buf);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, message.data());
        return -2;
    }
    // The array points into the local strings above, which therefore have to live until open() has
    // returned.
    char* argv[] = {const_cast<char*>(prog.data()), const_cast<char*>(dash_i.data()), const_cast<char*>(line.data()),
                    nullptr};
    delete _event;
    _event = new Event;
    if (open(_event, fvec, prog.data(), argv) < 0) {
        // Saved at once, because the catalog lookup and the formatting below may overwrite errno.
        const int e = errno;
        format(M::NoSpawn.set, M::NoSpawn.number, M::NoSpawn.text, "", my_host.c_str(), prog.data(), e,
               std::strerror(e));
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, message.data());
        return -2;
    }
    // The ends of the conversation's pipes are this process's alone.
    for (int i = 0; i < 2; ++i) {
        // The descriptor is taken out of the old wrapper before that is deleted, so the pipe end
        // stays open for the new one. The loop stops at 2: fvec[2] keeps its wrapper, which
        // reportStdErr() uses later.
        const int fd = fvec[i]->detach_fd();
        delete fvec[i];
        fvec[i] = new PipeFileDesc(fd);
    }
    send_size = NetRecordStream::xdrSendBlockSize();
    recv_size = NetRecordStream::xdrRecvBlockSize();
    // From here on the stream owns fvec[0], and the other one fvec[1]; the destructor relies on
    // this to avoid deleting a descriptor object twice. Directions are seen from this side: it
    // encodes to the child's input and decodes from its output.
    stdin_stream = new QvStream(fvec[0], streamTimeout(), send_size, recv_size);
    stdin_stream->setCommonVersion(238);
    stdin_stream->encode();
    stdout_stream = new QvStream(fvec[1], streamTimeout(), send_size, recv_size);
    stdout_stream->setCommonVersion(238);
    stdout_stream->decode();
    return 0;
}

// Returns 1 for ready and 0 for anything else, unlike the 0 and negative results of its
// neighbours, so giveChildIdentity() has to convert it. A flag of 0 is followed by a reason text
// from the child.
int UserProxyProcess::childIsReady() {
    int ready = 0;
    stdout_stream->decode();
    if (!stdout_stream->route(ready)) {
        format(M::NoReadyFlag.set, M::NoReadyFlag.number, M::NoReadyFlag.text, "", my_host.c_str());
        return 0;
    }
    if (ready != 0) return 1;
    format(M::CannotContinue.set, M::CannotContinue.number, M::CannotContinue.text, "", my_host.c_str());
    string reason;
    if (!stdout_stream->route(reason)) {
        char buf[1024];
        // Built in a local buffer and not with format(), which would replace the CannotContinue
        // text just set. The message then holds that text followed by this one.
        std::snprintf(buf, sizeof buf, Catalog::text(M::NoReason.set, M::NoReason.number, M::NoReason.text), "",
                      my_host.c_str());
        reason = string(buf);
    }
    message += reason;
    return 0;
}

// Sends the job's credential as one record and waits for the child's ready flag. A missing job or
// credential fails with -2 before anything is written. It must come before the file lists and the
// command file.
int UserProxyProcess::giveChildIdentity() {
    const char* fn = __PRETTY_FUNCTION__;
    Credential* cred = job != nullptr ? job->credential() : nullptr;
    const char* user = cred != nullptr ? cred->userName().data() : "";
    dprintfx(D_ALWAYS, "(MUSTER) %s: Writing user %s credential to qvuserproxy child process.\n", fn, user);
    stdin_stream->encode();
    Element* e = cred;
    if (cred == nullptr || !stdin_stream->route(e) || !stdin_stream->endofrecord(TRUE)) {
        format(M::NoCredential.set, M::NoCredential.number, M::NoCredential.text, "", my_host.c_str(), user);
        return -2;
    }
    dprintfx(D_ALWAYS, "(MUSTER) %s: Reading ready to read list flag from qvuserproxy process.\n", fn);
    return childIsReady() == 1 ? 0 : -2;
}

// Maps the child's answer to a result: 1 gives 0, -1 gives -1, and 0 gives -2 with the child's
// reason appended. An unreadable answer is also -2. An answer of -1 leaves the message as it was.
// The kind only selects the text: "delete" has its own, and any other word gets the copy text.
int UserProxyProcess::receiveAck(const char* kind) {
    int ack = 0;
    stdout_stream->decode();
    if (!stdout_stream->skiprecord() || !stdout_stream->route(ack)) {
        format(M::NoAck.set, M::NoAck.number, M::NoAck.text, "", my_host.c_str());
        return -2;
    }
    dprintfx(D_FULLDEBUG, "%s: received ack = %d from qvuserproxy.\n", __PRETTY_FUNCTION__, ack);
    if (ack == -1) return -1;
    if (ack != 0) return 0;
    if (std::strcmp(kind, "delete") == 0)
        format(M::NotAllDeleted.set, M::NotAllDeleted.number, M::NotAllDeleted.text, "", my_host.c_str());
    else
        format(M::NotAllCopied.set, M::NotAllCopied.number, M::NotAllCopied.text, "", my_host.c_str());
    string reason;
    if (!stdout_stream->route(reason)) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, Catalog::text(M::NoReason.set, M::NoReason.number, M::NoReason.text), "",
                      my_host.c_str());
        reason = string(buf);
    }
    message += reason;
    return -2;
}

// Sends the command file once the child has asked for it with a nonzero flag. The result is 0 or
// -1, with the message set on failure.
int UserProxyProcess::sendUsersJCF(const char* path) {
    const char* fn = __PRETTY_FUNCTION__;
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        format(M::CannotStart.set, M::CannotStart.number, M::CannotStart.text, "", my_host.c_str());
        dprintfx(D_ALWAYS, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", fn, my_host.c_str(),
                 path);
        return -1;
    }
    int ready = 0, rc = 0;
    stdout_stream->decode();
    if (!stdout_stream->skiprecord() || !stdout_stream->route(ready) || ready == 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error occured reading the ready flag from qvuserproxy. Received ready = %d\n",
                 fn, ready);
        format(M::CannotStart.set, M::CannotStart.number, M::CannotStart.text, "", my_host.c_str());
        rc = -1;
    } else {
        try {
            stdout_stream->skiprecord();
            PipedNetFile f(string(path), fd, stdout_stream, stdin_stream);
            stdin_stream->encode();
            f.sendFile();
        } catch (const QvError& err) {
            format(M::TransmitError.set, M::TransmitError.number, M::TransmitError.text, "", my_host.c_str(), path);
            // explain() runs after format(), whose text ends in a colon and introduces the cause.
            err.explain(message);
            rc = -1;
        }
    }
    ::close(fd);
    return rc;
}

// The child's flag decides what follows: 1 means the job object comes next, 2 means the parse
// failed and its error output is collected, and any other value is taken as a mismatch in step
// counts. mergeJobObjects() turns each failure here into -3.
int UserProxyProcess::getJobObject() {
    const char* fn = __PRETTY_FUNCTION__;
    int flag = 0;
    stdout_stream->decode();
    if (!stdout_stream->skiprecord() || !stdout_stream->route(flag)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error occurred reading ready flag from qvuserproxy process.\n", fn);
        format(M::ParseError.set, M::ParseError.number, M::ParseError.text, "", my_host.c_str());
        return -1;
    }
    switch (flag) {
    case 1:
        return routeJobObject();
    case 2:
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: qvuserproxy process returned ready flag %d indicating an error occurred during "
                 "parse.\n",
                 fn, flag);
        format(M::ParseError.set, M::ParseError.number, M::ParseError.text, "", my_host.c_str());
        reportStdErr(fvec[2], fn, 1, message, clientTimeout());
        return -1;
    default:
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: qvuserproxy process returned ready flag %d indicating the step counts do not match "
                 "between reparsed job object and submitting cluster's job object.\n",
                 fn, flag);
        format(M::ParseError.set, M::ParseError.number, M::ParseError.text, "", my_host.c_str());
        return -1;
    }
}

namespace {

// The daemon's record of the step, when the daemon knows it (a reference
// the caller releases).
ScheddStep* recordOf(Step* step) {
    auto* rk = dynamic_cast<RkStep*>(step);
    if (rk == nullptr || RkDaemon::theRkDaemon == nullptr) return nullptr;
    return RkDaemon::theRkDaemon->findStep(rk, "UserProxyProcess::routeJobObject");
}

}  // namespace

// Decodes the reparsed job into the existing object while holding the job's lock. Each way out has
// to unlock it, including the early returns.
int UserProxyProcess::routeJobObject() {
    const char* fn = __PRETTY_FUNCTION__;
    job->lock();
    // With filter 140 the tasks keep their programs: the master task's values
    // go aside (also on the step's record) and come back after the decode.
    std::vector<std::unique_ptr<TaskVars>> saved;
    JobStep::cursor_t link = nullptr;
    if (filter_tx_code == 140) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Walking each step in the job: clearing the environment variable vector, saving the "
                 "master tasks TaskVars and resetting the blocking value.\n",
                 fn);
        for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link)) {
            StepVars& v = s->getStepVars();
            v.environment.clear();
            Task* master = s->masterTask();
            // A step without a master task still gets a null entry, so that saved[i] belongs to
            // the i-th step in the second walk. That walk treats a null entry as an error.
            saved.emplace_back(master != nullptr ? new TaskVars(master->taskVars()) : nullptr);
            if (master != nullptr) {
                if (ScheddStep* ss = recordOf(s)) {
                    // The step's record gets a copy of its own, separate from the one in saved,
                    // which is destroyed when this method returns.
                    ss->taskVars(new TaskVars(master->taskVars()));
                    ss->rel_stepRef("UserProxyProcess::routeJobObject");
                }
            }
            v.blocking = 0;
            v.blockingType = 0;
        }
    }
    stdout_stream->decode();
    // The mask keeps the filter code within the low 24 bits, so it cannot disturb higher flag
    // bits. Code 140 contributes 0x8C, and the default -1 contributes 0xFFFFFF.
    stdout_stream->routeFlag(Job::ReparseRoute | (static_cast<RouteFlag_t>(filter_tx_code) & 0xFFFFFFu));
    if (!stdout_stream->skiprecord() || !job->routeFastPath(*stdout_stream)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error occurred during transmission of Job object from the qvuserproxy process.\n",
                 fn);
        format(M::ParseError.set, M::ParseError.number, M::ParseError.text, "", my_host.c_str());
        job->unlock();
        return -1;
    }
    if (filter_tx_code == 140) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Walking each step in the updated job and restoring the TaskVars.\n", fn);
        size_t i = 0;
        link = nullptr;
        for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link), ++i) {
            // Catches a decoded job with more steps than before: with two saved entries, a third
            // step arrives with i = 2 and fails.
            if (i >= saved.size() || saved[i] == nullptr) {
                format(M::ParseError.set, M::ParseError.number, M::ParseError.text, "", my_host.c_str());
                job->unlock();
                return -1;
            }
            // Every task of the step receives the values saved from its master task, not only the
            // master itself.
            for (Task* t : s->allTasks()) t->taskVars(*saved[i]);
            StepVars& v = s->getStepVars();
            v.clusterOption(string(v.clusterOption()));
        }
    }
    job->unlock();
    return 0;
}

// Needs a child already started by spawnChild(). Returns 0, -2 if the identity step failed, -1 if
// the command file could not be sent, or -3 if no job came back. With a nonzero perform_copy the
// child is left running, even after a failure, and the caller has to end it.
int UserProxyProcess::mergeJobObjects(const char* path, int perform_copy) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_ALWAYS, "(MUSTER) %s: calling giveChildIdentity, users_jcf = %s\n", fn, path);
    int rc = giveChildIdentity();
    if (rc != 0) {
        // The child's reason follows the schedd's own text.
        const string reason = message;
        format(M::CannotStart.set, M::CannotStart.number, M::CannotStart.text, "", my_host.c_str());
        message += reason;
        rc = -2;
    } else if ((rc = sendUsersJCF(path)) == 0) {
        if (getJobObject() != 0) rc = -3;
    }
    if (!perform_copy) childTermination();
    return rc;
}

namespace {

// Puts all lists into a single record in the order given, so a local copy sends its sources before
// its destinations.
bool writeLists(QvStream* s, std::initializer_list<Vector<string>*> lists) {
    s->encode();
    for (Vector<string>* l : lists)
        if (!route_vector(*s, *l)) return false;
    return s->endofrecord(TRUE);
}

// Moves to the next record before reading, so each flag has to arrive in a record of its own.
// After a failure v should not be relied on; the relay loops reset it to 0.
bool readInt(QvStream* s, int& v) {
    s->decode();
    return s->skiprecord() && s->route(v);
}

bool writeInt(QvStream* s, int v) {
    s->encode();
    return s->route(v) && s->endofrecord(TRUE);
}

}  // namespace

// Relays files from the transaction stream to the child. For each file the peer's flag is read,
// then the child's, and the child's is passed back to the peer before any data moves. A zero
// start_child means the child already has its identity.
int UserProxyProcess::transmitFilesToChild(Vector<string>& destinations, int start_child) {
    const char* fn = __PRETTY_FUNCTION__;
    if (start_child) {
        if (const int rc = giveChildIdentity(); rc != 0) return rc;
    }
    if (!writeLists(stdin_stream, {&destinations})) {
        format(M::NoLists.set, M::NoLists.number, M::NoLists.text, "", my_host.c_str());
        return -2;
    }
    int result = 0;
    bool pipe_ok = true, tx_ok = true;
    // Taking the minimum keeps the more severe result: -1 with an answer of -2 becomes -2, and -2
    // with an answer of 0 stays -2.
    const auto ack = [&] { result = std::min(result, receiveAck("copy")); };
    for (int i = 0; i < destinations.size() && result == 0; ++i) {
        const char* name = destinations[i].data();
        int sender_ready = 0;
        if (!readInt(tx_stream, sender_ready)) {
            format(M::NoTxReady.set, M::NoTxReady.number, M::NoTxReady.text, "", my_host.c_str(), name);
            return -2;
        }
        if (sender_ready == 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Sender is NOT READY to transmit file %s.\n", fn, name);
            result = -1;
            if (pipe_ok) ack();
            return result;
        }
        int child_ready = 0;
        if (!readInt(stdout_stream, child_ready)) {
            format(M::NoChildReadyToReceive.set, M::NoChildReadyToReceive.number, M::NoChildReadyToReceive.text, "",
                   my_host.c_str(), name);
            pipe_ok = false;
            child_ready = 0;
            result = -2;
        } else if (child_ready <= 0) {
            result = -2;
        }
        // Sent even if the child failed or could not be read, in which case it is 0 or negative,
        // so the peer learns that this file will not be accepted.
        if (!writeInt(tx_stream, child_ready)) {
            format(M::NoTxStatusReceive.set, M::NoTxStatusReceive.number, M::NoTxStatusReceive.text, "",
                   my_host.c_str(), name);
            return -2;
        }
        if (result != 0) {
            if (pipe_ok) ack();
            return result;
        }
        tx_stream->decode();
        if (!tx_stream->skiprecord()) {
            format(M::NoForward.set, M::NoForward.number, M::NoForward.text, "", my_host.c_str(), name);
            return -2;
        }
        try {
            PipedNetFile::forwardFileToPipe(*tx_stream, *stdin_stream);
        } catch (const QvError& e) {
            // A failure of the file itself gives -1, a failure of a stream -2. The side flags show
            // which stream broke: here the transaction stream is read and the pipe is written.
            result = (e.code() & QvError::FileFailed) ? -1 : -2;
            if (e.code() & PipedNetFile::ReadSide) tx_ok = false;
            if (e.code() & PipedNetFile::WriteSide) pipe_ok = false;
            format(M::TransmitError.set, M::TransmitError.number, M::TransmitError.text, "", my_host.c_str(), name);
            e.explain(message);
        }
        if (pipe_ok && tx_ok) ack();
    }
    if (!tx_ok) return result;
    // Read in addition to the answer after each file, so three files that succeed take four
    // acknowledgements and an empty list takes one.
    if (pipe_ok) ack();
    return result;
}

// Relays files from the child to the transaction stream, with the roles of the two sides reversed.
// Unlike the other direction, it reads a single acknowledgement, after the last file.
int UserProxyProcess::transmitFilesFromChild(Vector<string>& sources) {
    const char* fn = __PRETTY_FUNCTION__;
    if (const int rc = giveChildIdentity(); rc != 0) return rc;
    if (!writeLists(stdin_stream, {&sources})) {
        format(M::NoLists.set, M::NoLists.number, M::NoLists.text, "", my_host.c_str());
        return -2;
    }
    int result = 0;
    bool pipe_ok = true, tx_ok = true;
    for (int i = 0; i < sources.size() && result == 0; ++i) {
        const char* name = sources[i].data();
        int child_ready = 0;
        if (!readInt(stdout_stream, child_ready)) {
            format(M::NoChildReadyToSend.set, M::NoChildReadyToSend.number, M::NoChildReadyToSend.text, "",
                   my_host.c_str(), name);
            pipe_ok = false;
            child_ready = 0;
        }
        if (child_ready == 0) result = -2;
        if (!writeInt(tx_stream, child_ready)) {
            format(M::NoTxStatusSend.set, M::NoTxStatusSend.number, M::NoTxStatusSend.text, "", my_host.c_str(),
                   name);
            return -2;
        }
        // Leaves the loop instead of returning, so that the acknowledgement below can still bring
        // the child's reason while the pipe works. The peer has already been sent the 0.
        if (result == -2) break;
        int receiver_ready = 0;
        if (!readInt(tx_stream, receiver_ready)) {
            format(M::NoTxReady.set, M::NoTxReady.number, M::NoTxReady.text, "", my_host.c_str(), name);
            return -2;
        }
        if (receiver_ready == 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Receiver is NOT READY to transmit file %s.\n", fn, name);
            result = -1;
            // The child sends the file once it is ready: pass over that
            // record, so that the final acknowledgement is read as one.
            int64_t size = 0;
            stdout_stream->decode();
            if (!stdout_stream->skiprecord() || !stdout_stream->route(size) || !stdout_stream->skiprecord())
                pipe_ok = false;
            break;
        }
        stdout_stream->decode();
        if (!stdout_stream->skiprecord()) {
            format(M::NoPipeRead.set, M::NoPipeRead.number, M::NoPipeRead.text, "", my_host.c_str(), name);
            return -2;
        }
        try {
            PipedNetFile::forwardFileToSocket(*stdout_stream, *tx_stream);
        } catch (const QvError& e) {
            result = (e.code() & QvError::FileFailed) ? -1 : -2;
            // The sides are swapped compared with transmitFilesToChild(): here the pipe is read
            // and the transaction stream is written.
            if (e.code() & PipedNetFile::ReadSide) pipe_ok = false;
            if (e.code() & PipedNetFile::WriteSide) tx_ok = false;
            format(M::TransmitError.set, M::TransmitError.number, M::TransmitError.text, "", my_host.c_str(), name);
            e.explain(message);
        }
        tx_stream->decode();
        tx_stream->skiprecord();
    }
    // Skipped once either stream has failed, so the result and message of that failure stand.
    if (pipe_ok && tx_ok) result = std::min(result, receiveAck("copy"));
    return result;
}

int UserProxyProcess::doCopyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start_child) {
    if (start_child) {
        if (const int rc = giveChildIdentity(); rc != 0) return rc;
    }
    if (!writeLists(stdin_stream, {&sources, &destinations})) {
        format(M::NoLists.set, M::NoLists.number, M::NoLists.text, "", my_host.c_str());
        return -2;
    }
    const int ack = receiveAck("copy");
    // Folds -1 into -2, so that the caller also logs a failure reported by the child as -1.
    return ack < 0 ? -2 : ack;
}

int UserProxyProcess::doDeleteFiles(Vector<string>& names) {
    if (const int rc = giveChildIdentity(); rc != 0) return rc;
    if (!writeLists(stdin_stream, {&names})) {
        format(M::NoLists.set, M::NoLists.number, M::NoLists.text, "", my_host.c_str());
        return -2;
    }
    const int ack = receiveAck("delete");
    return ack < 0 ? -2 : ack;
}

// Runs on its own thread and owns the reference taken in childTermination(). It never touches the
// message, whose owner may be gone by then.
void UserProxyProcess::waitAndDeRef(void* self) {
    auto* p = static_cast<UserProxyProcess*>(self);
    // A child that ignores SIGTERM is killed once the client time-out has passed.
    if (!p->_event->waitFor(p->clientTimeout() * 1000)) {
        p->kill(SIGKILL);
        p->_event->wait();
    }
    // Meant for the log only; another thread can change the count before the release below.
    const int n = p->display_ref() - 1;
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n",
             "static void UserProxyProcess::waitAndDeRef(void*)", n);
    // Has to be the last statement, since it may delete the object p points to.
    p->rel_ref("UserProxyProcess::waitAndDeRef");
}

// Sends SIGTERM, collects the child's error output into the message, and leaves the wait to a
// thread so the caller is not held until the child ends. Returns 0 even if that thread cannot be
// started.
int UserProxyProcess::childTermination() {
    const char* fn = __PRETTY_FUNCTION__;
    if (_event == nullptr) return 0;
    kill(SIGTERM);
    reportStdErr(fvec[2], fn, 1, message, clientTimeout());
    // Taken before the thread starts; otherwise the thread could release a reference that had not
    // been counted yet.
    const int n = get_ref(fn);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", fn, n);
    ThreadAttrs attrs;
    const int rc = Thread::start(attrs, waitAndDeRef, this, 0, "UserProxyProcess::waitAndDeRef");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        // No thread exists to give the reference back, so it is released here.
        rel_ref(fn);
    }
    return 0;
}

// The child is ended whether or not the relay succeeded, but not if it never started. Only -2 is
// logged here; -1 goes back to the caller without a log line. The creator's reference is not
// released.
int UserProxyProcess::sendFiles(Vector<string>& names) {
    int rc = spawnChild();
    if (rc == 0) {
        rc = transmitFilesFromChild(names);
        childTermination();
    }
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.data());
    return rc;
}

// A zero start_child continues with a running child that already has its identity, such as one
// left by mergeJobObjects() with a nonzero perform_copy. That child is ended here too.
int UserProxyProcess::receiveFiles(Vector<string>& names, int start_child) {
    int rc = start_child ? spawnChild() : 0;
    if (rc == 0) {
        rc = transmitFilesToChild(names, start_child);
        childTermination();
    }
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.data());
    return rc;
}

int UserProxyProcess::copyLocalFiles(Vector<string>& sources, Vector<string>& destinations, int start_child) {
    int rc = start_child ? spawnChild() : 0;
    if (rc == 0) {
        rc = doCopyLocalFiles(sources, destinations, start_child);
        childTermination();
    }
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.data());
    return rc;
}

int UserProxyProcess::deleteFiles(Vector<string>& names) {
    int rc = spawnChild();
    if (rc == 0) {
        rc = doDeleteFiles(names);
        childTermination();
    }
    if (rc == -2) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.data());
    return rc;
}
