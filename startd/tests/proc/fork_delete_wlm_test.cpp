// The startd runs the WLM class deletion helper for an ended starter's class
// and takes its exit code back (a stand-in helper plays qvdeleteWLMClass).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "startd/DeleteWLMProcess.h"
#include "startd/Startd.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "wlm/tests/CgroupTree.h"

namespace fs = std::filesystem;

namespace {

// Set anew by each test. It is at file scope so that the path lambdas, which capture nothing, can
// read it when they are called.
std::string dir;

TEST(ForkDeleteWLMClass, TheHelpersExitCodeComesBackBetweenTheReferenceTraces) {
    char tmpl[] = "/tmp/qv_fwlm_XXXXXX";
    dir = mkdtemp(tmpl);
    // The path hook belongs to the whole test process. It is put back at the end, or later tests
    // would look for helpers in a directory that has been removed.
    auto saved = DeleteWLMProcess::startdProgramPath;
    DeleteWLMProcess::startdProgramPath = [] { return string((dir + "/Quarv_startd").c_str()); };
    Startd d(1);
    const std::string label = "int Startd::forkDeleteWLMClass(char*)";
    for (int code : {0, 3}) {
        SCOPED_TRACE(code);
        const std::string helper = dir + "/qvdeleteWLMClass";
        std::ofstream(helper) << "#!/bin/sh\necho \"$1\" > " << dir << "/called\nexit " << code << "\n";
        chmod(helper.c_str(), 0755);
        char name[] = "4242";
        LogCapture log(D_REFCOUNT);
        EXPECT_EQ(code, d.forkDeleteWLMClass(name));
        // The whole captured text is compared, so the count must go from 0 to 1 and back to 0
        // under this one label, with no other reference trace between or after.
        EXPECT_EQ("+REF(DeleteWLMProcess): count incremented to 1, label " + label +
                      ".\n-REF(DeleteWLMProcess): count decremented to 0, label " + label + ".\n",
                  log.take());
        std::ifstream in(dir + "/called");
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_EQ("4242\n", s.str()) << "the class name without its root";
    }
    // No helper: the spawn fails.
    fs::remove(dir + "/qvdeleteWLMClass");
    char name[] = "4243";
    // The same Startd is used again after two good runs, so a failed spawn has to show up as -2
    // and not as a result kept from before.
    EXPECT_EQ(-2, d.forkDeleteWLMClass(name));
    DeleteWLMProcess::startdProgramPath = saved;
    fs::remove_all(dir);
}

TEST(ForkDeleteWLMClass, TheRealHelperRemovesTheClassOnTheFixture) {
    char tmpl[] = "/tmp/qv_fwlm_XXXXXX";
    dir = mkdtemp(tmpl);
    CgroupTree tree(dir + "/root");
    tree.v1();
    tree.dir(CgroupTree::cpu() + "/QUARV/4244");
    tree.dir(CgroupTree::memory() + "/QUARV/4244");
    // The real helper is linked under the name that the startd looks for beside its own program
    // path.
    fs::create_symlink(QV_QVDELETEWLMCLASS, dir + "/qvdeleteWLMClass");
    auto saved = DeleteWLMProcess::startdProgramPath;
    DeleteWLMProcess::startdProgramPath = [] { return string((dir + "/Quarv_startd").c_str()); };
    Startd d(1);
    // The helper's environment is the startd's.
    setenv("QV_SYSROOT", tree.root.c_str(), 1);
    char name[] = "4244";
    EXPECT_EQ(0, d.forkDeleteWLMClass(name));
    EXPECT_FALSE(tree.exists(CgroupTree::cpu() + "/QUARV/4244"));
    EXPECT_FALSE(tree.exists(CgroupTree::memory() + "/QUARV/4244"));
    // Gone: the layer's "no such class" comes back as the result.
    EXPECT_EQ(6, d.forkDeleteWLMClass(name));
    unsetenv("QV_SYSROOT");
    DeleteWLMProcess::startdProgramPath = saved;
    fs::remove_all(dir);
}

}  // namespace
