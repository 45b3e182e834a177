// What qvrconfig prints for qvr_config's results: the display forms of
// keywords, the stanza lines, the completion messages and the return codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/QvrConfig.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrconfig/Qvrconfig.h"
#include "util/QvError.h"

namespace {

// Calls print_result inside this process, without a database. The frame is started once for the
// suite so that messages have their program name and catalog.
class Results : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static char name[] = "qvrconfig";
        static char* argv[] = {name, nullptr};
        // The value -1 means that the caller is to carry on; the frame uses codes from 0 upwards
        // for a program that is already finished.
        ASSERT_EQ(CmdFrame::start(1, argv, "qvrconfig", true, "quarv_resmgr.cat"), -1);
    }
    static void TearDownTestSuite() { CmdFrame::end(0); }

    // The results are taken by value because print_result gets writable pointers, and these point
    // into the parameter until the function returns. The list ends with a null pointer. Capture
    // covers nothing but the call itself.
    static std::string printed(int rc, int op, std::vector<std::string> results, QvError* err = nullptr) {
        std::vector<char*> list;
        for (std::string& r : results) list.push_back(r.data());
        list.push_back(nullptr);
        testing::internal::CaptureStdout();
        print_result(rc, err, op, list.data());
        return testing::internal::GetCapturedStdout();
    }
};

// A result is host:keyword=value, split at the first "=", so "h1:req=Memory>=100" keeps ">=" in
// its value. A value "#g1#x86" tells that host h1 has none of its own and that x86 comes from
// machine group g1; with "#default#" it comes from the defaults. For the default host the prefix
// is dropped and such a value is printed as it stands.
TEST_F(Results, KeywordDisplayForms) {
    struct Case {
        const char* result;
        const char* out;
    } const cases[] = {
        {"h1:ARCH=NULL", "No configured value has been set for ARCH on h1.\n"},
        {"default:ARCH=NULL", "No configured default value has been set for ARCH.\n"},
        {"DEFAULT:ARCH=NULL", "No configured default value has been set for ARCH.\n"},
        {"h1:ARCH=#g1#x86", "No configured value has been set for ARCH on h1.\n"
                            "The configured value from machine group g1 x86 is used.\n"},
        {"h1:ARCH=#default#x86", "No configured value has been set for ARCH on h1.\n"
                                 "The configured default value: x86 is used.\n"},
        {"h1:ARCH=x86", "h1:ARCH = x86\n"},
        {"h1:req=Memory>=100", "h1:req = Memory>=100\n"},
        {"default:ARCH=x86", "ARCH = x86\n"},
        {"default:ARCH=#g1#x86", "ARCH = #g1#x86\n"},
        {"h1:ARCH=null", "h1:ARCH = null\n"},  // "NULL" only as written
        {"h1:ARCH", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(printed(0, R_CONFIG_D, {c.result}), c.out);
    }
    // Each result of a list is judged separately, so a plain value and a missing one can follow
    // each other.
    EXPECT_EQ(printed(0, R_CONFIG_D, {"h1:A=1", "h2:A=NULL"}),
              "h1:A = 1\nNo configured value has been set for A on h2.\n");
}

// Every case passes the same two result lines, yet only the successful stanza query prints them. A
// plain keyword change succeeds without a word, while stanza changes and the initialization
// confirm completion. On failure the return code picks the message; -4 and -2 share one.
TEST_F(Results, OperationsAndReturnCodes) {
    struct Case {
        int rc;
        int op;
        const char* out;
    } const cases[] = {
        {0, R_CONFIG_C, ""},
        {0, R_CONFIG_STANZA_D, "class: c1\n  priority = 5\n"},
        {0, R_CONFIG_STANZA_C, "qvrconfig: The database operation has completed.\n"},
        {0, R_CONFIG_STANZA_A, "qvrconfig: The database operation has completed.\n"},
        {0, R_CONFIG_STANZA_R, "qvrconfig: The database operation has completed.\n"},
        {0, R_CONFIG_STANZA_F, "qvrconfig: The database operation has completed.\n"},
        {0, R_CONFIG_I, "qvrconfig: The database initialization has completed.\n"},
        {-11, R_CONFIG_C,
         "qvrconfig: 2544-017 A value for the keyword QuarvDB is not specified in the master configuration file.\n"},
        {-10, R_CONFIG_D,
         "qvrconfig: 2599-999 Failed to open libodbc.so. Check that the ODBC library package is installed and "
         "retry.\n"},
        {-4, R_CONFIG_STANZA_A, "qvrconfig: A database operation was not successful.\n"},
        {-2, R_CONFIG_I, "qvrconfig: A database operation was not successful.\n"},
        {-3, R_CONFIG_I,
         "qvrconfig: 2544-013 Configuration errors were found when checking the configuration data.\n"},
        {-7, R_CONFIG_C, ""},  // only logged
        {-99, R_CONFIG_C, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rc) + " op " + std::to_string(c.op));
        EXPECT_EQ(printed(c.rc, c.op, {"class: c1", "  priority = 5"}), c.out);
    }
    // The text carried by the error object is printed first, then the general message for the
    // return code.
    QvError err(QvError::SEVERROR, "the library's reason\n");
    EXPECT_EQ(printed(-4, R_CONFIG_C, {}, &err),
              "the library's reason\nqvrconfig: A database operation was not successful.\n");
}

}  // namespace
