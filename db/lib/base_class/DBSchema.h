#pragma once
// The schema of the configuration database: its tables, the stored procedures
// and the version record. PostgreSQL and SQLite spell and quote every name
// alike. SQLite has no stored procedures; TxObject runs the same statements
// there, listed here beside the PostgreSQL function bodies.
#include <vector>

class DBConnection;

class DBSchema {
public:
    // 2: the configuration tables (TQV_ConfigKeyword, TQV_ConfigStanza,
    // TQV_ConfigStamp).
    static constexpr int CURRENT_VERSION = 2;

    struct Step {
        const char* sql;
        std::vector<int> args;  // the procedure's arguments bound to the ? markers, in order
    };
    struct Procedure {
        const char* name;
        int argc;
        const char* postgres;  // CREATE OR REPLACE FUNCTION ...
        std::vector<Step> sqlite;
    };

    // Creates what is missing of the current schema and records its version,
    // in one transaction (in the connection's schema on PostgreSQL, which is
    // created when missing). 0 on success, else -1.
    static int install(DBConnection& conn);
    // The version the database records, or -1 when it records none.
    static int version(DBConnection& conn);
    // 0 when the database holds the current schema, else -1.
    static int verify(DBConnection& conn);

    // The stored procedure of that name, or null.
    static const Procedure* procedure(const char* name);
};
