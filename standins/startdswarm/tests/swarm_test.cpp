// The swarm against a peer playing the resource manager: each node's first
// report is the startd's full report for its name, from the node's own
// address, and its next one carries only what changed. Written for a region
// manager, the reports carry its route word.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/QvMachineGroupInstance.h"
#include "config/QvRunpolicy.h"
#include "fwork/AllCommands.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/startdswarm/SwarmNodes.h"
#include "startd/StartdMachine.h"
#include "util/testing/RunProgram.h"

namespace {

// The attribute numbers of one machine as the startd routes it in a 20.
bool machineSpecs(QvStream& in, std::vector<int>& out) {
    int type = 0;
    if (!in.route(type)) return false;
    for (int spec = 0;;) {
        if (!in.route(spec)) return false;
        if (spec == 0) return true;
        out.push_back(spec);
        Element* e = nullptr;
        if (!Element::route_decode(in, e)) return false;
        Element::discard(e);
    }
}

struct Decoded {
    bool ok = false;
    std::string instance;
    std::vector<int> specs;
};

// A 20 as the resource manager reads it: the counted bytes, in them the
// group instance, then the machine's attributes.
Decoded decode(const Received& r) {
    Decoded out;
    datum d;
    BodyReader body = r.reader();
    if (!body.read([&](QvStream& s) { return s.route(&d) != 0; }) || !body.atEnd()) return out;
    {
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(r.route);
        Element* gi = nullptr;
        if (Element::route_decode(in, gi) && gi != nullptr) {
            if (auto* i = dynamic_cast<QvMachineGroupInstance*>(gi)) out.instance = i->name().data();
            Element::discard(gi);
            out.ok = machineSpecs(in, out.specs);
        }
    }
    std::free(d.dptr);
    return out;
}

// What the startd's encoder writes of a machine as its start-up marks it
// (every attribute, both refresh flags), as a report; a machine in a
// configured group reports no feature list.
std::vector<int> fullReport() {
    StartdMachine m("swarm-reference");
    m.setCurrentRunpolicy(new QvRunpolicy);
    m.setChangeBits();
    m.refreshAdapterList(1);
    m.refreshMachine(true);
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(SwarmNodes::routeWord());
        Element* e = &m;
        if (!out.route(e)) return {};
        out.endofrecord(TRUE);
    }
    std::vector<int> specs;
    {
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(SwarmNodes::routeWord());
        if (!machineSpecs(in, specs)) specs.clear();
    }
    std::free(d.dptr);
    specs.erase(std::remove(specs.begin(), specs.end(), static_cast<int>(QV_VarFeatureList)), specs.end());
    return specs;
}

bool has(const std::vector<int>& v, int s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(StartdSwarm, FirstReportIsTheStartdsFullReportFromTheNodesOwnAddress) {
    char tmpl[] = "/tmp/qv-swarm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string hosts = root + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.62 swarmrm\n127.0.62.1 swnode0\n127.0.62.2 swnode1\n";
    setenv("QV_HOSTS_FILE", hosts.c_str(), 1);

    Peer rm;
    const int port = rm.listenTcp("127.0.0.62");
    ASSERT_GT(port, 0);
    EXPECT_EQ(qvtest::runProgram({QV_SWARM_PROGRAM, "-h", "swarmrm", "-p", std::to_string(port), "-n", "2", "-P",
                                  "swnode", "-g", "2", "-k", "2", "-r", "2", "-i", "0.05"},
                                 true),
              0);
    ASSERT_TRUE(rm.waitForCount(4, StartdInfoTransaction));

    const std::vector<int> full = fullReport();
    ASSERT_GT(full.size(), 20u);

    std::map<std::string, std::vector<Decoded>> by_node;
    for (const Received& r : rm.received()) {
        ASSERT_EQ(r.command, StartdInfoTransaction);
        EXPECT_EQ(r.route, SwarmNodes::routeWord());
        const Decoded d = decode(r);
        ASSERT_TRUE(d.ok) << r.from;
        const std::string address = r.from == "swnode0" ? "127.0.62.1" : "127.0.62.2";
        EXPECT_EQ(r.address, address) << r.from;
        by_node[r.from].push_back(d);
    }
    ASSERT_EQ(by_node.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string name = "swnode" + std::to_string(i);
        const std::vector<Decoded>& got = by_node[name];
        ASSERT_EQ(got.size(), 2u) << name;
        const Decoded& first = got[0];
        EXPECT_EQ(first.instance, "frame" + std::to_string(i) + ".1");
        EXPECT_EQ(first.specs, full) << name;

        const Decoded& next = got[1];
        EXPECT_EQ(next.instance, first.instance);
        ASSERT_FALSE(next.specs.empty());
        EXPECT_EQ(next.specs[0], QV_VarStartdState);
        EXPECT_TRUE(has(next.specs, QV_VarLoadAverage) && has(next.specs, QV_VarDisk)) << name;
        EXPECT_FALSE(has(next.specs, QV_VarArchitecture)) << name;
        EXPECT_LT(next.specs.size(), first.specs.size() / 4) << name;
    }
    rm.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST(StartdSwarm, WritesForARegionManagerWhenAsked) {
    char tmpl[] = "/tmp/qv-swarm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string hosts = root + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.63 swarmrg\n127.0.63.1 swrg0\n";
    setenv("QV_HOSTS_FILE", hosts.c_str(), 1);

    Peer rg;
    const int port = rg.listenTcp("127.0.0.63");
    ASSERT_GT(port, 0);
    const std::vector<std::string> call{QV_SWARM_PROGRAM, "-h", "swarmrg", "-p", std::to_string(port), "-n", "1",
                                        "-P", "swrg", "-D"};
    std::vector<std::string> bad = call;
    bad.push_back("3");
    EXPECT_EQ(qvtest::runProgram(bad, true), 2);
    std::vector<std::string> good = call;
    good.push_back("2");
    EXPECT_EQ(qvtest::runProgram(good, true), 0);
    ASSERT_TRUE(rg.waitForCount(1, StartdInfoTransaction));
    const std::vector<Received> got = rg.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].route, SwarmNodes::routeWord(2));
    EXPECT_NE(got[0].route, SwarmNodes::routeWord());
    const Decoded d = decode(got[0]);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.instance, "frame0.1");
    rg.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
