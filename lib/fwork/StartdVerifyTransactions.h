#pragma once
// The transactions of startd verification and drain confirmation that carry
// a list of startd host names: the requests forwarded to a schedd (263), the
// acknowledgement of a request (264), and the orders to verify a startd's
// jobs (50) or confirm its drain (268). Each is one record: an int count,
// then that many host names. Without a table the count is 0 (a startd's own
// acknowledgement or order names no one else).
//
// A transaction built with a table takes a reference of its own on it and
// releases it when it goes, so the table lives as long as its last carrier.
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"

class RefcountedHashtable;

class HostListOutboundTransaction : public OutboundTransAction {
public:
    ~HostListOutboundTransaction() override;

    void set_thread_control() override;
    void do_command() override;
    // A peer that stays away does not keep the list for ever.
    int reInit(int attempt) override;

    // The names carried; null for an empty list.
    const RefcountedHashtable* hosts() const { return hosts_; }
    int retriesLeft() const { return retries_; }

protected:
    // answered: the receiver answers the record with one int.
    HostListOutboundTransaction(int command, unsigned destination, int retries, bool answered);
    // Takes the transaction's reference on hosts (when not null); label names
    // the constructor in the trace.
    void carry(RefcountedHashtable* hosts, const char* label);

private:
    const char* peerName() const;

    RefcountedHashtable* hosts_ = nullptr;
    int retries_;
    bool answered_;
};

// 263 to a schedd: the names of the startds to verify; the schedd answers.
class ForwardStartdVerifyOutboundTransaction : public HostListOutboundTransaction {
public:
    static constexpr int Command = 263;
    explicit ForwardStartdVerifyOutboundTransaction(RefcountedHashtable* hosts, int retries = 3);
};

// 264: without a table to the startd that asked itself (count 0), with the
// region's table to the region manager that forwarded the list. The
// receiver answers one int.
class StartdVerifyAckOutboundTransaction : public HostListOutboundTransaction {
public:
    static constexpr int Command = 264;
    StartdVerifyAckOutboundTransaction(RefcountedHashtable* hosts, int retries);
};

// 50 and 268: with a region's table to its region manager, or (destination
// QV_XactStartd, no table) to one startd directly. Not answered.
class VerifyJobsOutboundTransaction : public HostListOutboundTransaction {
public:
    static constexpr int Command = 50;
    explicit VerifyJobsOutboundTransaction(RefcountedHashtable* hosts, unsigned destination = QV_XactRegMgr,
                                           int retries = 3);
};

class ConfirmDrainOutboundTransaction : public HostListOutboundTransaction {
public:
    static constexpr int Command = 268;
    explicit ConfirmDrainOutboundTransaction(RefcountedHashtable* hosts, unsigned destination = QV_XactRegMgr,
                                             int retries = 3);
};
