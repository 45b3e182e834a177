#include "schedd/SendExecutableInboundTransaction.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "fwork/NetFile.h"
#include "job/Job.h"
#include "queue/JobQueue.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/LogText.h"
#include "util/dprintf.h"

SendExecutableInboundTransaction::~SendExecutableInboundTransaction() = default;

void SendExecutableInboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return;
    stream->decode();
    if (!stream->route(sid)) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    ScheddStep* ss = d->findStep(sid, "SendExCmd::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", logText(sid).c_str());
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@  SEND_EXECUTABLE to starter stepid %s\n", sid.c_str());
    RkStep* step = ss->step();
    // Steps carry no task model yet: the master task runs executable 0.
    const int index = 0;
    char path[4096];
    snprintf(path, sizeof path, "%s/job%06d.ickpt.%d", d->spool().spoolDirectory().c_str(),
             step->job() ? step->job()->queueKey() : 0, index);
    step->executableShareLock(__PRETTY_FUNCTION__);
    int fd = -1;
    // The job queue's copy, sent from memory; a spool file otherwise (large
    // executables, and spools written before the queue held them).
    std::string bytes;
    JobQueue* q = d->spool().jobQueue();
    if (q != nullptr && step->job() != nullptr && q->executable(step->job()->queueKey(), index, bytes) == 1) {
        fd = ::memfd_create("qv-executable", MFD_CLOEXEC);
        if (fd >= 0 && (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                        ::lseek(fd, 0, SEEK_SET) != 0)) {
            ::close(fd);
            fd = -1;
        }
    } else {
        struct stat st;
        if (::stat(path, &st) != 0)
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", sid.c_str());
        else
            fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    int code = fd >= 0 ? 1 : 0;
    stream->skiprecord();
    stream->encode();
    if (stream->route(code) && stream->endofrecord(1))
        dprintfx(D_DAEMON, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", sid.c_str());
    else
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", sid.c_str());
    if (code == 0) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", sid.c_str(), path, "");
    } else {
        NetFile f{string(path)};
        const int64_t n = f.sendFile(*stream, fd);
        if (n < 0)
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", sid.c_str(), path, errno);
        else
            dprintfx(D_DAEMON, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", sid.c_str(),
                     static_cast<unsigned long long>(n));
        ::close(fd);
    }
    step->executableUnLock(__PRETTY_FUNCTION__);
    ss->rel_stepRef("SendExCmd::do_command->findStep");
}
