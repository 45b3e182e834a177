#include "api/common/QvSpawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "api/common/ApiProcess.h"
#include "api/common/QvrQuery.h"
#include "fwork/AllCommands.h"
#include "fwork/CentralRoles.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

string g_last_error;

// One XDR int record read straight from fd within timeout_ms: true with v.
bool readIntRecord(int fd, int timeout_ms, int& v) {
    unsigned char buf[8];
    size_t got = 0;
    while (got < sizeof buf) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    uint32_t mark = 0, value = 0;
    std::memcpy(&mark, buf, 4);
    std::memcpy(&value, buf + 4, 4);
    if (ntohl(mark) != 0x80000004u) return false;
    v = static_cast<int>(ntohl(value));
    return true;
}

int streamTimeoutMs() { return (NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60) * 1000; }

bool identity() {
    bool as_daemon = false;
    string why;
    if (qvrSetupIdentity(as_daemon, why) != 0) {
        dprintfx(D_ALWAYS, "%s", why.data());
        return false;
    }
    return true;
}

}  // namespace

int qvSpawnStartdPort() { return QvNetProcess::centralRoles().startd_stream_port; }

void qv_spawn_mpich_error(const char* text) {
    g_last_error = text ? text : "";
    dprintfx(D_FULLDEBUG, "qv_spawn_mpich_error: %s", g_last_error.data());
}

const char* qv_spawn_mpich_last_error() { return g_last_error.data(); }

SpawnMpichOutboundTransaction::SpawnMpichOutboundTransaction(const string& step_id, const string& command,
                                                             int io_flag)
    : OutboundTransAction(SpawnMpichParallelTaskCmd, SockStream), _step_id(step_id), _command(command),
      _io_flag(io_flag) {
    origin(QV_XactCommand);
    destination(QV_XactStartd);
}

SpawnMpichOutboundTransaction::~SpawnMpichOutboundTransaction() {
    if (_output >= 0) ::close(_output);
}

int SpawnMpichOutboundTransaction::takeOutput() {
    const int fd = _output;
    _output = -1;
    return fd;
}

void SpawnMpichOutboundTransaction::do_command() {
    stream->encode();
    int io = _io_flag ? 1 : 0;
    if (!stream->route(_step_id) || !stream->endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    const int fd = stream->get_fd();
    int v = 0;
    // The command goes only once the starter holds the connection: sent
    // earlier, the startd's read of the step id could take it in too.
    if (fd < 0 || !readIntRecord(fd, streamTimeoutMs(), v)) {
        status_ = 0;
        return;
    }
    if (v != 1) {
        _answer = v;
        return;
    }
    if (!stream->route(_command) || !stream->route(io) || !stream->endofrecord(TRUE) ||
        !readIntRecord(fd, streamTimeoutMs(), v)) {
        status_ = 0;
        return;
    }
    _answer = v;
    if (v == 0) {
        // The output outlives the transaction's stream.
        _output = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        if (_output < 0) _answer = -2;
    }
}

int SpawnMpichOutboundTransaction::reInit(int) { return DEQUEUE; }

SpawnSSHDOutboundTransaction::SpawnSSHDOutboundTransaction(const string& step_id, int* port)
    : OutboundTransAction(SpawnSSHDCmd, SockStream), _step_id(step_id), _port(port) {
    origin(QV_XactCommand);
    destination(QV_XactStartd);
}

void SpawnSSHDOutboundTransaction::do_command() {
    stream->encode();
    if (!stream->route(_step_id) || !stream->endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    stream->decode();
    if (!stream->route(_answer)) {
        status_ = 0;
        return;
    }
    if (_port) *_port = _answer;
    stream->skiprecord();
}

int SpawnSSHDOutboundTransaction::reInit(int) { return DEQUEUE; }

int qv_spawn_mpich_task(const char* host, const char* step_id, const char* command, int io_flag) {
    if (host == nullptr || *host == '\0' || step_id == nullptr || *step_id == '\0' || command == nullptr) return -1;
    if (ApiProcess::create(1) == nullptr || !identity()) return -2;
    Machine* m = Machine::get_machine(host);
    if (m == nullptr) return -2;
    auto* t = new SpawnMpichOutboundTransaction(string(step_id), string(command), io_flag);
    t->get_ref(__PRETTY_FUNCTION__);
    m->queueTransaction(t, "startd", qvSpawnStartdPort(), SockStream);
    int rc = t->answer();
    if (rc == 0) rc = t->takeOutput();
    else if (rc != -7 && rc != -8 && rc != -9) rc = -2;
    t->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}
