#pragma once
// A private PostgreSQL server for tests and benchmarks: its own data and
// socket directories under a temporary directory, a free loopback port, run
// as an unprivileged account (nobody when the process is root, since initdb
// and pg_ctl refuse root). A watchdog process stops it by its pid file and
// removes the directory should this process die without stopping it.
#include <string>

class PgTestServer {
public:
    PgTestServer() = default;
    ~PgTestServer();
    PgTestServer(const PgTestServer&) = delete;
    PgTestServer& operator=(const PgTestServer&) = delete;

    // Starts the server; false, with why(), when it cannot be had here.
    // `durable` keeps fsync on (benchmarks); tests run without it.
    bool start(bool durable = false);
    void stop();
    bool running() const { return _running; }
    const std::string& why() const { return _why; }

    int port() const { return _port; }
    const std::string& user() const { return _user; }
    const std::string& password() const { return _password; }
    // A connection string for the ODBC driver, without user and password.
    std::string connectionString() const;

    // The process's shared server, started at first use and stopped at exit.
    static PgTestServer& shared();

private:
    bool runAs(const char* const argv[], const std::string& log);
    std::string _dir, _bin, _user = "qvtest", _password, _why;
    int _port = 0;
    int _watchdogFd = -1;
    int _watchdogPid = -1;
    unsigned _uid = 0, _gid = 0;
    bool _switchUser = false;
    bool _running = false;
};
