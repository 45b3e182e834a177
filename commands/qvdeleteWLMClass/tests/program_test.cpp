// qvdeleteWLMClass on control-group fixture trees under the system prefix:
// through the program, and in this process where the WLM layer's answer is
// set up or injected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/qvdeleteWLMClass/QvdeleteWLMClass.h"
#include "configurator/tests/ProgramRun.h"
#include "util/SysRoot.h"
#include "wlm/tests/CgroupTree.h"
#include "wlm/wlm.h"

namespace fs = std::filesystem;

namespace {

const std::string Prog = QV_QVDELETEWLMCLASS;

// Each test gets its own tree in which three hierarchies hold the classes job1 and keep: job1 is
// there to be deleted, keep must survive.
class DeleteClass : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_delwlm_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        // The root has to be set before v1 and the other helpers build below it.
        tree.root = tmpl;
        tree.v1();
        for (const std::string& h : {CgroupTree::cpu(), CgroupTree::memory(), CgroupTree::hugetlb()}) {
            tree.dir(h + "/QUARV/job1");
            tree.dir(h + "/QUARV/keep");
            tree.write(h + "/QUARV/job1/tasks", "");
        }
        // What a name climbing out with "../" would aim at; it must still exist afterwards.
        tree.dir("outside");
        run_dir = tree.root + "/run";
        fs::create_directory(run_dir);
    }
    // Faults, the layer's initialized state and the system root belong to the process, so they are
    // put back before the next test.
    void TearDown() override {
        wlm_clear_faults();
        wlm_reset();
        SysRoot::set(nullptr);
        fs::remove_all(tree.root);
    }
    cfgtest::Result run(const std::vector<std::string>& args) {
        std::vector<std::string> words{Prog};
        words.insert(words.end(), args.begin(), args.end());
        // The child process does not see SysRoot::set, so the fixture's root goes to it through
        // the environment.
        return cfgtest::runAs(0, words, {"QV_SYSROOT=" + tree.root}, run_dir);
    }
    // False means the class is gone from all three hierarchies; true only that at least one still
    // has it.
    bool classThere(const std::string& name) const {
        for (const std::string& h : {CgroupTree::cpu(), CgroupTree::memory(), CgroupTree::hugetlb()})
            if (tree.exists(h + "/QUARV/" + name)) return true;
        return false;
    }
    CgroupTree tree{""};
    std::string run_dir;
};

// The order of the cases matters: the first deletes job1, so the second finds no such class and
// exits with 6, as does job9, which never existed.
TEST_F(DeleteClass, TheClassGoesAndTheResultIsTheExitCode) {
    struct Case {
        const char* name;
        int rc;
        std::string err;
    };
    const Case cases[] = {
        {"job1", 0, "WLM(deleteWLMClass): wlm_delete_class succeeded for class QUARV/job1, rc = 0.\n"},
        // Gone now: the layer's "no such class".
        {"job1", WLM_NOCLASS, "WLM(deleteWLMClass): wlm_delete_class failed for class QUARV/job1, rc = 6, errno = 2.\n"},
        {"job9", WLM_NOCLASS, "WLM(deleteWLMClass): wlm_delete_class failed for class QUARV/job9, rc = 6, errno = 2.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cfgtest::Result r = run({c.name});
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        EXPECT_FALSE(classThere(c.name));
    }
    EXPECT_TRUE(classThere("keep"));
}

// Some of these names would point elsewhere once put behind "QUARV/": "keep/.." at QUARV itself,
// "QUARV/keep" at a class one level deeper.
TEST_F(DeleteClass, OnlyAPlainNameFormsAPath) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "Usage: qvdeleteWLMClass class\n"},
        {{""}, "qvdeleteWLMClass: The class name \"\" is not a plain name.\n"},
        {{"../../../../outside"}, "qvdeleteWLMClass: The class name \"../../../../outside\" is not a plain name.\n"},
        {{"keep/.."}, "qvdeleteWLMClass: The class name \"keep/..\" is not a plain name.\n"},
        {{".."}, "qvdeleteWLMClass: The class name \"..\" is not a plain name.\n"},
        {{"QUARV/keep"}, "qvdeleteWLMClass: The class name \"QUARV/keep\" is not a plain name.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        const cfgtest::Result r = run(c.args);
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ(c.err, r.err);
    }
    EXPECT_TRUE(classThere("keep"));
    EXPECT_TRUE(tree.exists("outside"));
}

// The version goes to standard output although the program's messages go to standard error, and
// job1 is left alone.
TEST_F(DeleteClass, VersionLine) {
    const cfgtest::Result r = run({"-v"});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(0u, r.out.find("qvdeleteWLMClass ")) << r.out;
    EXPECT_TRUE(classThere("job1"));
}

TEST_F(DeleteClass, AFailedInitializationEndsWithItsResult) {
    tree.mounts("");  // no control groups at all
    const cfgtest::Result r = run({"job1"});
    // The layer's result is both the exit code and the number in the message, here 5.
    EXPECT_EQ(WLM_NOCGROUP, r.rc);
    EXPECT_EQ("WLM(setup_wlm): wlm_initialize failed rc= 5.\n", r.err);
}

// The program's run in this process, its standard error taken.
int runHere(std::vector<std::string> words, std::string& err) {
    const std::string file = "/tmp/qv_delwlm_err." + std::to_string(getpid());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Anything buffered has to leave before descriptor 2 is switched, and the program's own text
    // before it is switched back.
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = qvdeleteWLMClass_main(static_cast<int>(words.size()), argv.data());
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    err = cfgtest::readFile(file);
    unlink(file.c_str());
    return rc;
}

TEST_F(DeleteClass, InitializedAlreadyCountsAsSuccessAnyOtherAnswerEndsIt) {
    // The program runs in this process here, so the root is set directly. wlm_reset gives the
    // first initialization a known start; it succeeds, and the program's own call is then the
    // second one.
    SysRoot::set(tree.root.c_str());
    wlm_reset();
    ASSERT_EQ(WLM_OK, wlm_initialize(WLM_VERSION));
    std::string err;
    // The layer answers 3 to a second initialization.
    EXPECT_EQ(0, runHere({"qvdeleteWLMClass", "job1"}, err));
    EXPECT_EQ("WLM(deleteWLMClass): wlm_delete_class succeeded for class QUARV/job1, rc = 0.\n", err);
    EXPECT_FALSE(classThere("job1"));
    for (int rc : {WLM_BADVERS, WLM_SYSERR}) {
        SCOPED_TRACE(rc);
        // The fault replaces the answer of wlm_initialize; the program must end with that number
        // and not go on to delete keep.
        wlm_inject_fault("wlm_initialize", rc, EIO);
        EXPECT_EQ(rc, runHere({"qvdeleteWLMClass", "keep"}, err));
        EXPECT_EQ("WLM(setup_wlm): wlm_initialize failed rc= " + std::to_string(rc) + ".\n", err);
        // Cleared so that the next round injects its own result alone.
        wlm_clear_faults();
    }
    EXPECT_TRUE(classThere("keep"));
}

}  // namespace
