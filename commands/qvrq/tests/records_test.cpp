// The listing records built from jobs made in the test: the step flags, the
// job type, the texts the builder reshapes, the medium form and fields far
// longer than any listing column.
#include <gtest/gtest.h>

#include <string>

#include "ListingFixture.h"
#include "commands/qvrq/QvrqRecords.h"

namespace {

using qvrqtest::Listing;

// Each row's expected value leaves out the sharing bit, which the loop adds. Rows without
// STEPVARS_FLAG_RESTART expect QVQS_NO_RESTART, so one of the two restart bits is always present.
// Checkpoint 0 sets no checkpoint bit, and NQS sets no mode bit.
TEST_F(Listing, StepFlagsFollowTypeModeHoldsCheckpointRestartAndStaging) {
    const struct {
        const char* what;
        Job::step_type type;
        Step::parallel_mode mode;
        unsigned int step_flags;
        int checkpoint;
        int var_flags;
        int checkpointing;
        int expected;
    } cases[] = {
        {"plain batch serial", Job::BATCH, Step::SERIAL, 0, 0, 0, 0, QVQS_BATCH | QVQS_SERIAL | QVQS_NO_RESTART},
        {"interactive parallel, user hold", Job::INTERACTIVE, Step::PARALLEL, Step::FLAG_USER_HOLD, 0, 0, 0,
         QVQS_INTERACTIVE | QVQS_PARALLEL | QVQS_USER_HOLD | QVQS_NO_RESTART},
        {"user hold and move-job hold", Job::BATCH, Step::PVM, Step::FLAG_USER_HOLD | Step::FLAG_MOVE_JOB_HOLD, 0,
         0, 0,
         QVQS_BATCH | QVQS_PVM | QVQS_USER_HOLD | QVQS_SYSTEM_HOLD | QVQS_MOVE_JOB_HOLD | QVQS_NO_RESTART},
        {"modify hold is a system hold", Job::BATCH, Step::NQS, Step::FLAG_MODIFY_HOLD, 0, 0, 0,
         QVQS_BATCH | QVQS_SYSTEM_HOLD | QVQS_NO_RESTART},
        {"checkpoint yes, restart", Job::BATCH, Step::SERIAL, 0, CHECKPOINT_YES, StepVars::STEPVARS_FLAG_RESTART, 0,
         QVQS_BATCH | QVQS_SERIAL | QVQS_CHECKPOINT_YES | QVQS_RESTART},
        {"interval, checkpointing now", Job::BATCH, Step::SERIAL, 0, CHECKPOINT_INTERVAL, 0, 1,
         QVQS_BATCH | QVQS_SERIAL | QVQS_CHECKPOINT_INTERVAL | QVQS_CHECKPOINTING | QVQS_NO_RESTART},
        {"checkpoint no, stage in", Job::BATCH, Step::SERIAL, 0, CHECKPOINT_NO, QvqVarBits::StageIn, 0,
         QVQS_BATCH | QVQS_SERIAL | QVQS_CHECKPOINT_NO | QVQS_STAGE_IN_STEP | QVQS_NO_RESTART},
        {"stage in wins over stage out", Job::BATCH, Step::SERIAL, 0, 0, QvqVarBits::StageIn | QvqVarBits::StageOut,
         0, QVQS_BATCH | QVQS_SERIAL | QVQS_STAGE_IN_STEP | QVQS_NO_RESTART},
        {"stage out", Job::BATCH, Step::SERIAL, 0, 0, QvqVarBits::StageOut, 0,
         QVQS_BATCH | QVQS_SERIAL | QVQS_STAGE_OUT_STEP | QVQS_NO_RESTART},
    };
    // The job type is both stored on the job and passed to QvqStepFlags as an argument, so the two
    // have to agree for a row to mean anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Job* j = job(1, {Step::STATE_IDLE});
        j->stepType(c.type);
        Step* s = step(j, 0);
        s->mode(c.mode);
        s->flags(static_cast<int>(c.step_flags));
        s->stepVars().checkpoint = c.checkpoint;
        s->stepVars().flags(c.var_flags);
        s->checkpointing(c.checkpointing);
        // The model carries no node sharing yet: every step reads as shared.
        EXPECT_EQ(QvqStepFlags(*s, c.type, SHARED), c.expected | QVQS_SHARED);
        // QVQS_SHARED is missing here because the check above covers it. Each pair is a sharing
        // argument and the one bit it must add.
        const int sharing[][2] = {{SHARED_STEP, QVQS_SHARED_STEP},
                                  {NOT_SHARED_STEP, QVQS_NOT_SHARED_STEP},
                                  {NOT_SHARED, QVQS_NOT_SHARED},
                                  {SLICE_NOT_SHARED, QVQS_SLICE_NOT_SHARED}};
        // The step is not changed between these calls. Only the third argument differs, so the
        // sharing bit must come from that argument and must leave the other bits alone.
        for (const auto& sh : sharing) EXPECT_EQ(QvqStepFlags(*s, c.type, sh[0]), c.expected | sh[1]);
    }
}

