// Command parameters and returned data: defaults, references and round trips.
#include <gtest/gtest.h>

#include <string>

#include "api/common/CkptParms.h"
#include "api/common/MigrateParms.h"
#include "api/common/ModifyReturnData.h"
#include "api/common/QMclusterReturnData.h"
#include "api/common/QueryParms.h"
#include "api/common/ReturnData.h"
#include "api/common/RmRegistrationParms.h"
#include "sdo/AttributeTable.h"
#include "job/tests/MemoryWire.h"

namespace {

// Sends e through the wire helper and returns the decoded copy as a T. Null means that either the
// trip failed or the copy is of another class, so one ASSERT_NE in the caller covers both. The
// caller owns the copy and ends it with Element::discard.
template <class T>
T* roundTripAs(Element* e) {
    Element* got = modeltest::roundTrip(e);
    T* t = dynamic_cast<T*>(got);
    // The caller sees only null in this case, so a copy of the wrong class has to be discarded
    // here or it would leak.
    if (got != nullptr && t == nullptr) Element::discard(got);
    return t;
}

TEST(ReturnData, DefaultsAndMessages) {
    // Read before the constructor runs, so that the object's own time stamp must lie between this
    // value and a second reading below.
    const time_t before = time(nullptr);
    ReturnData r(CMD_FROM_COMMAND);
    EXPECT_EQ(r.getReturnCode(), 1);
    EXPECT_EQ(r.getSocketPort(), -1);
    EXPECT_EQ(r.getCmd(), -1);
    EXPECT_EQ(r.getFlags(), INTERMEDIATE_DATA);
    EXPECT_EQ(r.getType(), CMD_FROM_COMMAND);
    EXPECT_GE(r.getTimeStamp(), before);
    EXPECT_LE(r.getTimeStamp(), time(nullptr));
    EXPECT_EQ(r.getMessages(), "");
    // Messages are appended and not replaced: "a" followed by "b" reads back as "ab".
    r.messages("a");
    r.messages("b");
    EXPECT_EQ(r.getMessages(), "ab");

    ModifyReturnData m(CMD_FROM_LOCAL_SCHEDD);
    EXPECT_EQ(m.getReturnCode(), 1);
    EXPECT_EQ(m.getType(), CMD_FROM_LOCAL_SCHEDD);
    // No size is negative, so a sum of 0 means that all three lists are empty.
    EXPECT_EQ(m.stepIdList.size() + m.ackList.size() + m.errorMessages.size(), 0);

    QMclusterReturnData q(CMD_FROM_REMOTE_SCHEDD);
    EXPECT_EQ(q.mclusterList.owner, 1);
    EXPECT_TRUE(q.mclusterList._refcnt);
    EXPECT_EQ(q.mclusterList.locate, 0);
}

TEST(ReturnData, RoundTrip) {
    ReturnData r(CMD_FROM_CENTRAL_MANAGER);
    // The values set here differ from the constructor's defaults (-4 against 1, 9617 and 31
    // against -1), so a field lost on the way would show up as its default.
    r.setReturnCode(-4);
    r.setDestHostName("cmd.example");
    r.setUserName("bob");
    r.setSocketPort(9617);
    r.setCmd(31);
    r.setFlags(FINAL_DATA);
    r.messages("line 1\n");
    ReturnData* back = roundTripAs<ReturnData>(&r);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getReturnCode(), -4);
    EXPECT_EQ(back->getDestHostName(), "cmd.example");
    EXPECT_EQ(back->getUserName(), "bob");
    EXPECT_EQ(back->getSocketPort(), 9617);
    EXPECT_EQ(back->getCmd(), 31);
    EXPECT_EQ(back->getFlags(), FINAL_DATA);
    EXPECT_EQ(back->getType(), CMD_FROM_CENTRAL_MANAGER);
    // The stamp came from the clock in the constructor, so it is compared with the sender's and
    // not with a constant.
    EXPECT_EQ(back->getTimeStamp(), r.getTimeStamp());
    EXPECT_EQ(back->getMessages(), "line 1\n");
    Element::discard(back);

    ModifyReturnData m(CMD_FROM_COMMAND);
    m.stepIdList.insert("h.1.0");
    m.ackList.insert(1);
    m.errorMessages.insert("none");
    ModifyReturnData* mb = roundTripAs<ModifyReturnData>(&m);
    ASSERT_NE(mb, nullptr);
    ASSERT_EQ(mb->stepIdList.size(), 1);
    EXPECT_EQ(mb->stepIdList[0], "h.1.0");
    EXPECT_EQ(mb->ackList[0], 1);
    EXPECT_EQ(mb->errorMessages[0], "none");
    Element::discard(mb);
}

