// The configuration tests keep their ODBC configuration in temporary files:
// a SQLite data source "qv_rm" that the tests' master configurations name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base_class/DBConnection.h"
#include "testing/TestDataSource.h"

// The SQLite ODBC driver keeps a small block for each connection made by data
// source name and never frees it; that is the driver's, not ours, so the leak
// checker of sanitizer builds skips it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsqlite3odbc.so\n";
}
// The driver is built without frame pointers: only the slow unwinder sees
// that the block comes from it.
extern "C" const char* __lsan_default_options() {
    return "fast_unwind_on_malloc=0";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string dir = TestDataSource::tempDir() + "/odbc";
    mkdir(dir.c_str(), 0700);
    const std::string cs = DBConnection::embeddedDSN("/x").c_str();
    const std::string driver = cs.substr(std::strlen("Driver="), cs.find(';') - std::strlen("Driver="));
    std::ofstream(dir + "/odbcinst.ini") << "[QvSQLite]\nDriver = " << driver << "\n";
    std::ofstream(dir + "/odbc.ini") << "[qv_rm]\nDriver = QvSQLite\nDatabase = " << TestDataSource::tempDir()
                                     << "/rm.sqlite\n";
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    return RUN_ALL_TESTS();
}
