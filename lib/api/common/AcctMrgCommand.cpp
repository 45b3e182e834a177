/*
 * Fetches a schedd's history over the network and appends it to one merged file in the configured
 * directory. sendTransaction receives each history into a temporary file through
 * GetHistoryOutboundTransaction, whose do_command leaves an outcome that is then turned into a
 * return code. The merged file is opened at the first history received and shared by later calls,
 * so buildFileName must run before sendTransaction. Received data is synced to disk before it is
 * acknowledged, because the acknowledgement lets the schedd empty its own copy.
 */
#include "api/common/AcctMrgCommand.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/CmdLibrary.h"
#include "api/common/QvrQuery.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/NetFile.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

// `fd` is borrowed: the transaction writes and syncs it, and the caller closes it. `limit` is the
// most bytes it may receive.
GetHistoryOutboundTransaction::GetHistoryOutboundTransaction(bool reservation, int fd, int64_t limit)
    : OutboundTransAction(GetHistoryCmd, SockStream), _reservation(reservation), _fd(fd), _limit(limit) {
    origin(QV_XactCommand);
    destination(QV_XactSchedd);
}

// Sends which history is wanted, reads the answer, and only for answer 1 receives the file and
// acknowledges it. Each way out sets _outcome, which the caller reads afterwards.
void GetHistoryOutboundTransaction::do_command() {
    stream->encode();
    int flag = _reservation ? 1 : 0;
    if (!stream->route(flag) || !stream->endofrecord(TRUE)) {
        _outcome = SendFailed;
        status_ = 0;
        return;
    }
    stream->decode();
    if (!stream->route(_answer)) {
        _outcome = NoAnswer;
        status_ = 0;
        return;
    }
    if (_answer != 1) {
        _outcome = Refused;
        // Drops the rest of the refusal's record; no file follows and no acknowledgement is sent.
        stream->skiprecord();
        return;
    }
    const int64_t got = NetFile().receiveFile(*stream, _fd, _limit);
    // Saved at once, before another call can change errno; EFBIG tells a history over the limit
    // from a broken transfer.
    const int saved = errno;
    int ack = 0;
    if (got < 0) {
        _outcome = saved == EFBIG ? NoSpace : CutShort;
    } else if (::fsync(_fd) != 0) {
        _outcome = CutShort;
    } else {
        _bytes = got;
        _outcome = Received;
        ack = 1;
    }
    // Nonzero only for a history that is on disk: it lets the schedd empty
    // its own.
    stream->encode();
    if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
        dprintfx(D_FULLDEBUG, "%s: The acknowledgement %d could not be sent.\n", dprintf_command(), ack);
        status_ = 0;
    }
}

int GetHistoryOutboundTransaction::reInit(int) { return DEQUEUE; }

AcctMrgCommand::AcctMrgCommand(const string& name, bool reservation_)
    : theApiProcess(ApiProcess::create(1)), myName(name), reservation(reservation_) {
    // Throws instead of leaving a half-made command. Without a configuration, `directory` just
    // stays empty.
    if (theApiProcess == nullptr) throw QvError(QvError::SEVERROR, "%s: The command's process cannot start.\n", name.data());
    if (QvSingleNetProcess::theConfig != nullptr) directory = QvConfigReader::getString("GLOBAL_HISTORY");
}

AcctMrgCommand::~AcctMrgCommand() {
    if (merged_fd_ >= 0) ::close(merged_fd_);
}

// Answers 0 when the user is listed in QUARV_ADMIN, -1 without a process or configuration, -2 when
// the list is empty, and -3 when the user is unknown or not listed.
int AcctMrgCommand::verifyConfig() {
    if (theApiProcess == nullptr || QvSingleNetProcess::theConfig == nullptr) return -1;
    const std::vector<string> admins = QvConfigReader::getList("QUARV_ADMIN");
    if (admins.empty()) return -2;
    string user;
    if (getUserID(user) != 0) return -3;
    for (const string& a : admins)
        if (a == user) return 0;
    return -3;
}

void AcctMrgCommand::buildFileName() {
    const time_t now = ::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char stamp[32];
    // Local time down to the minute, twelve digits, so names of the same kind sort by time.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &t);
    string path = directory;
    path += "/";
    path += reservation ? "reservation_globalhist." : "globalhist.";
    path += stamp;
    historyFile = path;
}