// Steps are read in order and the first PARALLEL or PVM one decides: SERIAL, PVM, PARALLEL gives
// QVQJ_PVM, while PARALLEL, PVM gives QVQJ_PARALLEL. NQS and MPICH do not decide, so a job made
// only of those falls back to QVQJ_SERIAL.
TEST_F(Listing, JobTypeComesFromTheFirstParallelOrPvmStep) {
    const struct {
        std::vector<Step::parallel_mode> modes;
        int type;
    } cases[] = {
        {{Step::SERIAL}, QVQJ_SERIAL},
        {{Step::SERIAL, Step::PARALLEL}, QVQJ_PARALLEL},
        {{Step::SERIAL, Step::PVM, Step::PARALLEL}, QVQJ_PVM},
        {{Step::PARALLEL, Step::PVM}, QVQJ_PARALLEL},
        {{Step::NQS, Step::MPICH}, QVQJ_SERIAL},
    };
    for (const auto& c : cases) {
        // One state per mode gives the job exactly as many steps as the row has modes, which the
        // step_count check relies on.
        std::vector<Step::state_code> states(c.modes.size(), Step::STATE_IDLE);
        Job* j = job(2, states);
        for (size_t i = 0; i < c.modes.size(); ++i) step(j, static_cast<int>(i))->mode(c.modes[i]);
        auto r = Create_QVQ_JOB(j, 0);
        EXPECT_EQ(r->job_type, c.type);
        EXPECT_EQ(r->step_count, static_cast<int>(c.modes.size()));
    }
}

// At most one trailing slash is taken off the checkpoint directory, and a lone "/" stays because
// removing it would leave an empty path. So "/ckpt/" becomes "/ckpt", but "a//" becomes "a/".
TEST_F(Listing, BuilderReshapesCheckpointDirectoryImageSizeAndIds) {
    const struct {
        const char* dir;
        const char* stored;
    } dirs[] = {{"/ckpt/", "/ckpt"}, {"/", "/"}, {"/ckpt", "/ckpt"}, {"", ""}, {"a//", "a/"}};
    for (const auto& d : dirs) {
        Job* j = job(3, {Step::STATE_IDLE});
        Step* s = step(j, 0);
        s->stepVars().ckptDir = d.dir;
        // Text that is not a number must be stored as -1. The numeric case, "4711", is checked
        // after the loop.
        s->zelmarJobID("not a number");
        auto r = Create_QVQ_JOB(j, 0);
        EXPECT_EQ(r->step[0]->ckpt_dir, d.stored) << d.dir;
        EXPECT_EQ(r->step[0]->image_size, 0);
        EXPECT_EQ(r->step[0]->zelmar_jobID, -1);
        // No host or owner is passed to job() here, so from_host and uname show what the fixture
        // fills in. The cluster is the job number, 3.
        EXPECT_EQ(r->step[0]->id.from_host, "submit.example.com");
        EXPECT_EQ(r->step[0]->id.cluster, 3);
        EXPECT_EQ(r->uname, "alice");
        EXPECT_EQ(r->version, 10);
    }
    Job* j = job(4, {Step::STATE_IDLE});
    step(j, 0)->zelmarJobID("4711");
    // Two entries show the separator: the record joins the environment in insertion order with a
    // single space between entries.
    step(j, 0)->stepVars().environment.insert("A=1");
    step(j, 0)->stepVars().environment.insert("B=2");
    auto r = Create_QVQ_JOB(j, 0);
    EXPECT_EQ(r->step[0]->zelmar_jobID, 4711);
    EXPECT_EQ(r->step[0]->env, "A=1 B=2");
}

