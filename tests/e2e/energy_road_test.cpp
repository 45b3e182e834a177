// The energy road through the real programs (tests/e2e/EnergyRoad.h): an
// energy-aware job from its arrival to its report, its tag and the owner's
// listing of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "standins/submit/SubmitClient.h"
#include "tests/e2e/EnergyRoad.h"

using namespace energyroad;

// alice's first run of a new tag t1: the step runs at the default frequency
// with the hardware counters; at its end the schedd writes the energy report
// into her output file as alice, makes t1's rows from the models and stores
// them; qvrqetag run as alice lists alice.t1; and her next jobs naming t1
// get a frequency by their policies, the tag's last used time moving, and
// the startd runs the step at it.
TEST(EnergyRoad, AnEnergyJobWritesItsReportMakesItsTagAndTheOwnerSeesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters and jobs as a user of its own: needs root";
    Road road(186);
    if (!road.db.src.ok()) GTEST_SKIP() << road.db.src.why;
    E2eCluster& c = road.c;
    TestUser alice;
    ASSERT_TRUE(alice.made);
    ASSERT_TRUE(road.start()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    const std::string scheddLog = road.log(kNode1, "ScheddLog");
    const std::string startdLog = road.log(kNode2, "StartdLog");
    ASSERT_TRUE(E2eCluster::waitFor(scheddLog, "The energy function is enabled\n")) << road.scheddLog();
    // The startd takes part once the central manager knows it.
    ASSERT_TRUE(waitUntil([&] {
        for (auto& m : journal(c.nodeJournal(kNode1)))
            if (m["dir"] == "in" && m["cmd"] == "228" && has(m["list"], "node2:")) return true;
        return false;
    })) << E2eCluster::read(c.nodeJournal(kNode1));

    RoadJob job = energyJob(c, alice, "t1");
    SubmitResult r = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode1)).submit(job.spec);
    ASSERT_EQ(r.acks, (std::vector<int>{1, 1})) << road.scheddLog();
    const std::string step = r.jobId + ".0";

    // The start readings are taken; the counters then move by a known amount.
    ASSERT_TRUE(E2eCluster::waitFor(startdLog, "start to collect hardware counters for")) << E2eCluster::read(startdLog);
    writeReadings(road.readings, 1000000000ULL + 300000000ULL, 6000000000ULL, 3000000000ULL, 1000000000ULL);
    std::ofstream(job.home + "/go") << "";

    // The report, in alice's file, written as alice.
    const std::string out = job.home + "/energy.out";
    const std::string trailer = "=========================================================\n\n";
    ASSERT_TRUE(E2eCluster::waitFor(out, trailer, 300)) << road.scheddLog() << E2eCluster::read(startdLog);
    const std::string report = E2eCluster::read(out);
    EXPECT_TRUE(has(report, "=================== Job Energy Report ===================\n" "            Job Name: "))
        << report;
    EXPECT_TRUE(has(report, "\n             Step ID: " + step + "\n")) << report;
    EXPECT_TRUE(has(report, "\n           User(uid): " + alice.name + "(" + std::to_string(alice.uid) + ") \n" +
                                trailer))
        << report;
    struct stat st{};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);
    EXPECT_EQ(st.st_gid, alice.gid);

    // t1's rows, made from the models and stored under the tag's own name:
    // one per coefficient frequency, the default one with 0 and 0.
    ASSERT_TRUE(E2eCluster::waitFor(scheddLog, "ENERGY: write the energy policy tag " + alice.name +
                                                   ".t1 into database for step " + step))
        << road.scheddLog();
    std::vector<Db::TagRow> rows = road.db.tagRows("t1", alice.uid);
    ASSERT_EQ(rows.size(), 3u) << road.scheddLog();
    int64_t written = -1;
    for (const Db::TagRow& row : rows) {
        SCOPED_TRACE(row.frequency);
        EXPECT_EQ(row.step, step);
        if (written < 0) written = row.last;
        EXPECT_EQ(row.last, written);
        if (row.frequency == kDefault) {
            EXPECT_EQ(row.saving, 0.0);
            EXPECT_EQ(row.degradation, 0.0);
        } else if (row.frequency == kLow) {
            // Slower and thriftier than the default.
            EXPECT_GT(row.degradation, 0.0);
        } else {
            EXPECT_EQ(row.frequency, kHigh);
            EXPECT_LT(row.degradation, 0.0);
        }
    }

    // alice sees her tag.
    E2eCluster::CommandRun q = c.runInNode(kNode1, {QV_QVRQETAG_BIN}, alice.uid, alice.gid, {"TZ=UTC"});
    EXPECT_EQ(q.code, 0) << q.out << q.err;
    EXPECT_TRUE(has(q.out, "Energy Tag: " + alice.name + ".t1\n")) << q.out << q.err;
    for (int f : {kLow, kDefault, kHigh}) EXPECT_TRUE(has(q.out, " " + std::to_string(f) + " ")) << q.out;
    EXPECT_TRUE(has(q.out, "* " + std::string(14 - std::to_string(kDefault).size(), ' ') + std::to_string(kDefault)))
        << q.out;

    // Her next job naming t1 with a bound of 10 % on the slow-down: the tag
    // is found, so this is no first run, and the default row is the one
    // within the bound (the low row is far slower). Its report shows the
    // running frequency and that row's estimates, and the use moved t1's
    // last used time.
    const Db::TagRow* chosen = nullptr;
    for (const Db::TagRow& row : rows)
        if (row.frequency == kDefault) chosen = &row;
    ASSERT_NE(chosen, nullptr);
    road.db.setLastUsed("t1", alice.uid, 1000);
    RoadJob again = energyJob(c, alice, "t1");
    again.spec.maxPerfDecrease = 1000;
    again.spec.energyOutputFile = "energy2.out";
    again.spec.energyDataList = "jobid runfreq esttime estpower";
    std::ofstream(again.home + "/go") << "";
    SubmitResult r2 = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode1)).submit(again.spec);
    ASSERT_EQ(r2.acks, (std::vector<int>{1, 1})) << road.scheddLog();
    for (const Db::TagRow& row : road.db.tagRows("t1", alice.uid)) EXPECT_GT(row.last, 1000) << row.frequency;
    const std::string out2 = job.home + "/energy2.out";
    ASSERT_TRUE(E2eCluster::waitFor(out2, trailer, 300)) << road.scheddLog();
    char estimates[256];
    std::snprintf(estimates, sizeof estimates, "   Running Frequency: %d KHz\n         Ested. Time: %d Seconds\n"
                  "        Ested. Power: %.2f W\n", kDefault, chosen->time, chosen->power);
    EXPECT_TRUE(has(E2eCluster::read(out2), "             Step ID: " + r2.jobId + ".0\n" + estimates))
        << E2eCluster::read(out2);
    // A third job asking for 10 % less energy: of t1's rows by saving, the
    // high frequency is the one that meets it (its shorter run more than
    // pays for its power). The startd caps node2's CPU at that frequency
    // while the step runs.
    std::filesystem::remove(job.home + "/go");
    const Db::TagRow* high = nullptr;
    for (const Db::TagRow& row : rows)
        if (row.frequency == kHigh) high = &row;
    ASSERT_NE(high, nullptr);
    ASSERT_LT(high->saving, -0.1);
    RoadJob third = energyJob(c, alice, "t1");
    third.spec.energySavingReq = -1000;
    third.spec.energyOutputFile = "energy3.out";
    third.spec.energyDataList = "jobid runfreq esttime estpower";
    SubmitResult r3 = SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode1)).submit(third.spec);
    ASSERT_EQ(r3.acks, (std::vector<int>{1, 1})) << road.scheddLog();
    auto capped = [&](int f) { return E2eCluster::read(road.maxFrequencyFile) == std::to_string(f) + "\n"; };
    EXPECT_TRUE(waitUntil([&] { return capped(kHigh); })) << E2eCluster::read(road.maxFrequencyFile);
    std::ofstream(job.home + "/go") << "";
    const std::string out3 = job.home + "/energy3.out";
    ASSERT_TRUE(E2eCluster::waitFor(out3, trailer, 300)) << road.scheddLog();
    std::snprintf(estimates, sizeof estimates, "   Running Frequency: %d KHz\n         Ested. Time: %d Seconds\n"
                  "        Ested. Power: %.2f W\n", kHigh, high->time, high->power);
    EXPECT_TRUE(has(E2eCluster::read(out3), "             Step ID: " + r3.jobId + ".0\n" + estimates))
        << E2eCluster::read(out3);
}

