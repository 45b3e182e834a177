#pragma once
// The database benchmarks' own PostgreSQL server, durable (fsync on), started
// at first use; main stops it.
#include "testing/PgTestServer.h"

inline PgTestServer& durableServer() {
    static PgTestServer* s = [] {
        auto* p = new PgTestServer();
        p->start(true);
        return p;
    }();
    return *s;
}
