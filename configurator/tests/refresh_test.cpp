// The refresh from the configuration files: the segment it creates and
// writes, when it writes nothing, the keys it takes and records, the
// segments it clears, its failures, and parent mode's two records.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/QvConfigStats.h"
#include "configurator/tests/RefreshFixture.h"
#include "security/ClusterSecret.h"

namespace {

using cfgtest::has;
using cfgtest::Result;

class Refresh : public cfgtest::RefreshFixture {
protected:
    uint64_t sequence(int key) {
        QvShmImage im;
        return image(key, im) ? im.writeSequence() : 0;
    }
};

TEST_F(Refresh, FirstRunWritesTheSixBuffersAndAnUnchangedRerunWritesNothing) {
    const int key = box.generation(1);
    const Result r = run({});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(modeOf(key), 0744);

    QvShmImage im;
    ASSERT_TRUE(image(key, im));
    ASSERT_TRUE(im.complete());
    SimpleVector<datum> six(0, 5);
    ASSERT_TRUE(segmentBuffers(im, six));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cfgtest::routeWordOf(six[i]), 0xDA000073u);
    }
    string err;
    std::shared_ptr<ConfigTree> back = QvConfigBuffers::decodeShmBuffers(six, err);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(cfgtest::canonical(*back), filesTree());
    EXPECT_TRUE(has(cfgtest::canonical(*back), "MASTER_LOG = $(COMM)/log/$(host)\n")) << cfgtest::canonical(*back);
    // The order of the stanzas: "default" first, the rest as read, and the
    // machine group named like a type word kept.
    std::string classes, groups;
    cfgtest::appendStanzas(classes, *back, STANZA_CLASS);
    EXPECT_LT(classes.find("class default"), classes.find("class small"));
    EXPECT_LT(classes.find("class small"), classes.find("class big"));
    cfgtest::appendStanzas(groups, *back, STANZA_MACHINE_GROUP);
    EXPECT_TRUE(has(groups, "machine_group class\n")) << groups;
    clearDatumList(six);

    QvConfigStats stats;
    ASSERT_EQ(im.sourceData(stats), 1);
    EXPECT_EQ(stats._kind, QvConfigStats::FILE_STATS);
    EXPECT_EQ(std::string(stats._master_file.data()), box.master_file);

    // Unchanged: the up-to-date check alone.
    const uint64_t first = im.writeSequence();
    const Result again = run({});
    EXPECT_EQ(again.rc, 0) << again.err;
    EXPECT_TRUE(has(again.err, "is current.\n")) << again.err;
    EXPECT_EQ(sequence(key), first);

    // "-p" processes the configuration but leaves a current segment alone,
    // and so does a "-D" word that names no stanza type.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-p"}, {"-D", "bogus"}}) {
        SCOPED_TRACE(args.back());
        const Result r2 = run(args);
        EXPECT_EQ(r2.rc, 0) << r2.err;
        EXPECT_EQ(r2.out, "");
        EXPECT_EQ(sequence(key), first);
    }

    // A changed administration file is read and written again.
    admin(cfgtest::adminText() + "huge: type = class\n  max_processors = 512\n");
    const Result changed = run({});
    EXPECT_EQ(changed.rc, 0) << changed.err;
    QvShmImage im2;
    ASSERT_TRUE(image(key, im2));
    EXPECT_GT(im2.writeSequence(), first);
    SimpleVector<datum> six2(0, 5);
    ASSERT_TRUE(segmentBuffers(im2, six2));
    std::shared_ptr<ConfigTree> back2 = QvConfigBuffers::decodeShmBuffers(six2, err);
    ASSERT_TRUE(back2) << err;
    EXPECT_NE(back2->stanza(STANZA_CLASS, "huge"), nullptr);
    clearDatumList(six2);
}

