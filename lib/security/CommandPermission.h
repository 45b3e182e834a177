#pragma once
// Which commands a peer authenticated as a user may send. Daemons may send
// every command; users only those that commands and user programs send by
// design (queries, job submission and job requests, the administrative
// requests whose handlers check the administrator list, and the requests of
// a running step's own processes). Machine reports, resets, orders between
// daemons and every number not listed are refused from users. A daemon whose
// handler of a number is daemon-only where another daemon's is not (the
// startd's 35 extends limits for the schedd) adjusts its own table.
#include <bitset>

struct PeerIdentity;

class CommandPermission {
public:
    static constexpr int Size = 271;

    // The table above.
    CommandPermission();

    bool usersMaySend(int command) const;
    void allowUsers(int command, bool allowed);

    // Whether the peer may have the command dispatched.
    bool admits(const PeerIdentity& peer, int command) const;

    // The process's table; a daemon adjusts it in its initialize.
    static CommandPermission& process();

private:
    std::bitset<Size> users;
};
