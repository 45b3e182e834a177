// The database tests of the resource manager: each suite runs on a fresh
// SQLite file and, where it can be started, on the private PostgreSQL server.
#include <gtest/gtest.h>

// The SQLite ODBC driver keeps a small block per connection and never frees
// it; that is the driver's, so the leak checker skips it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsqlite3odbc.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "fast_unwind_on_malloc=0";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