TEST_F(Refresh, DisplayPrintsTheClassesAndWritesNothing) {
    const int key = box.generation(1);
    const Result r = run({"-D", "CLASS"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const size_t d = r.out.find("default: type = class\n"), s = r.out.find("small: type = class\n"),
                 b = r.out.find("big: type = class\n");
    ASSERT_NE(d, std::string::npos) << r.out;
    ASSERT_NE(s, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    EXPECT_LT(d, s);
    EXPECT_LT(s, b);
    EXPECT_TRUE(has(r.out, "\tmax_processors = 64\n")) << r.out;
    EXPECT_FALSE(has(r.out, "alice")) << "only the class stanzas";
    // The segment was made for the run, and is left as made.
    EXPECT_EQ(modeOf(key), 0700);
    QvShmImage im;
    EXPECT_FALSE(image(key, im) && im.complete());

    // A written segment is left as it was as well.
    ASSERT_EQ(run({}).rc, 0);
    const uint64_t seq = sequence(key);
    ASSERT_NE(seq, 0u);
    admin(cfgtest::adminText() + "huge: type = class\n");
    const Result again = run({"-D", "class"});
    EXPECT_EQ(again.rc, 0) << again.err;
    EXPECT_TRUE(has(again.out, "huge: type = class\n")) << again.out;
    EXPECT_EQ(sequence(key), seq);
    EXPECT_EQ(modeOf(key), 0744);
}

// Another application's segment at the key: the next generation, recorded
// in the master configuration file in place of any earlier key line.
TEST_F(Refresh, AForeignSegmentAtTheKeyMovesTheRefreshToTheNextGeneration) {
    struct Case {
        const char* name;
        std::string before, after;  // the master file's other lines
        bool key_line;
    };
    const std::string head = "QuarvUserid = root\nQuarvConfig = " + config_file + "\n";
    const Case cases[] = {
        {"no key line", head, "", false},
        {"a key line between others", head, "# kept\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 1; n <= 3; ++n) shmtest::removeKey(box.generation(n));
        const int taken = box.generation(1), next = box.generation(2);
        ASSERT_GE(box.foreign(taken), 0);
        std::string text = c.before;
        if (c.key_line) text += "QuarvConfigShmKey = " + std::to_string(taken) + "\n";
        text += c.after;
        master(text);
        const Result r = run({});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(modeOf(next), 0744);
        EXPECT_EQ(QvShmConfig::isOurSegment(taken), 0) << "the foreign segment stays";
        EXPECT_EQ(cfgtest::readFile(box.master_file),
                  c.before + c.after + "QuarvConfigShmKey = " + std::to_string(next) + "\n");
        // The recorded key is taken directly from now on. The recording
        // changed the master file after its statistics were taken, so the
        // next run writes once more; the one after finds the segment current.
        const std::string recorded = cfgtest::readFile(box.master_file);
        EXPECT_EQ(run({}).rc, 0);
        const Result current = run({});
        EXPECT_EQ(current.rc, 0) << current.err;
        EXPECT_TRUE(has(current.err, "is current.\n")) << current.err;
        EXPECT_EQ(cfgtest::readFile(box.master_file), recorded);
        EXPECT_EQ(modeOf(box.generation(3)), -1);
    }
}

TEST_F(Refresh, ARecordedFlagWithoutAKeyTakesQuarvShmKey) {
    const int key = box.key(9);
    master("QuarvUserid = root\nQuarvConfig = " + config_file + "\nQuarvConfigShmKey = 0\n");
    const Result r = run({}, {"QUARV_SHM_KEY=" + std::to_string(key)});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(modeOf(key), 0744);
    EXPECT_EQ(modeOf(box.generation(1)), -1);
}

TEST_F(Refresh, ANewSegmentClearsTheOthersUnlessQuarvConfigIsSet) {
    const int other = box.key(10);
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "QUARV_CONFIG set" : "QUARV_CONFIG unset");
        shmtest::removeKey(box.generation(1));
        cfgtest::ourSegment(other);
        const Result r = keep ? run({}, {"QUARV_CONFIG=1"}) : run({});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(modeOf(box.generation(1)), 0744) << "its own segment survives";
        EXPECT_EQ(modeOf(other), keep ? 0744 : -1);
    }
    // A segment already written is not new: the others stay.
    cfgtest::ourSegment(other);
    EXPECT_EQ(run({}).rc, 0);
    EXPECT_EQ(modeOf(other), 0744);
}

TEST_F(Refresh, FailuresEndWith8AndLeaveTheSegmentUnwritten) {
    struct Case {
        const char* name;
        bool master_is_directory;
        std::vector<std::string> env;
        const char* line;
    };
    const Case cases[] = {
        {"unreadable master file", true, {}, "Quarv_configurator: Unable to obtain master configuration data.\n"},
        {"no source", false, {"QV_CONFIGURATOR_TEST_HOOK=no-source"}, ": Wrong source type.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shmtest::removeKey(box.generation(1));
        std::filesystem::remove_all(box.master_file);
        if (c.master_is_directory)
            std::filesystem::create_directory(box.master_file);
        else
            master("QuarvUserid = root\nQuarvConfig = " + config_file + "\n");
        const Result r = run({}, c.env);
        EXPECT_EQ(r.rc, 8) << r.err;
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        QvShmImage im;
        EXPECT_FALSE(image(box.generation(1), im) && im.complete());
        EXPECT_NE(modeOf(box.generation(1)), 0744);
    }
}

// Killed while it writes the segment and holds its lock: the lock goes with
// the process, and the next run finds the half-written segment and writes it.
TEST_F(Refresh, AConfiguratorKilledWhileWritingDoesNotBlockTheNext) {
    const int key = box.generation(1);
    const Result killed = run({}, {"QV_CONFIGURATOR_TEST_HOOK=kill-while-writing"});
    ASSERT_EQ(killed.rc, 128 + SIGKILL) << killed.err;
    QvShmImage im;
    EXPECT_FALSE(image(key, im) && im.complete());
    const Result r = run({});
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_TRUE(image(key, im));
    EXPECT_TRUE(im.complete());
    EXPECT_EQ(modeOf(key), 0744);
}

// Eight at the same moment: one segment, written whole, at the first key.
TEST_F(Refresh, EightConfiguratorsAtOnceLeaveOneValidSegment) {
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const std::string scratch = box.dir + "/run" + std::to_string(i);
        std::filesystem::create_directory(scratch);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const Result r = cfgtest::runAs(0, {QV_CONFIGURATOR}, {"QV_MASTER_CFG=" + box.master_file}, scratch);
            _exit(r.rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    const int key = box.generation(1);
    QvShmImage im;
    ASSERT_TRUE(image(key, im));
    EXPECT_TRUE(im.complete());
    EXPECT_EQ(modeOf(key), 0744);
    EXPECT_EQ(QvShmConfig::listSegments(key).size(), 0u) << "no other segment";
}

TEST_F(Refresh, ParentModeWritesTheCountThenTheEightBuffers) {
    const std::string secret = box.dir + "/secret";
    ASSERT_EQ(ClusterSecret::create(secret.c_str()), 0);
    config("ADMIN_FILE = " + admin_file + "\nCOMM = " + box.dir + "\nMASTER_LOG = $(COMM)/log/$(host)\n" +
           "CLUSTER_SECRET_FILE = " + secret + "\n");
    const int key = box.generation(1);
    const std::string records = box.dir + "/records";
    auto parentRun = [&]() {
        const int fd = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const Result r = run({"-r"}, {}, fd);
        close(fd);
        return r;
    };
    auto checkRecords = [&]() {
        int count = 0;
        SimpleVector<datum> eight(0, 5);
        ASSERT_TRUE(cfgtest::readParentRecords(records, count, eight));
        ASSERT_EQ(count, 8);
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cfgtest::routeWordOf(eight[i]), 0xDA00004Fu);
        }
        string err;
        std::shared_ptr<ConfigTree> back = QvConfigBuffers::decodeRawBuffers(eight, err);
        ASSERT_TRUE(back) << err;
        EXPECT_EQ(cfgtest::canonical(*back), filesTree());
        clearDatumList(eight);
    };
    const Result first = parentRun();
    ASSERT_EQ(first.rc, 0) << first.err;
    checkRecords();
    // Record 1 is the count alone: one last fragment of four bytes.
    const std::string bytes = cfgtest::readFile(records);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x80\x00\x00\x04\x00\x00\x00\x08", 8));
    EXPECT_EQ(modeOf(key), 0744);
    const uint64_t seq = sequence(key);

    // With the segment current the parent still gets them; nothing is written.
    const Result again = parentRun();
    ASSERT_EQ(again.rc, 0) << again.err;
    checkRecords();
    EXPECT_EQ(sequence(key), seq);

    // Neither the segment nor the buffers hold the cluster secret.
    const std::string secret_bytes = cfgtest::readFile(secret);
    ASSERT_FALSE(secret_bytes.empty());
    QvShmImage im;
    ASSERT_TRUE(image(key, im));
    const std::string segment(im.bytes.begin(), im.bytes.end());
    EXPECT_FALSE(has(segment, secret_bytes));
    EXPECT_FALSE(has(cfgtest::readFile(records), secret_bytes));
    EXPECT_FALSE(has(first.err + again.err, secret_bytes));
}

TEST_F(Refresh, AParentThatClosedItsPipeGets8) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[0]);
    const Result r = run({"-r"}, {}, p[1]);
    close(p[1]);
    EXPECT_EQ(r.rc, 8) << r.err;
    EXPECT_TRUE(has(r.err, ": Unable to send count of raw buffers to parent.\n")) << r.err;
    QvShmImage im;
    EXPECT_FALSE(image(box.generation(1), im) && im.complete()) << "the segment is left unwritten";
}

}  // namespace
