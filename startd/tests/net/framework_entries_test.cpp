// The master's control entries that the framework serves in the running
// startd: the log switch, the log dump without a log buffer, the protocol
// reset; and none of them dispatched from a user of the node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "StartdNode.h"
#include "UnixClient.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/PeerConnection.h"

namespace {

// Sends the framework's control commands to a running startd, first as its master over TCP and
// then as an ordinary user over the Unix stream socket. Running brings the node up, waits until
// both sockets listen and takes the node's secret into the test process, so that its connections
// can speak as a daemon. The effects are read from the startd's log and from the files it does or
// does not leave beside it. The orders of the master are sent one at a time, since the meaning of
// a log line depends on the switches before it.
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Running {
    StartdNode node;
    bool up = false;
    Running() {
        if (!node.startManager()) return;
        node.config_text += "STARTD_DEBUG = 0x100000\n";
        node.start({"-f", "-c", node.comm()});
        // At most 600 rounds of 50 ms, about 30 seconds, for both sockets to listen. On a timeout
        // up stays false and the tests stop with the startd's stderr.
        for (int i = 0; i < 600 && !up; ++i) {
            up = node.streamPortListens() && node.unixStreamListens();
            if (!up) usleep(50000);
        }
        // The secret is only set up when the node listens, because of the short circuit; a failure
        // to load it also leaves up false.
        up = up && StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()) == 0;
    }
    // The security setup belongs to the whole test process, so it is undone here before the next
    // test brings up a node of its own.
    ~Running() { StreamSecurity::reset(); }
    std::unique_ptr<PeerConnection> connect() {
        return PeerConnection::tcp(node.address.c_str(), node.port, "127.0.0.24");
    }
    std::string log() const { return StartdNode::read(node.log()); }
};

TEST(StartdProgram, TheFrameworksControlEntries) {
    Running r;
    ASSERT_TRUE(r.up) << StartdNode::read(r.node.root + "/stderr");
    // The saved-log switch's line shows whether the log writes.
    const struct {
        int command;
        int value;
    } switches[] = {{ControlLogCmd, 0}, {ControlSavelogCmd, 1}, {ControlLogCmd, 1}, {ControlSavelogCmd, 0}};
    // Traced in order: the log goes off; the saved-log switch to 1 is acknowledged but its resume
    // line is lost; the log comes back; the switch to 0 writes its disable line. Hence the counts
    // of 0 and 1 below. In another order the same commands would give other counts.
    for (const auto& s : switches) {
        SCOPED_TRACE(std::to_string(s.command) + " " + std::to_string(s.value));
        auto c = r.connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(s.command).from(QV_XactMaster).to(QV_XactStartd).put([&s](QvStream& st) {
            // The element is the test's own: it is discarded after routing, whether or not that
            // worked, and the result is kept in ok across the discard.
            Element* e = Element::allocate_int(s.value);
            const bool ok = st.route(e) != 0;
            Element::discard(e);
            return ok;
        })));
        EXPECT_EQ(c->readAck(), 1);
        c->endOfTransmission();
    }
    std::string log = r.log();
    EXPECT_EQ(countOf(log, "Logs being turned off\n"), 1) << log;
    EXPECT_EQ(countOf(log, "Resuming logs\n"), 1) << log;
    EXPECT_EQ(countOf(log, "Request received to resume save logs\n"), 0) << log;
    EXPECT_EQ(countOf(log, "Request received to disable save logs\n"), 1) << log;

    // The startd keeps no log buffer; the resource manager's host learns
    // its version, an unknown host gets no record.
    std::vector<Outgoing> orders;
    orders.push_back(Outgoing(DumplogsCmd).from(QV_XactMaster).to(QV_XactStartd));
    orders.push_back(
        Outgoing(ProtocolResetCmd).from(QV_XactMaster).to(QV_XactStartd).putString("rm24").putInt(231).putInt(0).putInt(3));
    for (const Outgoing& o : orders) {
        auto c = r.connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(o));
        c->endOfTransmission();
        // No acknowledgement is read for these two orders; the end of the connection, within 20
        // seconds, shows that the startd has finished with it.
        EXPECT_TRUE(c->waitClosed(20000));
    }
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "The logging buffer is disabled.\n")) << r.log();
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "ProtocolReset: host rm24 now speaks protocol version 231 (0 3).\n"))
        << r.log();
    EXPECT_FALSE(std::filesystem::exists(r.node.log() + ".dump"));
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

// A user of the node on the Unix stream socket: each of them is refused
// before it is dispatched, and the connection ends unanswered.
TEST(StartdProgram, TheFrameworksControlEntriesAreRefusedFromAUser) {
    Running r;
    ASSERT_TRUE(r.up) << StartdNode::read(r.node.root + "/stderr");
    // Execute permission without read lets another user pass through the node's directory to the
    // socket by name. Without it the connection would fail on the path, before the startd could
    // refuse the command.
    std::filesystem::permissions(r.node.root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    constexpr uid_t nobody = 65534;
    const std::string path = r.node.comm() + "/startd_unix_stream";
    for (int command : {ProtocolResetCmd, ControlLogCmd, ControlSavelogCmd, DumplogsCmd, DumplocksCmd}) {
        SCOPED_TRACE(command);
        unixclient::Seen seen = unixclient::talkAs(nobody, path, command, "rm24", 1);
        EXPECT_TRUE(seen.ints.empty());
        EXPECT_EQ(seen.rest, "");
        std::string refused = "command ";
        refused += std::to_string(command);
        refused += " is for daemons only and user nobody sent it";
        // The line carries the command's number, so each round waits for its own refusal and
        // cannot be satisfied by one of an earlier command.
        EXPECT_TRUE(r.node.waitFor(r.node.log(), refused)) << r.log();
    }
    const std::string log = r.log();
    // A refusal in the log does not prove that nothing ran, so the traces the commands would leave
    // are looked for as well.
    EXPECT_EQ(log.find("ProtocolReset: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Logs being turned off"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(r.node.log() + ".locks"));
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

}  // namespace
