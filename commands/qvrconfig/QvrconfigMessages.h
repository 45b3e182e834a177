#pragma once
// The messages of qvrconfig: catalog set, number and the default text every
// call passes. The catalog (lib/util/quarv.msg) holds the same texts; a test
// checks them against these.
#include "commands/cmdutil/CmdMessages.h"

namespace QvrconfigMsg {

using CmdMsg::Catalogued;

constexpr Catalogued StatFailed{1, 23, "%1$s: 2512-030 Cannot stat file %2$s.\n"};
constexpr Catalogued NotCompatible{
    1, 32, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"};
constexpr Catalogued CannotCreate{1, 55, "%1$s: 2512-409 unable to create file %2$s.\n"};
constexpr Catalogued ConfigFileError{28, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n"};
constexpr Catalogued MustBeRoot{34, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n"};
constexpr Catalogued CannotConnect{
    61, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n"};
constexpr Catalogued NoPoolConnection{
    61, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n"};
constexpr Catalogued NoDsn{61, 11,
                           "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will "
                           "contain Quarvel database tables.\n"};
constexpr Catalogued NoConfigFiles{
    61, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n"};
constexpr Catalogued ConfigErrors{
    61, 13, "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n"};
constexpr Catalogued NoQuarvDB{
    61, 17,
    "%1$s: 2544-017 A value for the keyword QuarvDB is not specified in the master configuration file.\n"};
constexpr Catalogued InitCompleted{63, 1, "%1$s: The database initialization has completed.\n"};
constexpr Catalogued NotInitialized{63, 2, "%1$s: The database was not initialized.\n"};
constexpr Catalogued DbFailed{63, 3, "%1$s: A database operation was not successful.\n"};
constexpr Catalogued TablesCreated{63, 4, "Quarvel tables are being created in the %1$s database.\n"};
constexpr Catalogued AskReplace{63, 5,
                                "The database specified, %1$s, already contains Quarvel configuration data.\nDo you "
                                "want to replace the Quarvel configuration data? (y/n): "};
constexpr Catalogued Replacing{63, 6,
                               "The database specified, %1$s, already contains Quarvel configuration data.\nAll "
                               "configuration data in the Quarvel tables is replaced.\n"};
constexpr Catalogued AskFiles{63, 7,
                              "Initializing configuration data in the Quarvel tables from the following file or "
                              "files:\n%1$s\nContinue? (y/n): "};
constexpr Catalogued ShowFiles{
    63, 8, "Initializing configuration data in the Quarvel tables from the following file or files:\n%1$s\n"};
constexpr Catalogued EnterYOrN{63, 9, "Enter y or n: "};
constexpr Catalogued NoDefaultValue{63, 14, "No configured default value has been set for %1$s.\n"};
constexpr Catalogued NoValue{63, 15, "No configured value has been set for %1$s on %2$s.\n"};
constexpr Catalogued HostValue{63, 16, "%1$s:%2$s = %3$s\n"};
constexpr Catalogued DefaultValue{63, 17, "%1$s = %2$s\n"};
constexpr Catalogued DefaultUsed{63, 18, "The configured default value: %1$s is used.\n"};
constexpr Catalogued GroupUsed{63, 20, "The configured value from machine group %1$s %2$s is used.\n"};
#define QVRCONFIG_USAGE_LINE                                                                                         \
    "%1$s: Usage: qvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] {-d "   \
    "keywords ... | [-N] -c keyword=value ...} | -s {-d stanza[=value[:substanza]] | [-N] -c "                      \
    "stanza=value[:substanza] keyword1=value1... | [-N] -a stanza=value[:substanza] | [-N] -r "                     \
    "stanza=value[:substanza] | [-N] -a -f stanza_file}\n"
constexpr Catalogued Usage{63, 21, QVRCONFIG_USAGE_LINE};
constexpr Catalogued ExtendedUsage{
    63, 22,
    QVRCONFIG_USAGE_LINE
    "  -?  Prints this usage line.\n"
    "  -H  Prints this help.\n"
    "  -v  Prints the version line.\n"
    "  -i  Initializes the configuration database from the configuration files and points the master\n"
    "      configuration file at the database.\n"
    "  -q  With -i: asks no question; existing configuration data is replaced.\n"
    "  -f  With -i: the configuration files to load. With -s -a: the one stanza file to add.\n"
    "  -t  With -i: a topology file whose qv-config, qv-setup and qv-regions stanzas are loaded too.\n"
    "  -h  The machines whose keywords are displayed or changed (default: the default machine).\n"
    "  -d  Displays the keywords named, or with -s the stanzas named.\n"
    "  -c  Changes keywords (keyword=value ...), or with -s one stanza's keywords.\n"
    "  -s  Works on stanzas rather than machine keywords.\n"
    "  -a  With -s: adds a stanza, or with -f the stanzas of a file.\n"
    "  -r  With -s: removes a stanza.\n"
    "  -N  Does not reconfigure the node after the change.\n"};
#undef QVRCONFIG_USAGE_LINE
constexpr Catalogued OpCompleted{63, 23, "%1$s: The database operation has completed.\n"};
constexpr Catalogued ResultLine{63, 25, "%1$s\n"};

constexpr Catalogued All[] = {StatFailed,    NotCompatible, CannotCreate,   ConfigFileError, MustBeRoot,
                              CannotConnect, NoPoolConnection, NoDsn,       NoConfigFiles,   ConfigErrors,
                              NoQuarvDB,     InitCompleted, NotInitialized, DbFailed,        TablesCreated,
                              AskReplace,    Replacing,     AskFiles,       ShowFiles,       EnterYOrN,
                              NoDefaultValue, NoValue,      HostValue,      DefaultValue,    DefaultUsed,
                              GroupUsed,     Usage,         ExtendedUsage,  OpCompleted,     ResultLine};

// Plain messages (no catalog entry).
constexpr const char* OdbcMissing =
    "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n";
constexpr const char* OneParameter = "the option %s can only accept one parameter.\n";

}  // namespace QvrconfigMsg
