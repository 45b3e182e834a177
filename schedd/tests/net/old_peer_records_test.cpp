// A startd whose step is at protocol version 219 sends an empty record after
// each status report. The schedd passes over it before the number of
// networks that follows an answer of 99 and before the next transaction's
// header on the same connection. The reports are the golden bytes of 63 and
// 158 at 219, sent by the peer library to the schedd's own command table.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "../FiledStep.h"
#include "../RecordingDaemon.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDispatcher.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "schedd/ScheddCommandTable.h"
#include "sdo/stream/FileDesc.h"
#include "standins/peer/PeerConnection.h"
#include "thread/tests/LogCapture.h"

#ifndef QV_GOLDEN_DIR
#error QV_GOLDEN_DIR names the directory of the golden byte files
#endif

using namespace scheddtest;

namespace {

constexpr int Dispatch = 1700000200;  // the golden reports' dispatch time

std::vector<unsigned char> golden(int command) {
    std::ifstream in(std::string(QV_GOLDEN_DIR) + "/schedd_report_" + std::to_string(command) + "_v219.bin",
                     std::ios::binary);
    EXPECT_TRUE(in.good());
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Serves one connection on a Unix socket with the schedd's command table;
// the connection's peer is the machine named.
class TableServer {
public:
    explicit TableServer(const char* peer) : table_(300) {
        ScheddCommandTable::fill(&table_);
        char tmpl[] = "/tmp/qv-oldpeer-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        path = dir_ + "/s";
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ok = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0;
        if (ok)
            thread_ = std::thread([this, peer] {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                ConnectionStream s(new FileDesc(c), 30);
                end = CommandDispatcher::serve(s, Machine::get_machine(peer), table_, nullptr);
                served = true;
            });
    }
    ~TableServer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool waitServed() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!served && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return served;
    }

    std::string path;
    bool ok = false;
    std::atomic<bool> served{false};
    std::atomic<CommandDispatcher::ConnectionEnd> end{CommandDispatcher::BAD_HEADER};

private:
    CommandTable table_;
    std::string dir_;
    int fd_ = -1;
    std::thread thread_;
};

// A running step of its own job on one machine at version 219.
struct Filed : FiledStep {
    Filed(RkDaemon& d, const char* jobId, const char* machine)
        : FiledStep(d, jobId, {machine}, Status::STATE_RUNNING, Step::STATE_RUNNING, Dispatch, 219) {}
    Status::state_code stateOn(const char* machine) const { return status(machine)->state(); }
};

Outgoing report(int command) {
    return Outgoing(command).route(0x42000000u | static_cast<unsigned>(command)).version(219).putRaw(golden(command));
}

}  // namespace

TEST(OldPeerRecords, EmptyRecordsBeforeTheNetworksAndTheNextHeaderArePassedOver) {
    // Either report may be the one answered 99; the other then gets 1.
    for (int first : {JobStatusCmd, HierarchicalStatusCmd}) {
        const int second = first == JobStatusCmd ? HierarchicalStatusCmd : JobStatusCmd;
        SCOPED_TRACE("first " + std::to_string(first));
        LogCapture log(D_ALWAYS);
        RecordingDaemon d;
        d.numberOfNetworks(-1);
        // The golden reports name their step and machines so.
        Filed s63(d, "gold.63.219", "gold-63-219");
        Filed s158(d, "gold.158.219", "gold-158-219");
        TableServer server("gold-63-219");
        ASSERT_TRUE(server.ok);
        auto c = PeerConnection::unixPath(server.path, 30);
        ASSERT_TRUE(c);

        // As the startd sends it: the report, then an empty record, then it
        // waits for the answer.
        ASSERT_TRUE(c->send(report(first)));
        ASSERT_TRUE(c->send(Outgoing::record()));
        EXPECT_EQ(99, c->readAck().value_or(-99)) << log.text();
        ASSERT_TRUE(c->send(Outgoing::record().putInt(4)));

        ASSERT_TRUE(c->send(report(second)));
        ASSERT_TRUE(c->send(Outgoing::record()));
        EXPECT_EQ(1, c->readAck().value_or(-99)) << log.text();
        EXPECT_EQ(4, d.numberOfNetworks());

        ASSERT_TRUE(c->endOfTransmission());
        ASSERT_TRUE(server.waitServed());
        EXPECT_EQ(CommandDispatcher::ENDED_BY_EOT, server.end.load()) << log.text();
        EXPECT_EQ(Status::STATE_COMPLETED, s63.stateOn("gold-63-219"));
        EXPECT_EQ(Status::STATE_COMPLETED, s158.stateOn("gold-158-219"));
        EXPECT_EQ(std::string::npos, log.text().find("Error receiving num_network")) << log.text();
    }
}

TEST(OldPeerRecords, APeerThatClosesAfterItsEmptyRecordHungUpBetweenRecords) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    d.numberOfNetworks(4);
    Filed s63(d, "gold.63.219", "gold-63-219");
    TableServer server("gold-63-219");
    ASSERT_TRUE(server.ok);
    auto c = PeerConnection::unixPath(server.path, 30);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(report(JobStatusCmd)));
    ASSERT_TRUE(c->send(Outgoing::record()));
    EXPECT_EQ(1, c->readAck().value_or(-99)) << log.text();
    c->close();
    ASSERT_TRUE(server.waitServed());
    EXPECT_EQ(CommandDispatcher::PEER_CLOSED, server.end.load()) << log.text();
}
