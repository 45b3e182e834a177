// Jobs submitted to Quarv_schedd itself: acknowledged jobs survive SIGKILL
// at any moment, and arrivals run while the schedd drains and resumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScheddNode.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "net/ChildProgram.h"
#include "schedd/QueryInboundTransaction.h"
#include "standins/peer/PeerConnection.h"
#include "standins/submit/SubmitClient.h"

namespace {

// A schedd with both managers answering; reports are rare so the log stays
// short.
struct Running {
    ScheddNode node;
    Running() {
        node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
        node.cm.on(ScheddInfoTransaction, [](Exchange& x) { x.answer(0); });
        node.cm.on(JobNewCmd, [](Exchange& x) { x.answer(1); });
        node.startManagers();
        node.config_text += "SCHEDD_INTERVAL = 300\n";
    }
    SubmitClient client() const { return SubmitClient::tcp(node.port, "127.0.0.61"); }
};

std::set<std::string> idsOf(const std::vector<QueriedJob>& jobs) {
    std::set<std::string> out;
    for (const QueriedJob& j : jobs) out.insert(j.id);
    return out;
}

}  // namespace

TEST(ScheddArrival, AcknowledgedJobsSurviveSigkill) {
    Running r;
    std::set<std::string> acked;
    std::mt19937 rng(std::random_device{}());
    // Two-step jobs: a job recovered with one step was half loaded.
    ChildProgram submitter(
        {QV_SUBMIT_PROGRAM, "-p", std::to_string(r.node.port), "-h", "127.0.0.61", "-s", "2", "-L"});
    for (int round = 0; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
        auto all = r.client().query(QueryInboundTransaction::QUERY_ALL);
        ASSERT_TRUE(all) << ScheddNode::read(r.node.log());
        std::set<std::string> back = idsOf(*all);
        for (const std::string& id : acked) EXPECT_TRUE(back.count(id)) << id << " was acknowledged";
        for (const QueriedJob& j : *all) EXPECT_EQ(j.steps.size(), 2u) << j.id << " is whole";
        if (round == 20) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(rng)));
        r.node.stop(SIGKILL);
        // What was acknowledged before the kill; nothing more comes now.
        std::string line;
        while (submitter.readLine(line, 50))
            if (line.rfind("acked ", 0) == 0) acked.insert(line.substr(6));
    }
    EXPECT_FALSE(acked.empty()) << submitter.errorOutput();
}

namespace {

std::vector<std::string> temporaryFiles(const std::string& spool) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
    }
    return out;
}

}  // namespace