TEST(QMclusterReturnData, ClustersTravelAsNewObjects) {
    QMclusterReturnData q(CMD_FROM_REMOTE_SCHEDD);
    for (const char* name : {"east", "west"}) {
        QvMCluster* c = new QvMCluster(name);
        c->setFlags(4);
        // The cursor starts as null for each insertion; the order of the two insertions is the
        // order expected after decoding.
        UiLink<QvMCluster>* link = nullptr;
        q.mclusterList.insert_last(c, link);
    }
    q.gwScheddVersion = "5.1";
    QMclusterReturnData* back = roundTripAs<QMclusterReturnData>(&q);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->gwScheddVersion, "5.1");
    ASSERT_EQ(back->mclusterList.size(), 2);
    // A null cursor makes next() start at the head, and each call moves it on: the first gives
    // "east", the second "west".
    UiLink<QvMCluster>* link = nullptr;
    QvMCluster* first = back->mclusterList.next(link);
    EXPECT_EQ(first->name(), "east");
    EXPECT_TRUE(first->flagIsSet(4));
    EXPECT_EQ(back->mclusterList.next(link)->name(), "west");
    // The clusters read above belong to the decoded list, so back is discarded only after the last
    // look at them.
    Element::discard(back);
}

TEST(QueryParms, DefaultsAndRoundTrip) {
    QueryParms q(CMD_FROM_USER);
    EXPECT_EQ(q.getFlag(), 0);
    // getFlag() and getFlags() are different values: the first starts at 0 and is set below, the
    // second holds the constructor's argument.
    EXPECT_EQ(q.getFlags(), CMD_FROM_USER);
    EXPECT_EQ(q.dataFilter, -1);
    EXPECT_EQ(q.queryType, -1);
    EXPECT_EQ(q.objectType, -1);
    EXPECT_EQ(q.maxItems, -1);
    EXPECT_EQ(q.daemonType, 0);
    EXPECT_EQ(q.stepList.size() + q.userList.size() + q.specList.size(), 0);
    EXPECT_EQ(q.getRemoteCmdParms(), nullptr);

    q.setFlag(0x21);
    q.setCmd(31);
    q.setUid(1001);
    q.setName("carol");
    q.setTimeStamp(777);
    q.encryptionData().insert(0xdeadbeefu);
    q.stepList.insert("h.3.0");
    q.stepList.insert("h.3.1");
    q.hostList.insert("node1");
    q.specList.insert(QV_VarStepState);
    q.maxItems = 10;
    RemoteCmdParms* r = new RemoteCmdParms();
    r->setOrigClusterName("east");
    r->setSocketPort(9000);
    // The test takes no reference of its own on r, so from here on it lives and dies with q.
    q.setRemoteCmdParms(r);

    QueryParms* back = roundTripAs<QueryParms>(&q);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getFlag(), 0x21);
    EXPECT_EQ(back->getCmd(), 31);
    EXPECT_EQ(back->getUid(), 1001u);
    EXPECT_EQ(back->getName(), "carol");
    EXPECT_EQ(back->getTimeStamp(), 777);
    ASSERT_EQ(back->encryptionData().size(), 1);
    EXPECT_EQ(back->encryptionData()[0], 0xdeadbeefu);
    ASSERT_EQ(back->stepList.size(), 2);
    EXPECT_EQ(back->stepList[1], "h.3.1");
    EXPECT_EQ(back->hostList[0], "node1");
    EXPECT_EQ(back->specList[0], QV_VarStepState);
    EXPECT_EQ(back->maxItems, 10);
    // Never set on the sender: the default of -1 has to come through as well, as does the original
    // command below.
    EXPECT_EQ(back->queryType, -1);
    ASSERT_NE(back->getRemoteCmdParms(), nullptr);
    EXPECT_EQ(back->getRemoteCmdParms()->getOrigClusterName(), "east");
    EXPECT_EQ(back->getRemoteCmdParms()->getSocketPort(), 9000);
    EXPECT_EQ(back->getRemoteCmdParms()->getOrigCmd(), -1);
    // The decoded copy holds the only reference to its remote parameters, so discarding it frees
    // them too.
    EXPECT_EQ(back->getRemoteCmdParms()->display_ref(), 1);
    Element::discard(back);
}

TEST(CmdParms, RemoteParametersGoWithTheParametersUnlessHeldElsewhere) {
    RemoteCmdParms* kept = new RemoteCmdParms();
    // With this reference the object outlives q, and its count can still be read after the inner
    // block.
    kept->get_ref(nullptr);
    {
        QueryParms q(CMD_FROM_SCHEDD);
        q.setRemoteCmdParms(kept);
        // Setting the same object again must not count twice: 1 from the test and 1 from q make 2,
        // and the end of q brings it back to 1.
        q.setRemoteCmdParms(kept);
        EXPECT_EQ(kept->display_ref(), 2);
    }
    EXPECT_EQ(kept->display_ref(), 1);
    kept->rel_ref(nullptr);

    RemoteCmdParms fresh;
    EXPECT_EQ(fresh.getSocketPort(), -1);
    EXPECT_EQ(fresh.getOrigCmd(), -1);
    EXPECT_EQ(fresh.getLocalOutboundSchedd(), "");
}

