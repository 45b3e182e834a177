#pragma once
// The seal of command parameters: a MAC under the cluster secret over the
// command number, user id, user name and time stamp the parameters carry,
// kept in their authentication vector as eight 32-bit words.
//
//   seal = HMAC(secret, "quarv-parms" command uid time name)
//
// The check covers the command the parameters name, whatever transaction
// carries them: a forwarder may pass them on under another command number
// as they arrived.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class ClusterSecret;

class ParmsSeal {
public:
    static constexpr size_t Words = 8;
    // Clock difference tolerated between the sealing and the checking host.
    static constexpr int ClockSkew = 30;

    enum Result { Ok = 0, Missing, BadSeal, Expired, Future, NoSecret };
    static const char* resultText(Result r);

    static bool seal(const ClusterSecret& s, int command, int uid, const std::string& name, time_t stamp,
                     std::vector<unsigned int>& out);
    // maxAge: the oldest seal accepted, in seconds (see maxAge below).
    static Result check(const ClusterSecret& s, int command, int uid, const std::string& name, time_t stamp,
                        const std::vector<unsigned int>& words, time_t now, int maxAge);

    // How old a seal may be when it arrives: sent once, forwarded once, and
    // the forward retried three times, each delivery taking up to a connect
    // and an I/O time-out (ioTimeout seconds each), plus the retry back-off
    // (1 + 2 + 4 s) and the clock skew.
    static int maxAge(int ioTimeout);
};
