// The WLM class deletion helper run by the startd, with stand-in helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "startd/DeleteWLMProcess.h"
#include "thread/tests/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// Shared by the suite. The startd program path points into it and the helper is looked up beside
// that path, so a test decides what runs by what it writes here.
std::string helperDir;

class DeleteWLM : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv_wlm_XXXXXX";
        helperDir = mkdtemp(tmpl);
        DeleteWLMProcess::startdProgramPath = [] { return string((helperDir + "/Quarv_startd").c_str()); };
        DeleteWLMProcess::stderrTimeout = [] { return 30; };
    }
    static void TearDownTestSuite() { fs::remove_all(helperDir); }
    // The script records its first argument before it runs body, so even a body that kills its own
    // shell leaves the argument for called() to read.
    void helper(const std::string& body) {
        const std::string p = helperDir + "/qvdeleteWLMClass";
        // The temporary stream closes at the end of this statement; a script still open for
        // writing could not be executed (ETXTBSY).
        std::ofstream(p) << "#!/bin/sh\necho \"$1\" > " << helperDir << "/called\n" << body << "\n";
        chmod(p.c_str(), 0755);
    }
    static std::string called() {
        std::ifstream in(helperDir + "/called");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(DeleteWLM, TheHelpersEndIsTheResult) {
    struct Case {
        const char* body;
        int result;
        const char* err_text;  // what it wrote to standard error
        const char* logged;
    };
    // An exit code comes back unchanged, with or without text on standard error; a death by signal
    // gives -2 instead.
    const Case cases[] = {
        {"exit 7", 7, "", ""},
        {"exit 0", 0, "", ""},
        {"echo 'class busy' >&2; exit 0", 0, "class busy\n", "qvdeleteWLMClass: class busy"},
        {"kill -KILL $$", -2, "", "\"Process to invoke delete_wlm_class\" died due to signal 9\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        helper(c.body);
        auto* p = new DeleteWLMProcess("4242");
        EXPECT_EQ(1, p->get_ref("test"));
        EXPECT_EQ(helperDir + "/qvdeleteWLMClass", p->commandLine().data());
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(c.result, p->spawnChild());
        EXPECT_EQ(std::string(c.err_text), p->stderrText().data());
        // An empty expected text is found at position 0, so those rows accept whatever was logged.
        EXPECT_NE(std::string::npos, log.take().find(c.logged));
        EXPECT_EQ("4242\n", called());
        // The last reference deletes it (AddressSanitizer sees a leak else).
        EXPECT_EQ(0, p->rel_ref("test"));
    }
}

TEST_F(DeleteWLM, AMissingHelperIsAFailedSpawn) {
    // An earlier test may have left its script here. Without one the spawn fails with errno 2
    // (ENOENT).
    fs::remove(helperDir + "/qvdeleteWLMClass");
    auto* p = new DeleteWLMProcess("4242");
    p->get_ref("test");
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(-2, p->spawnChild());
    EXPECT_NE(std::string::npos,
              log.take().find("The Startd cannot spawn the process to call " + helperDir + "/qvdeleteWLMClass, errno = 2"));
    p->rel_ref("test");
}

}  // namespace
