// The schedd's return data to the command that waits for a job's hand-over:
// straight to the job's submit host and API port, as 136 from the schedd to
// the API without the daemons' handshake; and what is dropped, with the
// line that says why, when nothing waits or no schedd can relay.
#include <gtest/gtest.h>

#include <string>

#include "api/common/ReturnData.h"
#include "api/common/ReturnDataListener.h"
#include "fwork/AllCommands.h"
#include "fwork/StreamSecurity.h"
#include "job/ClusterInfo.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "thread/tests/LogCapture.h"

namespace {

struct ReturnDaemon : RkDaemon {
    ~ReturnDaemon() override { stopBackgroundWork(); }
};

RkJob* makeJob(const char* id, int port) {
    auto* job = new RkJob();
    job->get_ref("test");
    job->id(string(id));
    job->submitHost(string("127.0.0.1"));
    job->apiPort(port);
    return job;
}

TEST(SubmitReturn, ALocalHandOversTextReachesTheWaitingCommand) {
    ReturnDataListener command("127.0.0.1");
    ASSERT_GT(command.port(), 0);
    ReturnDaemon d;
    RkJob* job = makeJob("rd.1", command.port());
    struct Case {
        DataType data;
        int cmd, rc;
        const char* text;
    } cases[] = {
        {INTERMEDIATE_DATA, RemoteJobCmd, 0, "Job rd.1 assigned to remote inbound Schedd in1.beta."},
        {FINAL_DATA, 34, -1, "qvsubmit: 2539-838 The remote Schedd in1.beta cannot receive the executables."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_NE(d.sendSubmitReturnData(job, CMD_FROM_LOCAL_SCHEDD, k.data, k.cmd, k.rc, string(k.text)), 0);
        std::optional<ReturnRecord> got = command.next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->kind, "SubmitReturnData");
        EXPECT_EQ(got->type, CMD_FROM_LOCAL_SCHEDD);
        EXPECT_EQ(got->flags, k.data);
        EXPECT_EQ(got->cmd, k.cmd);
        EXPECT_EQ(got->code, k.rc);
        EXPECT_EQ(got->messages, k.text);
        EXPECT_EQ(got->jobId, "rd.1");
        EXPECT_EQ(got->scheddHost, std::string(d.scheddHostName().c_str()));
        // From the schedd to the API process, which holds no cluster secret.
        EXPECT_EQ(got->route, 0x28000000u | RemoteReturnCmd);
        EXPECT_EQ(got->security, SEC_NOT_SET);
    }
    job->rel_ref("test");
}

TEST(SubmitReturn, WhatCannotGoIsDroppedWithItsReason) {
    LogCapture log(D_ALWAYS);
    ReturnDaemon d;
    RkJob* no_port = makeJob("rd.2", -1);
    RkJob* no_outbound = makeJob("rd.3", 9999);
    no_outbound->clusterInfo(new ClusterInfo());
    RkJob* foreign = makeJob("rd.4", 9999);
    foreign->clusterInfo(new ClusterInfo());
    foreign->clusterInfo()->appendLocalOutboundSchedds(string("first.gamma"));
    foreign->clusterInfo()->appendLocalOutboundSchedds(string("out1.beta"));
    struct Case {
        const char* what;
        RkJob* job;
        ReturnCmdType type;
        std::string line;
    } cases[] = {
        {"no command waits", no_port, CMD_FROM_LOCAL_SCHEDD, "Job rd.2 has no command waiting for its return data."},
        {"no outbound schedd recorded", no_outbound, CMD_FROM_REMOTE_SCHEDD,
         "Job rd.3 names no outbound schedd; its return data is dropped."},
        // The last outbound schedd is the one asked, and without a
        // multicluster it is nobody's.
        {"an outbound schedd of no cluster", foreign, CMD_FROM_REMOTE_SCHEDD,
         "out1.beta is a schedd of no cluster of the multicluster; command 136 is not sent."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(d.sendSubmitReturnData(k.job, k.type, FINAL_DATA, 34, -1, string("x")), 0);
        EXPECT_NE(log.text().find(k.line), std::string::npos) << log.text();
    }
    for (RkJob* j : {no_port, no_outbound, foreign}) j->rel_ref("test");
}

}  // namespace
