// The region machines against an in-process region manager: which machines
// a forward carries, a startd marked down twice, the list of region machine
// names, and the adapter list (120), adapter status (191) and move (201)
// reports.
#include <algorithm>
#include <cstring>

#include "RegMgrKit.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

using namespace regmgrkit;

// Looks for s as XDR writes a string: a four-byte big-endian length, then the characters, padded
// with zeros to a multiple of four. "rgs1" becomes 00 00 00 04 and its four characters; "END"
// becomes 00 00 00 03, the three characters and one zero. Because the length is part of the
// pattern, a short name such as "gn" does not match inside a longer one.
bool holds(const Bytes& bytes, const std::string& s) {
    Bytes x(4 + (s.size() + 3) / 4 * 4, 0);
    // Only the lowest byte of the length is filled in, so s has to be shorter than 256 characters.
    x[3] = static_cast<unsigned char>(s.size());
    std::memcpy(x.data() + 4, s.data(), s.size());
    return std::search(bytes.begin(), bytes.end(), x.begin(), x.end()) != bytes.end();
}

// Takes the single datum out of a forward's body. When the read fails, the result is empty and the
// expectation here records it; without that, a later check that a name is absent would pass on an
// empty body.
Bytes forwardedBytes(const Received& r) {
    Bytes out;
    BodyReader b = r.reader();
    EXPECT_TRUE(b.read([&](QvStream& s) {
        datum d;
        if (!s.route(&d)) return false;
        out.assign(d.dptr, d.dptr + d.dsize);
        // Decoding leaves the datum's buffer to its caller, so it is released here once the bytes
        // are copied.
        std::free(d.dptr);
        return true;
    }));
    return out;
}

using RegionMachines = RegionFixture;

TEST_F(RegionMachines, AForwardLeavesOutUnchangedAndUnreportedMachines) {
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn")));
    // rgs2 has news but no report was applied to it.
    rec("rgs2")->set_load_average(3.5);
    // Shows that rgs2 does have changes, so its absence from the forward below can come only from
    // the missing report.
    ASSERT_TRUE(rec("rgs2")->changeBits().any());
    // gx is no group of this region: make rgs2 a member of gn's region.
    d_->can_update(1);
    tick();
    std::optional<Received> first = rm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(first);
    Bytes b = forwardedBytes(*first);
    EXPECT_TRUE(holds(b, "rgs1"));
    EXPECT_FALSE(holds(b, "rgs2"));
    // Delivered: rgs1's bits are used up, and the next forward leaves it out.
    d_->need_update(1);
    tick();
    std::optional<Received> second = rm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(second);
    b = forwardedBytes(*second);
    // rgs1 has not changed since the first forward, and need_update alone does not bring it back.
    EXPECT_FALSE(holds(b, "rgs1"));
    // The group and the end mark are still there, so rgs1 is missing from a complete forward and
    // not from an empty or broken one.
    EXPECT_TRUE(holds(b, "gn") && holds(b, "END"));
}

