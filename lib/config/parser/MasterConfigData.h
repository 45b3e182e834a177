#pragma once
// The master configuration record: where this node's configuration comes
// from, read from the master configuration file ("/etc/Quarv.cfg", or the
// file named by QV_MASTER_CFG):
//
//   QuarvUserid = quarv            the administrative user
//   QuarvGroupid = quarv           its group
//   QuarvDB = <data source>        configuration database ("none": no database)
//   QuarvConfig = <file>           configuration file
//   QuarvServerHosts = <hosts>     masters that serve the configuration
//   QuarvConfigShmKey = <int>      recorded shared memory key
//   QuarvCfgProgram = <path>       the configurator a root program runs
//   # ...                          comment
//
// Without a database, a configuration file or servers, the configuration is
// the file "Quarv_config" in the administrative user's home directory.
#include <vector>

#include "config/parser/ConfigDiagnostics.h"
#include "util/String.h"

class MasterConfigData {
public:
    enum Config_flags_t {
        SOURCE_IS_DB = 1,
        SOURCE_IS_FILES = 2,
        SOURCE_IS_SERVER = 4,
        SHM_KEY_IS_CONFIGURED = 8,
    };

    static constexpr const char* DEFAULT_PATH = "/etc/Quarv.cfg";
    // QV_MASTER_CFG when set and not empty, else DEFAULT_PATH.
    static string path();

    static constexpr const char* DEFAULT_CFG_PROGRAM = "/usr/bin/Quarv_configurator";
    // The configurator named by the master configuration file (path() when
    // null), DEFAULT_CFG_PROGRAM when it names none or one that is refused.
    static string configuratorProgram(const char* file = nullptr);

    // Reads the file (path() when null) into this record, which is reset
    // first. 0 when it was read, 1 when it does not exist (the defaults
    // hold), -1 when it cannot be read.
    int read(ConfigDiagnostics& diag, const char* file = nullptr);

    int _flags = 0;
    string odbc_stanza;
    std::vector<string> server_hosts;
    string shmkey_pathname;  // the file the shared memory key is made from
    string master_config_file;
    int configured_shmkey = 0;
    string config_file;  // the configuration file when the source is files
    string user_id = "quarv";
    string group_id = "quarv";
    // An absolute path. A name holding "quarvconfig" or "quarvdb" (in any
    // case) is refused: qvrconfig -i comments such lines out, so the
    // program would silently fall back to the default after its next run.
    string cfg_program = DEFAULT_CFG_PROGRAM;
};
