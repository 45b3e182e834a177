#pragma once
// Who holds the cluster's central roles and where the daemons listen: the
// one definition every program's frame reads. The configuration reading
// (lib/config) fills it from the cluster configuration; a default object is
// what a process knows before it has read one.
#include <vector>

#include "util/String.h"

struct CentralRoles {
    static constexpr int DefaultCentralManagerPort = 9614;
    static constexpr int DefaultScheddStreamPort = 9605;
    static constexpr int DefaultScheddStatusPort = 9606;
    static constexpr int DefaultStartdStreamPort = 9611;
    static constexpr int DefaultStartdDgramPort = 9615;
    static constexpr int DefaultMasterStreamPort = 9616;
    static constexpr int DefaultMasterDgramPort = 9617;
    static constexpr int DefaultMasterConfigPort = 9601;
    static constexpr int DefaultResdStreamPort = 9618;
    static constexpr int DefaultRegmgrStreamPort = 9680;

    // The programs the master starts (and the starter the startd starts).
    enum Daemon { Negotiator, Schedd, Startd, Kbdd, RegionMgr, ResourceMgr, Starter, DaemonCount };
    struct Program {
        string executable;
        string log;
        string coredump_dir;
    };
    // The program's keyword ("SCHEDD"); its log and core dump directory
    // keywords add "_LOG" and "_COREDUMP_DIR".
    static const char* keyword(Daemon d);
    // The program's name when its keyword is not set ("Quarv_schedd").
    static const char* defaultProgram(Daemon d);

    CentralRoles();

    // Primary first; the others are the alternates.
    std::vector<string> cm_list;
    std::vector<string> resd_list;
    // The first entries of those lists; empty when there is none.
    string primaryCm() const;
    string primaryResd() const;

    int cm_stream_port = DefaultCentralManagerPort;
    int collector_stream_port = DefaultCentralManagerPort;
    int schedd_stream_port = DefaultScheddStreamPort;
    int schedd_status_port = DefaultScheddStatusPort;
    int startd_stream_port = DefaultStartdStreamPort;
    int startd_dgram_port = DefaultStartdDgramPort;
    int master_stream_port = DefaultMasterStreamPort;
    int master_dgram_port = DefaultMasterDgramPort;
    int master_config_port = DefaultMasterConfigPort;
    int resd_stream_port = DefaultResdStreamPort;
    int regmgr_stream_port = DefaultRegmgrStreamPort;

    Program programs[DaemonCount];
    const Program& program(Daemon d) const { return programs[d]; }
    // The query helper has no keywords: it sits beside the central manager's
    // program ("Quarv_qryhelper" in its directory), logs to the central
    // manager's log with ".qryhelper" added and shares its core dump
    // directory. (The master's QRYHELPER environment variable overrides the
    // program; that is the master's to apply.)
    Program qryhelper() const;
};
