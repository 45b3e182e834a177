// The database tests keep their ODBC configuration in temporary files, so no
// test reads or writes the system's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "testing/TestDataSource.h"

// The PostgreSQL driver leaks a few hundred bytes for every statement the
// server refuses to prepare, however the statement handle is freed; that is
// the driver's, not ours, so the leak checker of sanitizer builds skips it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:psqlodbca.so\n";
}

int main(int argc, char** argv) {
    std::string dir = TestDataSource::tempDir() + "/odbc";
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/odbcinst.ini").flush();
    std::ofstream(dir + "/odbc.ini").flush();
    setenv("ODBCSYSINI", dir.c_str(), 1);
    setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
