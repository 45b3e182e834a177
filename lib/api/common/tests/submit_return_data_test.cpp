// Submit return data on the wire: the bytes of a fixed object are pinned,
// those bytes decode back to the object, and what a peer may send wrongly
// is refused.
#include <gtest/gtest.h>

#include <string>

#include "api/common/SubmitReturnData.h"
#include "job/tests/MemoryWire.h"

namespace {

using sdotest::ints;
using sdotest::xstr;

constexpr int Stamp = 1700000300;

std::string intAttr(int number, int v) { return ints({number, QV_IntegerType, v}); }
std::string strAttr(int number, const std::string& v) { return ints({number, QV_StringType}) + xstr(v); }

// The form of the fixed object below: the return data's fields in their
// order, then the job id and the schedd host, then the closing 0.
std::string golden() {
    return ints({QV_SubmitReturnDataType}) + intAttr(QV_VarReturnDataReturnCode, -1) +
           strAttr(QV_VarReturnDataDestHostName, "sub1.alpha") + strAttr(QV_VarReturnDataUserName, "") +
           intAttr(QV_VarReturnDataCmd, 137) + intAttr(QV_VarReturnDataSocketPort, 9617) +
           intAttr(QV_VarReturnDataFlags, FINAL_DATA) + intAttr(QV_VarReturnDataType, CMD_FROM_LOCAL_SCHEDD) +
           ints({QV_VarReturnDataTimeStamp, QV_Int64Type, 0, Stamp}) +
           strAttr(QV_VarReturnDataMessages, "Job sub1.alpha.4 assigned to remote inbound Schedd in1.beta.\n") +
           strAttr(QV_VarSubmitReturnDataJobId, "sub1.alpha.4") + strAttr(QV_VarSubmitReturnDataScheddHost, "out1.alpha") +
           ints({0});
}

void fill(SubmitReturnData& r) {
    r.setReturnCode(-1);
    r.setDestHostName("sub1.alpha");
    r.setCmd(137);
    r.setSocketPort(9617);
    r.setFlags(FINAL_DATA);
    r.setTimeStamp(Stamp);
    r.messages("Job sub1.alpha.4 assigned to remote inbound Schedd in1.beta.\n");
    r.setJobId("sub1.alpha.4");
    r.setScheddHost("out1.alpha");
}

TEST(SubmitReturnData, DefaultsAreThoseOfReturnData) {
    SubmitReturnData r(CMD_FROM_REMOTE_SCHEDD);
    EXPECT_EQ(r.getReturnCode(), 1);
    EXPECT_EQ(r.getSocketPort(), -1);
    EXPECT_EQ(r.getCmd(), -1);
    EXPECT_EQ(r.getFlags(), INTERMEDIATE_DATA);
    EXPECT_EQ(r.getType(), CMD_FROM_REMOTE_SCHEDD);
    EXPECT_EQ(r.getJobId(), "");
    EXPECT_EQ(r.getScheddHost(), "");
    EXPECT_STREQ(r.type_name(), "SubmitReturnData");
}

TEST(SubmitReturnData, TheWireFormIsPinnedBothWays) {
    SubmitReturnData r(CMD_FROM_LOCAL_SCHEDD);
    fill(r);
    sdotest::MemoryWire w;
    Element* e = &r;
    ASSERT_TRUE(w.out->route(e));
    w.reader();
    EXPECT_EQ(w.body(), golden());

    // The pinned bytes, as a peer would send them, give the object back,
    // through a slot that only knows it as return data.
    sdotest::RawRecord rec(golden());
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(rec.stream(), got));
    auto* back = dynamic_cast<SubmitReturnData*>(got);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getReturnCode(), -1);
    EXPECT_EQ(back->getDestHostName(), "sub1.alpha");
    EXPECT_EQ(back->getCmd(), 137);
    EXPECT_EQ(back->getSocketPort(), 9617);
    EXPECT_EQ(back->getFlags(), FINAL_DATA);
    EXPECT_EQ(back->getType(), CMD_FROM_LOCAL_SCHEDD);
    EXPECT_EQ(back->getTimeStamp(), Stamp);
    EXPECT_EQ(back->getMessages(), "Job sub1.alpha.4 assigned to remote inbound Schedd in1.beta.\n");
    EXPECT_EQ(back->getJobId(), "sub1.alpha.4");
    EXPECT_EQ(back->getScheddHost(), "out1.alpha");
    Element::discard(got);
}

TEST(SubmitReturnData, WhatAPeerSendsWronglyIsRefused) {
    const std::string whole = golden();
    const std::string head = ints({QV_SubmitReturnDataType});
    struct Case {
        const char* what;
        std::string bytes;
        int limit;  // the stream's decode limit for one string; 0: the default
    } cases[] = {
        {"cut before the closing 0", whole.substr(0, whole.size() - 4), 0},
        {"a string for the return code", head + strAttr(QV_VarReturnDataReturnCode, "0") + ints({0}), 0},
        {"an int for the job id", head + intAttr(QV_VarSubmitReturnDataJobId, 4) + ints({0}), 0},
        {"a message over the stream's limit", head + strAttr(QV_VarReturnDataMessages, std::string(65, 'm')) +
                                                  ints({0}),
         64},
        {"a job id longer than the record", head + ints({QV_VarSubmitReturnDataJobId, QV_StringType, 1 << 20}) + "ab",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdotest::RawRecord rec(c.bytes);
        if (c.limit > 0) rec.stream().setMaxDecodeLength(c.limit);
        Element* got = nullptr;
        EXPECT_FALSE(Element::route_decode(rec.stream(), got));
        EXPECT_EQ(got, nullptr);
    }
    // The limit itself is no refusal.
    sdotest::RawRecord rec(head + strAttr(QV_VarReturnDataMessages, std::string(64, 'm')) + ints({0}));
    rec.stream().setMaxDecodeLength(64);
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(rec.stream(), got));
    EXPECT_EQ(static_cast<SubmitReturnData*>(got)->getMessages().length(), 64);
    Element::discard(got);
}

}  // namespace
