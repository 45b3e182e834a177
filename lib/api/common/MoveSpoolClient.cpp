/*
 * Drives the sending side of a spool move as a turn-taking dialogue on one stream, and collects
 * the result records that arrive on connections of their own. The sender writes a part, turns the
 * stream round to read an integer answer, and goes on only after a 1, so the returned list shows
 * how far the move got. The listener runs one thread that decodes results into a list under a
 * lock, from which callers take them in order of arrival.
 */
#include "api/common/MoveSpoolClient.h"
#include "api/common/ReturnDataListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/Machine.h"
#include "fwork/NetFile.h"
#include "fwork/TransactionSecurity.h"
#include "fwork/TransactionHeader.h"
#include "job/Job.h"
#include "sdo/Element.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

namespace {

// Leaves the stream decoding, so a caller has to call encode() before it writes again.
std::optional<int> readAck(QvStream& s) {
    s.decode();
    int ack = 0;
    if (!xdr_int(s.xdrs(), &ack)) return std::nullopt;
    s.skiprecord();
    return ack;
}

bool sendContents(QvStream& s, const std::string& bytes) {
    char tmpl[] = "/tmp/qvmovespool-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    // With the name gone at once, the file lives only as long as its descriptor, and no return
    // path leaves it behind.
    unlink(tmpl);
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              lseek(fd, 0, SEEK_SET) == 0;
    NetFile f;
    ok = ok && f.sendFile(s, fd) >= 0;
    close(fd);
    return ok;
}

}  // namespace

bool MoveSpoolClient::encodeFirst(QvStream& s, const MoveSpec& spec) {
    int last = spec.lastJob, port = spec.port;
    string host(spec.origScheddHost.c_str());
    return xdr_int(s.xdrs(), &last) && xdr_int(s.xdrs(), &port) && s.route(host);
}

MoveAnswers MoveSpoolClient::continueMove(QvStream& s, Job* job, const MoveSpec& spec) {
    MoveAnswers a;
    auto ack = readAck(s);
    if (!ack) return a;
    a.acks.push_back(*ack);
    if (*ack != 1) return a;
    s.encode();
    Element* e = job;
    if (!s.route(e) || !s.endofrecord(1)) return a;
    ack = readAck(s);
    if (!ack) return a;
    a.acks.push_back(*ack);
    if (*ack != 1) return a;
    // An interactive job skips the files and their answer: a full run gives three acks, {1, 1, 1},
    // against four for a batch job.
    if (!job->isInteractive()) {
        s.encode();
        for (const std::string& x : spec.executables)
            if (!sendContents(s, x)) return a;
        ack = readAck(s);
        if (!ack) return a;
        a.acks.push_back(*ack);
        if (*ack != 1) return a;
        if (spec.stop == MoveSpec::BeforeFileFlag) return a;
        s.encode();
        // BeforeFile announces a file even when spec.jcf is empty, because the point of that stop
        // is to break off after the promise.
        int follows = spec.jcf || spec.stop == MoveSpec::BeforeFile ? 1 : 0;
        if (!xdr_int(s.xdrs(), &follows) || !s.endofrecord(1)) return a;
        if (spec.stop == MoveSpec::BeforeFile) return a;
        if (spec.jcf && !sendContents(s, *spec.jcf)) return a;
    }
    ack = readAck(s);
    if (ack) a.acks.push_back(*ack);
    return a;
}

MoveResultListener::MoveResultListener(const char* address) {
    listen_fd_ = openListener(address, port_);
    // Without a port or a pipe no thread starts, and next() then simply runs into its timeout.
    if (port_ < 0 || pipe(wake_) != 0) return;
    thread_ = std::thread([this] { acceptLoop(); });
}

MoveResultListener::~MoveResultListener() {
    // The byte is meant for the wait in acceptLoop. The descriptors are closed only after the
    // join, since the thread uses them until then.
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

void MoveResultListener::acceptLoop() {
    for (;;) {
        std::string from;
        const int fd = acceptNext(listen_fd_, wake_[0], from);
        if (fd < 0) return;
        // One record per connection: served in turn.
        serve(fd, from);
    }
}

void MoveResultListener::serve(int fd, std::string from) {
    ConnectionStream s(new FileDesc(fd), 30);
    s.decode();
    TransactionHeader h;
    MoveResult r;
    r.from = from;
    string message, id;
    if (!s.skiprecord() || !h.route_header(s) || h.command != MoveSpoolJobsCmd) return;
    // A schedd sends the results to a command without a proof; a sender
    // that announces one goes through the security layer's check. Whose
    // result it is, the caller tells by the sender's address.
    if (h.security != SEC_NOT_SET && !TransactionSecurity::inbound(s, h, Machine::get_machine(from.c_str()))) return;
    if (!xdr_int(s.xdrs(), &r.dataType) || !xdr_int(s.xdrs(), &r.code) || !s.route(message) || !s.route(id) ||
        !xdr_int(s.xdrs(), &r.flag))
        return;
    r.message = message.c_str();
    r.jobId = id.c_str();
    {
        std::lock_guard<std::mutex> g(lock_);
        results_.push_back(r);
    }
    arrived_.notify_all();
}

std::optional<MoveResult> MoveResultListener::next(int timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    // The condition is tested before waiting, so a result that came earlier is returned at once.
    // Entries are never removed: with three results and taken_ at 2, this returns the third, and
    // all() still shows all three.
    if (!arrived_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return taken_ < results_.size(); }))
        return std::nullopt;
    return results_[taken_++];
}

std::vector<MoveResult> MoveResultListener::all() {
    std::lock_guard<std::mutex> g(lock_);
    return results_;
}
