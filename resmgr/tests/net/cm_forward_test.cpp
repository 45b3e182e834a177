// Machine data held back while the central manager's version is unknown:
// the program takes a startd's report while its central manager (a peer)
// has never spoken, so the forwarding tick sends it nothing. Once the
// central manager has spoken, the master's notice naming it has the record
// forwarded, without any further report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ResMgrNode.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/BodyReader.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "util/testing/RunProgram.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The position of what in the file after from, or npos; waits up to the bound.
size_t waitAfter(const std::string& file, size_t from, const std::string& what, int seconds = 180) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::string text = ResMgrNode::read(file);
        const size_t at = from <= text.size() ? text.find(what, from) : std::string::npos;
        if (at != std::string::npos || std::chrono::steady_clock::now() >= end) return at;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whether the machine-group buffer of a 228 names the host.
bool names(const Received& r, const std::string& host) {
    Bytes bytes;
    BodyReader b = r.reader();
    const bool read = b.read([&](QvStream& s) {
        datum d;
        if (!s.route(&d)) return false;
        bytes.assign(d.dptr, d.dptr + d.dsize);
        std::free(d.dptr);
        return true;
    });
    if (!read || !b.ok()) return false;
    Bytes x(4 + (host.size() + 3) / 4 * 4, 0);
    x[3] = static_cast<unsigned char>(host.size());
    std::memcpy(x.data() + 4, host.data(), host.size());
    return std::search(bytes.begin(), bytes.end(), x.begin(), x.end()) != bytes.end();
}

TEST(ResMgrCentralManagerForward, ANoticeForwardsWhatWasHeldBackWhileTheVersionWasUnknown) {
    ResMgrNode node(91);
    const std::string cm_address = "127.0.0.92", cm_name = "rmcm92";
    const std::string sd_address = "127.0.0.93", sd_name = "rmsd93";
    Peer cm;
    const int cm_port = cm.listenTcp(cm_address.c_str(), qvtest::freePortBelowEphemeral(cm_address.c_str()));
    ASSERT_GT(cm_port, 0);
    const std::string log = node.root + "/log/ResdLog";
    node.extra_hosts = cm_address + " " + cm_name + "\n" + sd_address + " " + sd_name + "\n";
    node.admin_text = node.name + ": type = machine\n  machine_group = frame1\n" + sd_name +
                      ": type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
    // D_FULLDEBUG and D_MACHINE.
    node.config_extra = "CENTRAL_MANAGER_LIST = " + cm_name + "\nCENTRAL_MANAGER_STREAM_PORT = " +
                        std::to_string(cm_port) + "\nRESOURCE_MGR_DEBUG = 0xA0000\nRESOURCE_MGR_LOG = " + log + "\n";
    node.start(QV_RESMGR_BIN);
    ASSERT_TRUE(node.waitListening()) << ResMgrNode::read(node.err());

    // The startd's full report, as its own encoder writes it.
    const std::string out = node.root + "/report.bin";
    ASSERT_EQ(qvtest::runProgram({QV_STARTD_REPORT_BIN, "out=" + out, "name=" + sd_name, "group=frame1",
                                  "uptime=1000"}),
              0);
    std::ifstream f(out, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(f), {}};
    ASSERT_FALSE(bytes.empty());
    {
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, sd_address.c_str(), 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactResd).put([&](QvStream& s) {
            datum d;
            d.dsize = static_cast<int>(bytes.size());
            d.dptr = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.data()));
            return s.route(&d) != 0;
        })));
        c->endOfTransmission();
    }
    // Applied, then a tick that found the version unknown.
    const size_t applied = waitAfter(log, 0, "StartdInfo from " + sd_name + " applied ");
    ASSERT_NE(applied, std::string::npos) << ResMgrNode::read(log);
    ASSERT_NE(waitAfter(log, applied,
                        "The central manager on " + cm_name + " has protocol version -1; nothing is forwarded to it.\n"),
              std::string::npos)
        << ResMgrNode::read(log);

    // The central manager speaks, so its version is known; then the master
    // names it.
    {
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, cm_address.c_str(), 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(QueryJobsCmd).from(QV_XactCM).to(QV_XactResd)));
        ASSERT_TRUE(c->readRecord());
        c->endOfTransmission();
    }
    {
        auto c = PeerConnection::tcp(node.address.c_str(), node.port, node.address.c_str(), 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(CMnotifyCmd).from(QV_XactMaster).to(QV_XactResd).putString(cm_name)));
        ASSERT_TRUE(c->send(Outgoing(QueryJobsCmd).from(QV_XactCommand).to(QV_XactResd)));
        ASSERT_TRUE(c->readRecord());
        c->endOfTransmission();
    }
    std::optional<Received> got = cm.next(ForwardStartdInfoTransaction, 180000);
    ASSERT_TRUE(got) << ResMgrNode::read(log);
    EXPECT_EQ(got->route, 0xC30000E4u);
    EXPECT_TRUE(names(*got, sd_name)) << ResMgrNode::read(log);
    node.stop();
    EXPECT_EQ(node.status, 0) << ResMgrNode::read(node.err());
}

}  // namespace
