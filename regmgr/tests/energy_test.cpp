// The energy requests the region manager stands between: the coefficients
// a startd asks for and their download from the resource manager (249), a
// node working again (257) and the nodes' power states (266).
#include "energy/QvCoEfficients.h"
#include "regmgr/EnergyTransactions.h"
#include "regmgr/tests/HeartbeatKit.h"

using namespace regmgrkit;

namespace {

// What a startd at address gets for 249: R, and whether a set followed.
struct Answer {
    // Differs from the -1, 0 and 1 the tests expect, so an ask() that gives up early cannot pass
    // for an answer.
    int r = -9;
    bool set = false;
};

}  // namespace

class Energy : public HeartbeatFixture {
protected:
    // Plays one startd over a new TCP connection from 127.0.0.161. If connecting or reading fails,
    // the EXPECT records it and the default Answer goes back, so the caller's comparison fails as
    // well.
    Answer ask() {
        Answer a;
        auto c = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.161", 20);
        EXPECT_TRUE(c);
        if (!c) return a;
        EXPECT_TRUE(c->send(Outgoing(GetEnergyCoEfficientsCmd).from(QV_XactStartd).to(QV_XactRegMgr)));
        std::optional<BodyReader> b = c->readRecord();
        EXPECT_TRUE(b);
        if (!b) return a;
        a.r = b->readInt();
        // A set is looked for only after a positive first int. With 0 or -1 the field stays false,
        // which the rows {0, false} and {-1, false} rely on.
        if (a.r > 0)
            a.set = b->read([](QvStream& s) {
                Element* e = nullptr;
                const int ok = Element::route_decode(s, e);
                // The element is discarded whether or not the decode succeeded, so one left by a
                // failed decode is released too. Only the result leaves the lambda.
                if (e != nullptr) Element::discard(e);
                return ok != 0;
            });
        c->endOfTransmission();
        return a;
    }
    // The resource manager answers the download with the encoder's record.
    void download(std::function<bool(QvStream&)> answer) {
        // The handler copies answer, because it runs on the peer's side and must not refer to a
        // parameter of a call that may have returned.
        rm_.on(GetEnergyCoEfficientsCmd, [answer](Exchange& x) {
            x.reply(Outgoing(0).put(answer));
        });
        // Received records add up over the rows of a test, so the wait is for one more than there
        // were and not for a fixed number.
        const size_t before = count(rm_, GetEnergyCoEfficientsCmd);
        d_->queueResourceManager(new GetEnergyCoefficientsOutboundTransaction());
        ASSERT_TRUE(rm_.waitForCount(before + 1, GetEnergyCoEfficientsCmd));
        rmDrained();
    }
    // Both ints are taken by value because route() needs variables it can refer to. If the first
    // fails, the second is not written.
    static bool ints(QvStream& s, int has, int s3) { return s.route(has) && s.route(s3); }
};

