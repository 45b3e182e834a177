#pragma once
// What the refresh tests share: a configuration of files in the sandbox's
// directory (the master file is the sandbox's, so its keys are the
// sandbox's generations), the program run as root with that master file,
// the segment's contents, the raw buffers a parent reads, and a canonical
// text of a parse tree to compare two of them.
#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/QvConfigBuffers.h"
#include "config/QvConfigReader.h"
#include "config/QvShmConfig.h"
#include "config/parser/ConfigTree.h"
#include "config/parser/MasterConfigData.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"
#include "fwork/QvConfigOutboundTx.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

namespace cfgtest {

// Classes, users, groups, machine groups (one of them named like a type
// word), machines in and out of groups, a region, two clusters, and
// expandable values.
inline std::string adminText() {
    return "default: type = class\n  max_processors = 2\n"
           "small: type = class\n  max_processors = 4\n"
           "big: type = class\n  max_processors = 64\n"
           "alice: type = user\n  default_class = small\n"
           "staff: type = group\n"
           "frame2: type = machine_group\n"
           "class: type = machine_group\n"
           "frame1: type = machine_group\n"
           "rd1: type = machine\n  machine_group = frame1\n  schedd_runs_here = true\n"
           "rd2: type = machine\n  machine_group = frame2\n"
           "rd3: type = machine\n"
           "north: type = region\n  region_mgr_list = rd1 rd2\n"
           "qv_cluster: type = cluster\n  local = true\n"
           "other: type = cluster\n";
}

// A stanza type's stanzas, "default" first, with their entries as written.
inline void appendStanzas(std::string& out, const ConfigTree& t, StanzaType type) {
    auto one = [&](const ConfigStanza& s) {
        out += ConfigStanza::typeName(type);
        out += " ";
        out += s.label().data();
        out += "\n";
        for (const ConfigEntry& e : s.entries()) {
            out += "  ";
            out += e.key.data();
            out += " = ";
            out += e.raw.data();
            out += "\n";
        }
    };
    if (const ConfigStanza* d = t.defaultStanza(type)) one(*d);
    for (const ConfigStanza* s : t.stanzas(type)) one(*s);
}

// The whole tree as text: every keyword (values as written), then every
// stanza type.
inline std::string canonical(const ConfigTree& t) {
    std::string out;
    for (const ConfigEntry& e : t.keywords()) {
        out += e.key.data();
        out += " = ";
        out += e.raw.data();
        out += "\n";
    }
    for (int type = 0; type < STANZA_TYPE_COUNT; ++type) appendStanzas(out, t, static_cast<StanzaType>(type));
    return out;
}

// The first word of a stanza buffer: its route word.
inline unsigned routeWordOf(datum& d) {
    QvStream s(&d, XDR_DECODE);
    int word = 0;
    if (!xdr_int(s.xdrs(), &word)) return 0;
    return static_cast<unsigned>(word);
}

// The two records a parent reads from the program's standard output: the
// count, then the buffers. false when they are not whole.
inline bool readParentRecords(const std::string& path, int& count, SimpleVector<datum>& out) {
    QvStream in(FileDesc::open(path.c_str(), O_RDONLY, 0), 10);
    in.decode();
    count = -1;
    if (!xdr_int(in.xdrs(), &count) || !in.skiprecord()) return false;
    if (count < 0 || count > 64) return false;
    out.resize(count);
    for (int i = 0; i < count; ++i) {
        datum d;
        if (!in.route(&d)) return false;
        out[i] = d;
    }
    return in.skiprecord() != 0;
}

class RefreshFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
        ASSERT_TRUE(box.own_namespace) << "a refresh removes the namespace's other segments";
        config_file = box.dir + "/Quarv_config";
        admin_file = box.dir + "/Quarv_admin";
        master("QuarvUserid = root\nQuarvConfig = " + config_file + "\n");
        config("ADMIN_FILE = " + admin_file + "\nCOMM = " + box.dir + "\nMASTER_LOG = $(COMM)/log/$(host)\n");
        admin(adminText());
    }

    void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
    void master(const std::string& text) { write(box.master_file, text); }
    void config(const std::string& text) { write(config_file, text); }
    void admin(const std::string& text) { write(admin_file, text); }

    Result run(std::vector<std::string> args, std::vector<std::string> env = {}, int stdout_fd = -1) {
        args.insert(args.begin(), QV_CONFIGURATOR);
        env.push_back("QV_MASTER_CFG=" + box.master_file);
        return runAs(0, args, env, box.dir, stdout_fd);
    }

    // The segment of key: its mode (-1 when there is none) and a copy.
    static int modeOf(int key) {
        const int id = shmget(key, 0, 0);
        struct shmid_ds ds {};
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return -1;
        return static_cast<int>(ds.shm_perm.mode & 0777);
    }
    static bool image(int key, QvShmImage& out) {
        QvShmConfig h(key, QvShmConfig::SHM_READ);
        return h.attachShm() == 0 && h.copyOut(out) == 0;
    }
    // The six buffers of a copy, in the segment's order.
    static bool segmentBuffers(const QvShmImage& im, SimpleVector<datum>& out) {
        out.resize(6);
        for (int i = 0; i < 6; ++i) {
            datum d;
            if (im.findBuffer(QvConfigBuffers::shmType(i), d) != 1) return false;
            out[i] = d;
        }
        return true;
    }

    // The files' own tree, as the program would parse them.
    std::string filesTree() {
        setenv("QV_MASTER_CFG", box.master_file.c_str(), 1);
        MasterConfigData m;
        ConfigDiagnostics diag;
        std::shared_ptr<ConfigTree> t = QvConfigReader::parseFiles(m, diag, nullptr);
        unsetenv("QV_MASTER_CFG");
        return t ? canonical(*t) : "files unreadable";
    }

    shmtest::ShmSandbox box;
    std::string config_file, admin_file;
};

}  // namespace cfgtest
