#pragma once
// Fresh databases for tests and benchmarks: a new SQLite file in the process's
// temporary directory, or a new schema on the shared private PostgreSQL server.
#include <string>

struct TestDataSource {
    std::string dsn;
    std::string user;
    std::string password;
    std::string schema;
    std::string why;  // set when the database cannot be had here

    bool ok() const { return why.empty(); }

    static TestDataSource sqlite();
    // `schema` empty: a new generated name.
    static TestDataSource postgres(const std::string& schema = "");
    // The process's temporary directory (removed at exit).
    static const std::string& tempDir();
};