// Four submitters while the schedd is killed with SIGKILL again and again:
// each job in the queue afterwards was reported to its submitter as
// acknowledged or (asked after the break) submitted, each job so reported is
// there, none reported as not submitted is, and no restart leaves a
// temporary executable behind.
TEST(ScheddArrival, SubmittersAreToldTheTruthAfterKills) {
    Running r;
    std::mt19937 rng(std::random_device{}());
    std::mutex m;
    std::set<std::string> told, notSubmitted;
    int asked = 0;
    std::vector<std::unique_ptr<ChildProgram>> submitters;
    std::vector<std::thread> readers;
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    std::atomic<int> running{4};
    for (int i = 0; i < 4; ++i) {
        submitters.push_back(std::make_unique<ChildProgram>(std::vector<std::string>{
            QV_SUBMIT_PROGRAM, "-p", std::to_string(r.node.port), "-h", "127.0.0.61", "-s", "2", "-L", "-n", "40"}));
        readers.emplace_back([&, c = submitters.back().get()] {
            std::string line;
            // A submitter asking about its job waits for the next start.
            while (c->readLine(line, 120000)) {
                std::lock_guard<std::mutex> g(m);
                if (line.rfind("acked ", 0) == 0) told.insert(line.substr(6));
                if (line.rfind("submitted ", 0) == 0) {
                    told.insert(line.substr(10));
                    ++asked;
                }
                if (line.rfind("not submitted ", 0) == 0) {
                    notSubmitted.insert(line.substr(14));
                    ++asked;
                }
            }
            --running;
        });
    }
    // The temporary files a killed schedd left are gone once the next one
    // has started. New ones may be there already: the submitters go on at
    // once, and a job number is never handed out twice, so a leftover's name
    // does not come back.
    auto leftoversGone = [&](const std::vector<std::string>& before) {
        std::vector<std::string> now = temporaryFiles(r.node.root + "/spool"), still;
        for (const std::string& n : before)
            if (std::find(now.begin(), now.end(), n) != now.end()) still.push_back(n);
        return still;
    };
    std::vector<std::string> left;
    for (int round = 0; round < 15 && running > 0; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
            EXPECT_EQ(leftoversGone(left), std::vector<std::string>{});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
        r.node.stop(SIGKILL);
        left = temporaryFiles(r.node.root + "/spool");
    }
    // The last start answers the questions still open; then every
    // submitter ends by itself.
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    EXPECT_EQ(leftoversGone(left), std::vector<std::string>{});
    for (auto& t : readers) t.join();
    // With every submitter ended nothing is being written.
    for (auto& c : submitters) EXPECT_EQ(c->wait(), 0) << c->errorOutput();
    auto all = r.client().query(QueryInboundTransaction::QUERY_ALL);
    ASSERT_TRUE(all) << ScheddNode::read(r.node.log());
    const std::set<std::string> queued = idsOf(*all);
    for (const std::string& id : queued) EXPECT_TRUE(told.count(id)) << id << " is queued, its submitter was not told";
    for (const std::string& id : told) EXPECT_TRUE(queued.count(id)) << id << " was reported submitted";
    for (const std::string& id : notSubmitted) EXPECT_FALSE(queued.count(id)) << id << " was reported not submitted";
    EXPECT_FALSE(told.empty());
    RecordProperty("asked_after_break", asked);
}

namespace {

// Drain (45) or resume (46), as the master sends them.
bool control(ScheddNode& node, int command) {
    auto c = PeerConnection::tcp("127.0.0.61", node.port, "127.0.0.62");
    if (!c || !c->send(Outgoing(command).from(QV_XactMaster).to(QV_XactSchedd))) return false;
    return c->endOfTransmission();
}

}  // namespace

TEST(ScheddArrival, ArrivalsAndDrainsTogetherNeverWaitForEachOther) {
    Running r;
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    std::atomic<bool> done{false};
    std::mutex m;
    std::set<std::string> accepted;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&] {
            SubmitClient c = r.client();
            SubmitSpec spec;
            spec.steps = 2;
            for (int i = 0; i < 15; ++i) {
                SubmitResult res = c.submit(spec);
                if (res.accepted()) {
                    std::lock_guard<std::mutex> g(m);
                    accepted.insert(res.jobId);
                }
            }
        });
    const char* const drained = "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : ";
    const char* const resumed = "RESUME_COMMAND: Schedd is resuming..\n";
    const int drains_before = r.node.count(drained), resumes_before = r.node.count(resumed);
    int drains = 0, resumes = 0;
    std::thread controller([&] {
        for (int i = 0; !done; ++i) {
            const bool drain = i % 2 == 0;
            if (control(r.node, drain ? DrainCmd : ResumeCmd)) ++(drain ? drains : resumes);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (auto& t : submitters) t.join();
    done = true;
    controller.join();

    // Still serving: resumed, it takes a job and answers for every one. The
    // controller's last command may still be on its way, and a drain that
    // lands after the resume would refuse the job: every one is in first.
    ASSERT_TRUE(r.node.waitForCount(drained, drains_before + drains));
    ASSERT_TRUE(r.node.waitForCount(resumed, resumes_before + resumes));
    ASSERT_TRUE(control(r.node, ResumeCmd));
    ASSERT_TRUE(r.node.waitForCount(resumed, resumes_before + resumes + 1));
    SubmitResult last = r.client().submit(SubmitSpec());
    ASSERT_TRUE(last.accepted());
    accepted.insert(last.jobId);
    auto all = r.client().query(QueryInboundTransaction::QUERY_ALL);
    ASSERT_TRUE(all);
    EXPECT_EQ(idsOf(*all), accepted);
    EXPECT_GT(r.node.count("DRAIN_COMMAND"), 0);
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}