// The refusals and the mail, through the real schedd: alice's step naming
// a tag of bob's that does not exist is refused with 226 and its report,
// with the reason, goes into alice's output file as alice; an output file
// in a directory she cannot enter is refused with 230 and nothing is
// written; a step whose output file she cannot write runs, and with the
// energy error notification its report comes by mail with the step id as
// subject.
TEST(EnergyRoad, RefusedStepsReportToTheOwnerAndAnUnwritableReportIsMailed) {
    if (geteuid() != 0) GTEST_SKIP() << "runs masters and jobs as users of their own: needs root";
    Road road(195);
    if (!road.db.src.ok()) GTEST_SKIP() << road.db.src.why;
    E2eCluster& c = road.c;
    TestUser alice, bob;
    ASSERT_TRUE(alice.made && bob.made);
    ASSERT_TRUE(road.start()) << c.why() << E2eCluster::read(c.nodeLog(kNode1, "MasterLog"));
    const std::string scheddLog = road.log(kNode1, "ScheddLog");
    ASSERT_TRUE(E2eCluster::waitFor(scheddLog, "The energy function is enabled\n")) << road.scheddLog();
    auto submit = [&](const SubmitSpec& spec) {
        return SubmitClient::tcp(c.port("SCHEDD_STREAM_PORT"), c.nodeAddress(kNode1)).submit(spec);
    };

    RoadJob missing = energyJob(c, alice, bob.name + ".t9");
    std::ofstream(missing.home + "/go") << "";
    SubmitResult r = submit(missing.spec);
    EXPECT_FALSE(r.accepted());
    ASSERT_FALSE(r.acks.empty()) << road.scheddLog();
    EXPECT_EQ(r.acks.back(), 226) << road.scheddLog();
    const std::string out = missing.home + "/energy.out";
    ASSERT_TRUE(E2eCluster::waitFor(out, "=========================================================\n\n"))
        << road.scheddLog();
    EXPECT_TRUE(has(E2eCluster::read(out), "ERROR: Can't find the energy tag " + bob.name + ".t9")) << E2eCluster::read(out);
    struct stat st{};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);

    // A directory only root may enter.
    const std::string locked = c.root() + "/locked";
    std::filesystem::create_directories(locked);
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    RoadJob closed = energyJob(c, alice, "t2");
    closed.spec.energyOutputFile = locked + "/energy.out";
    r = submit(closed.spec);
    EXPECT_FALSE(r.accepted());
    ASSERT_FALSE(r.acks.empty()) << road.scheddLog();
    EXPECT_EQ(r.acks.back(), 230) << road.scheddLog();
    EXPECT_FALSE(std::filesystem::exists(locked + "/energy.out"));

    // A root file in her directory she may not write.
    const std::string rootFile = missing.home + "/root.out";
    std::ofstream(rootFile) << "root's\n";
    ASSERT_EQ(chmod(rootFile.c_str(), 0644), 0);
    RoadJob mailed = energyJob(c, alice, "t3");
    mailed.spec.energyOutputFile = "root.out";
    mailed.spec.notification = 6;
    std::ofstream(mailed.home + "/go") << "";
    r = submit(mailed.spec);
    ASSERT_EQ(r.acks, (std::vector<int>{1, 1})) << road.scheddLog();
    const std::string step = r.jobId + ".0";
    const std::string text = "Can't write energy data to the output file " + rootFile + ".\n\n";
    std::string mail;
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& m : c.mails())
            if (has(m, text)) {
                mail = m;
                return true;
            }
        return false;
    })) << road.scheddLog();
    EXPECT_TRUE(has(mail, step)) << mail;
    EXPECT_TRUE(has(mail, "             Step ID: " + step + "\n")) << mail;
    EXPECT_EQ(E2eCluster::read(rootFile), "root's\n");
}
