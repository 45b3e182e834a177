#pragma once
// The move command's side of a spool move: sends one job of a fenced
// schedd's spool to the target schedd as MoveSpoolJobsCmd (156) with its
// executables and job command file, reads the answers, and listens for the
// result records the schedd sends back on a connection of its own. The
// library's qvr_move_spool and the tests' move-command stand-in both use it.
//
//   MoveResultListener results;             // on 127.0.0.1, a free port
//   MoveSpec spec; spec.port = results.port();
//   auto c = PeerConnection::tcp("127.0.0.61", schedd_port);
//   MoveAnswers a = MoveSpoolClient::move(*c, job, spec);   // a.acks == {1, 1, 1, 1}
//   std::optional<MoveResult> r = results.next();          // r->code == 0
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class Job;
class PeerConnection;
class QvStream;

struct MoveSpec {
    int lastJob = 1;
    // Where the results go: this port on the host that sends the job.
    int port = -1;
    std::string origScheddHost = "fenced";
    // The contents of each executable, sent in order (batch jobs only).
    std::vector<std::string> executables{"#!/bin/sh\nexit 0\n"};
    std::optional<std::string> jcf = std::string("# @ queue\n");
    // A move command that breaks off after the executables: before the
    // command-file flag, or after the flag announced the file. What follows
    // is the caller's (it closes the connection).
    enum Stop { Complete, BeforeFileFlag, BeforeFile } stop = Complete;
};

struct MoveAnswers {
    // The answers, in order; a missing one ends the list.
    std::vector<int> acks;
};

struct MoveResult {
    int dataType = -1;
    int code = 0;
    std::string message;
    std::string jobId;
    int flag = -1;
    std::string from;
};

class MoveSpoolClient {
public:
    // The body of the first record (last-job flag, result port, fenced host).
    static bool encodeFirst(QvStream& s, const MoveSpec& spec);
    // The first record as a transaction on the connection, then the rest.
    // Defined by the tests' stand-in (standins/movespool), which has the
    // connection.
    static MoveAnswers move(PeerConnection& c, Job* job, const MoveSpec& spec);
    // Everything after the first record on a stream whose first record went
    // out already: reads its answer, sends the job and its files.
    static MoveAnswers continueMove(QvStream& s, Job* job, const MoveSpec& spec);
};

class MoveResultListener {
public:
    explicit MoveResultListener(const char* address = "127.0.0.1");
    ~MoveResultListener();
    MoveResultListener(const MoveResultListener&) = delete;
    MoveResultListener& operator=(const MoveResultListener&) = delete;

    int port() const { return port_; }
    // The oldest result not yet taken, waiting up to timeout_ms.
    std::optional<MoveResult> next(int timeout_ms = 20000);
    std::vector<MoveResult> all();

private:
    void acceptLoop();
    void serve(int fd, std::string from);

    int listen_fd_ = -1;
    int port_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<MoveResult> results_;
    size_t taken_ = 0;
};