// Both the energy flag and the policy tag are set on the step, yet the record must show 0 and an
// empty tag. The sharing state alone holds them back.
TEST_F(Listing, EnergyDataOnlyForNotSharedSteps) {
    Job* j = job(7, {Step::STATE_IDLE});
    step(j, 0)->energyFlags(Step::FLAG_ENERGY_ON);
    step(j, 0)->stepVars().energyPolicyTag = "tag";
    auto r = Create_QVQ_JOB(j, 0);
    // The model carries no node sharing: a step reads as shared.
    EXPECT_EQ(r->step[0]->energy_on, 0);
    EXPECT_EQ(r->step[0]->power_policy_tag, "");
}

// A medium record still carries true counts while its machine and node vectors stay empty. Code
// that walks the vectors must therefore use their size and not machine_count or node_count, which
// would run past the end.
TEST_F(Listing, MediumRecordsCountMachinesAndNodesWithoutBuildingThem) {
    Job* j = job(5, {Step::STATE_RUNNING});
    Step* s = step(j, 0);
    for (const char* m : {"rec-m1.example", "rec-m2.example", "rec-m3.example"}) addMachine(s, m);
    s->addNode(new Node());
    // The same step is built in both forms, so a difference between the two records can come only
    // from the medium argument.
    for (int medium : {0, 1}) {
        auto r = Create_QVQ_JOB(j, medium);
        SCOPED_TRACE(medium);
        EXPECT_EQ(r->step[0]->machine_count, 3);
        EXPECT_EQ(r->step[0]->node_count, 1);
        EXPECT_EQ(r->step[0]->machine.size(), medium ? 0u : 3u);
        EXPECT_EQ(r->step[0]->node.size(), medium ? 0u : 1u);
    }
}

// The step has a status for rec-cpu1 only, while the node lists both machines. The first record
// takes its status word from the step; the second falls back to "IDLE" with no CPU text.
TEST_F(Listing, MachineRecordsTakeTheStepsStatusAndTheNodesCpus) {
    Job* j = job(6, {Step::STATE_RUNNING});
    Step* s = step(j, 0);
    s->stepVars().flags(QvqVarBits::ZelmarJob);
    addMachine(s, "rec-cpu1.example", Status::STATE_SOME_RUNNING);
    QvMachine* other = QvMachine::get_machine("rec-cpu2.example");
    Node* n = new Node();
    UiLink<QvMachine>* link = nullptr;
    NodeMachineUsage* u = n->addMachine(*QvMachine::get_machine("rec-cpu1.example"), link);
    u->addressVirtual("10.9.0.1");
    CpuUsage* cpu = new CpuUsage();
    // Neighbouring CPUs are joined into a range, so 2 and 3 come out as one entry, "2-3", and not
    // as two.
    cpu->addCpu(2);
    cpu->addCpu(3);
    u->cpuUsages({cpu});
    n->addMachine(*other, link);
    s->addNode(n);
    auto r = Create_QVQ_JOB(j, 0);
    QVQ_NODE& node = *r->step[0]->node[0];
    // ASSERT stops the test here if the size is wrong. With EXPECT the indexing below would go on
    // and read past the end of the vector.
    ASSERT_EQ(node.machine.size(), 2u);
    EXPECT_EQ(node.machine[0]->status, "SOME_RUNNING");
    EXPECT_EQ(node.machine[0]->virtual_addr, "10.9.0.1");
    ASSERT_EQ(node.machine[0]->task_cpu.size(), 1u);
    EXPECT_EQ(node.machine[0]->task_cpu[0], "2-3");
    EXPECT_EQ(node.machine[1]->status, "IDLE");  // no status of the step there
    EXPECT_TRUE(node.machine[1]->task_cpu.empty());
}

// trunc_string cuts only when the text is longer than the limit, so five characters with limit 5
// stay whole. z_imax returns the smaller of its two arguments, except that a negative first
// argument gives -1 whatever its size.
TEST_F(Listing, TruncAndCapHelpers) {
    const std::string big(10000, 'x');
    EXPECT_EQ(trunc_string("abc", 5), "abc");
    EXPECT_EQ(trunc_string("abcde", 5), "abcde");
    EXPECT_EQ(trunc_string("abcdef", 5), "abcde");
    // A second ceiling applies besides the limit passed in: asking for 9000 of 10000 characters
    // still gives 4095.
    EXPECT_EQ(trunc_string(big.c_str(), 9000).size(), 4095u);
    EXPECT_EQ(trunc_string(nullptr, 5), "");
    EXPECT_EQ(z_imax(-3, 10), -1);
    EXPECT_EQ(z_imax(30, 10), 10);
    EXPECT_EQ(z_imax(3, 10), 3);
}

}  // namespace