TEST(CkptParms, RoundTrip) {
    CkptParms c(CMD_FROM_USER);
    EXPECT_EQ(c.sub_type(), 83);
    c.stepId = "h.4.0";
    c.type = CkptParms::CKPT_AND_HOLD;
    c.waitOption = CkptParms::WAIT;
    c.port = 5050;
    // Only the hard limit and the name are filled in and compared; the test says nothing about the
    // rest of the limit.
    c.ckptTimeLimit.hard = 600;
    c.ckptTimeLimit.name = "ckpt_time_limit";
    CkptParms* back = roundTripAs<CkptParms>(&c);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->stepId, "h.4.0");
    EXPECT_EQ(back->type, CkptParms::CKPT_AND_HOLD);
    EXPECT_EQ(back->waitOption, CkptParms::WAIT);
    EXPECT_EQ(back->port, 5050);
    EXPECT_EQ(back->ckptTimeLimit.hard, 600);
    EXPECT_EQ(back->ckptTimeLimit.name, "ckpt_time_limit");
    Element::discard(back);
}

TEST(RmRegistrationParms, TheOperationAndTheUserTravel) {
    const struct {
        RmRegistrationParms::registration_op op;
        const char* name;
        // REGISTER is also the default operation, so only the UNREGISTER case shows that the
        // operation really travels.
        uid_t uid;
    } cases[] = {{RmRegistrationParms::REGISTER, "root", 0}, {RmRegistrationParms::UNREGISTER, "bob", 1234}};
    for (const auto& c : cases) {
        RmRegistrationParms p;
        EXPECT_EQ(p.getFlags(), CMD_FROM_USER);
        EXPECT_EQ(p.registrationOp(), RmRegistrationParms::REGISTER);
        p.registrationOp(c.op);
        p.setName(string(c.name));
        p.setUid(c.uid);
        RmRegistrationParms* back = roundTripAs<RmRegistrationParms>(&p);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->registrationOp(), c.op);
        EXPECT_EQ(back->getName(), c.name);
        EXPECT_EQ(back->getUid(), c.uid);
        Element::discard(back);
    }
    // The operation under its attribute number.
    const AttributeTable& t = RmRegistrationParms::table();
    EXPECT_NE(t.find(QV_VarRmRegistrationParmsOp), nullptr);
}

TEST(MigrateParms, CredentialAndCpuUsages) {
    MigrateParms* m = new MigrateParms(CMD_FROM_USER);
    // m is counted and on the heap, so it is ended by rel_ref further down and not by discard.
    m->get_ref(nullptr);
    EXPECT_EQ(m->sub_type(), 215);
    EXPECT_EQ(m->type, MigrateParms::MIGRATE_START);
    Credential* c = new Credential();
    c->userName("dave");
    m->credential(c);
    // Handing over the credential already held must leave the count at 1. A setter that released
    // the old one before taking the new would go from 1 to 0 and free c while still using it.
    m->credential(c);  // m is its only holder
    EXPECT_EQ(c->display_ref(), 1);
    CpuUsage* u = new CpuUsage();
    u->addCpu(7);
    m->cpuUsages({u});
    m->fromHosts.insert("from.example");
    m->toHosts.insert("to.example");
    m->stepId = "h.5.0";
    m->messageOption = MIGRATE_MESSAGE_VERBOSE;
    // Called on the base class without any order around, where it must simply return; the order
    // test overrides it to count calls.
    m->migrateOrderFailure();

    MigrateParms* back = roundTripAs<MigrateParms>(m);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->stepId, "h.5.0");
    EXPECT_EQ(back->messageOption, MIGRATE_MESSAGE_VERBOSE);
    ASSERT_NE(back->credential(), nullptr);
    EXPECT_EQ(back->credential()->userName(), "dave");
    // The size is asserted first because the next line indexes the vector, which has no bounds
    // check.
    ASSERT_EQ(back->cpuUsages().size(), 1u);
    EXPECT_EQ(back->cpuUsages()[0]->cpus()[0], 7);
    EXPECT_EQ(back->toHosts[0], "to.example");
    Element::discard(back);

    // A second reference, taken before m goes: the count is 2, m's release leaves 1, and c can
    // still be examined. Without it c would be freed along with m and the check below would read
    // dead memory.
    c->get_ref(nullptr);
    m->rel_ref(nullptr);  // lets its credential go
    EXPECT_EQ(c->display_ref(), 1);
    c->rel_ref(nullptr);
}

}  // namespace
