#pragma once
// The two databases every database test runs on, as GoogleTest types.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBSchema.h"
#include "base_class/TxObject.h"
#include "testing/TestDataSource.h"

struct SqliteBackend {
    static constexpr const char* name = "SQLite";
    static TestDataSource make() { return TestDataSource::sqlite(); }
};

struct PostgresBackend {
    static constexpr const char* name = "PostgreSQL";
    static TestDataSource make() { return TestDataSource::postgres(); }
};

using DbBackends = ::testing::Types<SqliteBackend, PostgresBackend>;

struct DbBackendNames {
    template <typename T>
    static std::string GetName(int) {
        return T::name;
    }
};

inline bool connected(int rc) {
    return rc == 0 || rc == 1;
}

// A new connection to `src`, or null (with the reason added as a failure).
inline std::unique_ptr<DBConnection> openConnection(const TestDataSource& src) {
    auto c = std::make_unique<DBConnection>();
    int rc =
        c->connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
    if (!connected(rc)) {
        ADD_FAILURE() << "connect: " << rc << " " << c->lastError().c_str();
        return nullptr;
    }
    return c;
}

// Every row of a query, in the order the database gives them.
template <class Row>
std::vector<Row> readRows(TxObject& tx, Row proto, const DBCondition& cond = DBCondition()) {
    std::vector<Row> rows;
    int rc = tx.query(proto, cond);
    EXPECT_EQ(rc, 0) << tx.lastError().c_str();
    if (rc != 0) return rows;
    for (;;) {
        Row r = proto;
        rc = tx.fetch(r);
        if (rc != 0) break;
        rows.push_back(r);
    }
    EXPECT_EQ(rc, TxObject::NO_DATA) << tx.lastError().c_str();
    return rows;
}