TEST_F(Energy, AStartdGetsWhatTheDownloadLeft) {
    {
        LogCapture log(D_FULLDEBUG);
        const Answer a = ask();
        EXPECT_EQ(a.r, -1);
        EXPECT_FALSE(has(log.take(), "downloading"));
    }
    // The answer stays -1 as before the flag was set; the log text is what tells the two cases
    // apart.
    d_->prepareEnergyData = true;
    {
        LogCapture log(D_FULLDEBUG);
        EXPECT_EQ(ask().r, -1);
        EXPECT_TRUE(has(log.take(), "The regmgr is downloading coefficients, try later.\n"));
    }
    // The rows run in order on one daemon and build on each other: the third leaves 1, 1 and a
    // set, and the last two must find exactly that afterwards. Moved to the front, they would
    // fail.
    struct Row {
        const char* what;
        std::function<bool(QvStream&)> answer;
        int has_data;
        int s3;
        Answer startd;
    } rows[] = {
        {"enabled but no set follows", [](QvStream& s) { return ints(s, 1, 1); }, -1, 1, {-1, false}},
        {"disabled", [](QvStream& s) { return ints(s, 0, 0); }, 0, 0, {0, false}},
        {"a set",
         [](QvStream& s) {
             QvCoEfficients set;
             set.addRow(2400000, 1, 2, 3, 4, 5, 6);
             Element* e = &set;
             return ints(s, 1, 1) && s.route(e);
         },
         1, 1, {1, true}},
        // What follows changes nothing of what the set left.
        {"a set that does not decode",
         [](QvStream& s) {
             // An int stands where the element belongs. The two ints before it are well formed, so
             // the row shows that a failed element leaves the earlier set available to startds.
             int junk = 77;
             return ints(s, 1, 1) && s.route(junk);
         },
         1, 1, {1, true}},
        {"no S3 int", [](QvStream& s) {
             // A 0 here would turn hasData off if it were applied by itself. The expected 1 shows
             // that the first int has no effect until the second has been read.
             int has = 0;
             return s.route(has);
         },
         1, 1, {1, true}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        download(r.answer);
        EXPECT_EQ(d_->hasData, r.has_data);
        EXPECT_EQ(d_->s3_enabled, r.s3);
        const Answer a = ask();
        EXPECT_EQ(a.r, r.startd.r);
        EXPECT_EQ(a.set, r.startd.set);
    }
    // No row touches the flag that was raised before the loop, so the downloads must have lowered
    // it.
    EXPECT_FALSE(d_->prepareEnergyData);
}

TEST_F(Energy, ANodeWorkingAgainIsPassedOnFromNewerStartdsOnly) {
    rm_.on(SendPowerModeCmd, [](Exchange&) {});
    // The two versions lie on either side of the limit: 229 adds nothing to the count and 230 adds
    // one.
    for (int version : {229, 230}) {
        SCOPED_TRACE(version);
        const size_t before = count(rm_, SendPowerModeCmd);
        sendFrom(161, Outgoing(SendPowerModeCmd).from(QV_XactStartd).to(QV_XactRegMgr).version(version).putString("rgs1"));
        // Without the drain the count for 229 could be unchanged merely because a forwarded
        // message was still under way.
        rmDrained();
        ASSERT_EQ(count(rm_, SendPowerModeCmd), before + (version > 229 ? 1 : 0));
        if (version > 229) {
            Received got;
            // The loop runs to the end and keeps the last match, which is the newest message of
            // this command.
            for (const Received& r : rm_.received())
                if (r.command == SendPowerModeCmd) got = r;
            EXPECT_EQ(got.reader().readString(), "rgs1");
        }
    }
    // Another node's name from rgs1 is not passed on.
    LogCapture log(D_ALWAYS);
    const size_t before = count(rm_, SendPowerModeCmd);
    sendFrom(161, Outgoing(SendPowerModeCmd).from(QV_XactStartd).to(QV_XactRegMgr).version(230).putString("rgs2"));
    // The log text proves that the message was handled. Only then does an unchanged count mean it
    // was dropped and not just late.
    ASSERT_TRUE(eventually([&] { return has(log.text(), "names another node (rgs2); dropped.\n"); }));
    rmDrained();
    EXPECT_EQ(count(rm_, SendPowerModeCmd), before);
}

TEST_F(Energy, APowerStateAnswerBeyondItsRecordChangesNothing) {
    // From 230 on the states are asked for, as the next test shows. With an older version the map
    // would stay unchanged whatever the answer held, and the rows would prove nothing.
    rm_machine_->setVersion(230);
    struct Row {
        const char* what;
        std::function<void(Outgoing&)> fill;
    } rows[] = {
        {"a count beyond the record", [](Outgoing& o) { o.putInt(1000000).putString("rgs1").putInt(PowerAutoS3); }},
        {"fewer states than hosts",
         [](Outgoing& o) { o.putInt(2).putString("rgs1").putString("rgs2").putInt(PowerAutoS3); }},
        {"a negative count", [](Outgoing& o) { o.putInt(-1); }},
        {"no count", [](Outgoing&) {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        rm_.on(GetPowerStateCmd, [fill = r.fill](Exchange& x) {
            Outgoing o(0);
            fill(o);
            x.reply(o);
        });
        // A known entry is put in before each row. Finding exactly it afterwards shows that a bad
        // answer neither clears the map nor adds the part that could be read, such as rgs1 in the
        // first two rows.
        d_->node_pstate = {{"rgs3", PowerWorking}};
        const size_t before = count(rm_, GetPowerStateCmd);
        d_->queueResourceManager(new GetPowerStateOutboundTransaction());
        rmDrained();
        ASSERT_EQ(count(rm_, GetPowerStateCmd), before + 1);
        EXPECT_EQ(d_->node_pstate, (std::map<std::string, int>{{"rgs3", PowerWorking}}));
    }
}

TEST_F(Energy, PowerStatesComeFromNewerResourceManagersOnly) {
    rm_.on(GetPowerStateCmd, [](Exchange& x) {
        BodyReader b = x.body();
        // An older resource manager gets a request with an empty body; there is no region to read,
        // and the handler returns without a reply.
        if (b.atEnd()) return;
        const std::string region = b.readString();
        Outgoing o(0);
        // The two hosts are given out for "north" alone, so two entries in the map also prove that
        // the request carried this region's name.
        if (region == "north")
            o.putInt(2).putString("rgs1").putString("rgs2").putInt(PowerAutoS3).putInt(PowerWorking);
        else
            o.putInt(0);
        x.reply(o);
    });
    struct Row {
        int version;
        bool asked;
    } rows[] = {{229, false}, {230, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        rm_machine_->setVersion(r.version);
        d_->node_pstate.clear();
        const size_t before = count(rm_, GetPowerStateCmd);
        d_->queueResourceManager(new GetPowerStateOutboundTransaction());
        rmDrained();
        ASSERT_EQ(count(rm_, GetPowerStateCmd), before + 1);
        Received got;
        for (const Received& one : rm_.received())
            if (one.command == GetPowerStateCmd) got = one;
        EXPECT_EQ(got.body.empty(), !r.asked);
        EXPECT_EQ(d_->node_pstate.size(), r.asked ? 2u : 0u);
    }
    // Names and states travel as two lists and are matched by position: rgs1 takes the first state
    // and rgs2 the second. The check relies on the row for 230 being the last.
    EXPECT_EQ(d_->node_pstate.at("rgs1"), PowerAutoS3);
    EXPECT_EQ(d_->node_pstate.at("rgs2"), PowerWorking);
}