// The clock moves ten seconds before each call. The final time stamp must therefore be the second
// call's, twenty seconds after the start, while the log still holds the line of the first call
// only.
TEST_F(RegionMachines, AStartdMarkedDownTwiceLogsOnceAndRefreshesItsTime) {
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn")));
    RegMgrMachine* m = rec("rgs1");
    LogCapture log(D_ALWAYS);
    fake_now += 10;
    // Both calls are made with the machine's object lock held, and it is released before the
    // record is read back.
    m->objectLock().p();
    m->startd_down();
    fake_now += 10;
    m->startd_down();
    m->objectLock().v();
    EXPECT_EQ(m->get_time_stamp(), static_cast<int>(fake_now));
    EXPECT_FALSE(m->isSet(RegMgrMachine::STARTD_UP));
    const std::string text = log.take();
    size_t n = 0;
    // Counts the occurrences by searching again from one character past the last match, until
    // nothing more is found.
    for (size_t at = text.find("Startd on machine rgs1 is down\n"); at != std::string::npos;
         at = text.find("Startd on machine rgs1 is down\n", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << text;
}

// Adding rgs1 a second time leaves the list as it was, and the dump shows the names in the order
// they were first added. Removal returns 1 for a name that was on the list and 0 for one that was
// not.
TEST_F(RegionMachines, TheRegionListHoldsEachNameOnce) {
    d_->addRegionMachine("rgs1");
    d_->addRegionMachine("rgs2");
    d_->addRegionMachine("rgs1");
    EXPECT_EQ(d_->removeRegionMachine("rgs3"), 0);
    LogCapture log(D_DAEMON);
    d_->dumpRegionMachineNames();
    EXPECT_EQ(log.take(),
              "HB:dump: >>>>> Region machines >>>>>\nHB:dump: machine[0]=rgs1\nHB:dump: machine[1]=rgs2\n"
              "HB:dump: <<<<< Region Machines <<<<<\n");
    EXPECT_EQ(d_->removeRegionMachine("rgs1"), 1);
    d_->dumpRegionMachineNames();
    // take() also empties the capture, so this text holds the second dump alone. rgs2 has moved up
    // from index 1 to index 0.
    EXPECT_EQ(log.take(),
              "HB:dump: >>>>> Region machines >>>>>\nHB:dump: machine[0]=rgs2\nHB:dump: <<<<< Region Machines <<<<<\n");
}

TEST_F(RegionMachines, AnAdapterListReportPutsTheMachineInTheRegionList) {
    // Starts from HB_UP so that the HB_UNKNOWN expected below can only be the work of the report.
    rec("rgs1")->setMachineHeartbeatStatusValue(HB_UP);
    const Bytes b = encoded(rec("rgs1"), SendAllAdapters);
    LogCapture log(D_ALWAYS | D_COMMAND | D_DAEMON);
    reportFrom(1, buffered(SendAllAdapters, b));
    reportFrom(1, buffered(SendAllAdapters, b));
    EXPECT_EQ(rec("rgs1")->machineHeartbeatStatusValue(), HB_UNKNOWN);
    EXPECT_TRUE(d_->isRegionMachine("rgs1"));
    // Throws away what the two reports logged; the comparison that follows is exact and must see
    // nothing but the dump.
    log.take();
    d_->dumpRegionMachineNames();
    EXPECT_EQ(log.take(),
              "HB:dump: >>>>> Region machines >>>>>\nHB:dump: machine[0]=rgs1\nHB:dump: <<<<< Region Machines <<<<<\n");
    // A buffer that does not decode changes nothing after the attempt.
    rec("rgs1")->setMachineHeartbeatStatusValue(HB_UP);
    // Only the first eight bytes are sent, so decoding fails. The status set just before must stay
    // HB_UP: the reset to HB_UNKNOWN belongs to a report that decodes.
    reportFrom(1, buffered(SendAllAdapters, Bytes(b.begin(), b.begin() + 8)));
    EXPECT_EQ(rec("rgs1")->machineHeartbeatStatusValue(), HB_UP);
    EXPECT_NE(log.take().find("Error receiving machine context from Startd at rgs1\n"), std::string::npos);
}

// A startd of version 238 sends the name of the region manager it moves to, and rgs1 is dropped
// from the list only if that name is rgm. At version 237 no name is sent or expected, and the move
// is taken as it is.
TEST_F(RegionMachines, AMoveToAnotherRegionManagerIsTakenOnlyWhenItNamesThisHost) {
    struct Row {
        const char* what;
        int version;
        const char* target;
        bool removed;
    } rows[] = {
        {"another host", 238, "rgs3", false},
        {"this host", 238, "rgm", true},
        {"an old startd, which names none", 237, nullptr, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row needs rgs1 on the list beforehand; the removal at the end of the row clears it
        // again where the move was refused.
        d_->addRegionMachine("rgs1");
        Outgoing o = Outgoing(RemoveStartdMonitoringCmd).from(QV_XactStartd).to(QV_XactRegMgr).version(r.version);
        if (r.target != nullptr) o.putString(r.target);
        LogCapture log(D_ALWAYS);
        sendFrom(161, o);
        EXPECT_EQ(d_->isRegionMachine("rgs1"), !r.removed);
        if (!r.removed) {
            EXPECT_NE(log.take().find("The target region manager, rgs3, is not this machine, rgm.\n"), std::string::npos);
        }
        d_->removeRegionMachine("rgs1");
    }
}

TEST_F(RegionMachines, AnAdapterStatusReportThatDoesNotDecodeIsLogged) {
    rec("rgs2")->set_load_average(0.5);
    const Bytes b = encoded(rec("rgs2"), AdapterStatusCmd);
    LogCapture log(D_ALWAYS);
    // The report is cut to eight bytes. The machine named in the log line is found from the
    // sending address, since the sender puts no readable name in the body.
    sendFrom(162, Outgoing(AdapterStatusCmd).from(QV_XactStartd).to(QV_XactRegMgr).putRaw(Bytes(b.begin(), b.begin() + 8)));
    EXPECT_NE(log.take().find("AdapterStatusInboundTransaction::do_command: Error receiving machine context from "
                              "Startd at rgs2\n"),
              std::string::npos);
    EXPECT_EQ(rec("rgs2")->load_average(), 0.5);
}

// The startd's machine object inside the 191's own record is decoded into
// the peer's record. A record-marked buffer put inline is not that form: its
// fragment header stands where the object's type code belongs.
TEST_F(RegionMachines, AnAdapterStatusReportInTheStartdsFormIsApplied) {
    const Bytes object = report("rgs2", "gn", {"form=object", "cpus=7", "state=Busy", "real_memory=4096"});
    ASSERT_FALSE(object.empty());
    const Bytes marked = encoded(rec("rgs2"), AdapterStatusCmd);
    struct Row {
        const char* what;
        const Bytes& body;
        bool applied;
    } rows[] = {
        {"the object in the connection's record", object, true},
        {"a record-marked buffer put inline", marked, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RegMgrMachine* m = rec("rgs2");
        // Sets values that differ from the report's 7, Busy and 4096 before each row. Without this
        // the second row would find what the first one applied and could not show that its own
        // buffer was refused.
        m->set_cpus(1);
        m->set_startd_state("Idle");
        m->set_real_memory(1);
        LogCapture log(D_ALWAYS);
        sendFrom(162, Outgoing(AdapterStatusCmd).from(QV_XactStartd).to(QV_XactRegMgr).putRaw(r.body));
        const bool logged = log.take().find("AdapterStatusInboundTransaction::do_command: Error receiving machine "
                                            "context from Startd at rgs2\n") != std::string::npos;
        // A report is either applied or logged as an error, so the line must appear exactly when
        // the fields keep the values set above.
        EXPECT_EQ(logged, !r.applied);
        EXPECT_EQ(m->cpus(), r.applied ? 7 : 1);
        EXPECT_EQ(m->startd_state(), r.applied ? "Busy" : "Idle");
        EXPECT_EQ(m->real_memory(), r.applied ? 4096 : 1);
    }
}

}  // namespace