bool AcctMrgCommand::openMerged() {
    if (merged_fd_ >= 0) return true;
    // O_EXCL refuses a name that already exists, so histories are never appended to an earlier
    // file, and mode 0600 keeps the new one to its owner.
    merged_fd_ = ::open(historyFile.data(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (merged_fd_ < 0) {
        dprintfx(D_ALWAYS, "%s: The global history file %s cannot be created: %s.\n", myName.data(),
                 historyFile.data(), std::strerror(errno));
        return false;
    }
    return true;
}

bool AcctMrgCommand::append(int from) {
    // Receiving left the offset at the end of the data, so reading has to start over.
    if (::lseek(from, 0, SEEK_SET) != 0) return false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // write() may take less than asked: if 40000 of 65536 bytes go out, the next round writes
        // the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(merged_fd_, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
    // Success is reported only once the data is on disk, because the caller then deletes the
    // temporary file.
    return ::fsync(merged_fd_) == 0;
}

// Returns 1 when the history was merged, 0 when no transaction ran, and a negative code otherwise.
// bytesXfer is set for any history fully received, even if merging it then fails.
int AcctMrgCommand::sendTransaction(QvApi::QV_Daemon daemon, const char* host) {
    bytesXfer = 0;
    transactionReturnCode = 0;
    if (daemon != QvApi::QV_SCHEDD || host == nullptr || *host == '\0') return transactionReturnCode;
    // The identity is set up once per command; a failed attempt is tried again at the next call.
    if (!identity_ready_) {
        bool as_daemon = false;
        string why;
        if (qvrSetupIdentity(as_daemon, why) != 0) {
            dprintfx(D_ALWAYS, "%s: %s", myName.data(), why.data());
            return transactionReturnCode;
        }
        identity_ready_ = true;
    }
    Machine* m = Machine::get_machine(host);
    if (m == nullptr) return transactionReturnCode;

    // The temporary file lies beside the merged one, so the free space measured through it also
    // holds for the merged file.
    string tmpl = directory;
    tmpl += "/.qvracctmrg.XXXXXX";
    // mkstemp writes the final name into its argument; the extra byte copies the terminating null.
    std::vector<char> tmp(tmpl.data(), tmpl.data() + tmpl.length() + 1);
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: No temporary file can be made in %s: %s.\n", myName.data(), directory.data(),
                 std::strerror(errno));
        return transactionReturnCode = -5;
    }
    struct statvfs fs {};
    int64_t limit = NetFile::DefaultLimit;
    if (::fstatvfs(fd, &fs) == 0) {
        // For example, 1000 available blocks of 4096 bytes are 4096000 bytes free, which gives a
        // limit of 2048000. If the query fails, the default limit stays.
        const int64_t free_bytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
        // The merged file takes the history a second time.
        limit = free_bytes / 2;
    }
    int port = -1;
    if (QvCluster* cl = QvConfig::this_cluster) port = cl->get_schedd_stream_port();
    auto* t = new GetHistoryOutboundTransaction(reservation, fd, limit);
    // This reference keeps the transaction alive after the queue is done with it, until its
    // outcome, answer and byte count have been read.
    t->get_ref(__PRETTY_FUNCTION__);
    m->queueTransaction(t, "schedd", port, SockStream);
    bool keep_tmp = false;
    switch (t->outcome()) {
    case GetHistoryOutboundTransaction::NotRun: transactionReturnCode = 0; break;
    case GetHistoryOutboundTransaction::SendFailed:
    case GetHistoryOutboundTransaction::NoAnswer: transactionReturnCode = -1; break;
    case GetHistoryOutboundTransaction::Refused:
        // The schedd's answers are renumbered: -3 becomes -6, -2 becomes -4, -1 becomes -3, and
        // any other refusal -1.
        transactionReturnCode = t->answer() == -3 ? -6 : t->answer() == -2 ? -4 : t->answer() == -1 ? -3 : -1;
        break;
    case GetHistoryOutboundTransaction::NoSpace: transactionReturnCode = -2; break;
    case GetHistoryOutboundTransaction::CutShort: transactionReturnCode = -5; break;
    case GetHistoryOutboundTransaction::Received:
        bytesXfer = static_cast<long>(t->bytes());
        if (openMerged() && append(fd)) {
            transactionReturnCode = 1;
        } else {
            // The schedd has emptied its history: what came stays here.
            dprintfx(D_ALWAYS, "%s: The history of %s cannot be added to %s; it is kept in %s.\n", myName.data(),
                     host, historyFile.data(), tmp.data());
            keep_tmp = true;
            transactionReturnCode = -5;
        }
        break;
    }
    t->rel_ref(__PRETTY_FUNCTION__);
    ::close(fd);
    // The temporary file goes away in every case but a failed merge, where it holds the received
    // history.
    if (!keep_tmp) ::unlink(tmp.data());
    return transactionReturnCode;
}
