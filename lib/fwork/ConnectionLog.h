#pragma once
// The log lines of connections that were refused or given up, summarised by
// peer address: the first of a kind from an address is logged whole, the
// ones that follow within the interval are only counted, and the count is
// logged once the interval has passed ("... 517 more in the last 60
// seconds"). A flood of connections so adds a bounded number of lines.
//
// Process-wide; every member may be called from any thread (one lock).
// flush is called now and then (the stream listeners call it about once a
// second); a count waits at most until the next note or flush after its
// interval.
#include <atomic>
#include <string>

class ConnectionLog {
public:
    // Seconds over which the repeats of one kind from one address are counted.
    static constexpr int DefaultInterval = 60;
    static std::atomic<int> interval_seconds;
    // Addresses followed at once; beyond that the rest count together as
    // "other addresses".
    static constexpr size_t MaxAddresses = 1024;

    // kind names the event in the count line ("Connections refused");
    // line is the whole message, logged under D_ALWAYS when it is the first
    // of its kind from address within the interval. True when it was logged.
    static bool note(const char* kind, const std::string& address, const std::string& line);
    // Logs the counts whose interval has passed and forgets quiet addresses.
    static void flush();
    // The numeric address of a socket's TCP peer; empty for a Unix-domain
    // peer (a local user, known by the socket's credentials, is no
    // stranger to summarise) or a socket without one.
    static std::string peerAddress(int fd);
    // Forgets everything (tests).
    static void reset();
};
