#pragma once
// The configuration database operations of qvrconfig, each one database
// transaction: a failure inside an operation changes nothing.
//
// qvr_config(410, op, items, &results, hosts, &error, no_reconfig):
//   items    null-terminated: configuration files (0), "keyword=value" (1),
//            keywords (2), "type=label" then "key=value" items (3),
//            "type=label" or "type" (4), "type=label" (5, 6), one stanza file (7)
//   hosts    null-terminated, for 1 and 2; none means "default"
//   results  always set; release with qvr_config_free_results. A failure
//            gives none, but for the line refusing a sub-stanza. Operation 2 gives
//            "host:keyword=value", "host:keyword=#group#value",
//            "host:keyword=#default#value" or "host:keyword=NULL"; operation 4
//            the stanzas as an administration file writes them
//   error    set on failure (the caller deletes it); its text ends in "\n"
//   no_reconfig  unless set, a change runs this node's configurator with
//            "-u reconfig" (no shell)
// The table layout and the rules are in README.md, "Configuration database".
// One call at a time per process is not required: each call takes its own
// connection, and concurrent changes are ordered by the database.
class QvError;

enum QVR_config_op { R_CONFIG_I = 0, R_CONFIG_C, R_CONFIG_D, R_CONFIG_STANZA_C, R_CONFIG_STANZA_D, R_CONFIG_STANZA_A,
                     R_CONFIG_STANZA_R, R_CONFIG_STANZA_F };
// 0, or a negative code (-11 no QuarvDB, -10 ODBC library, -4/-2 database failure, -3 configuration errors, ...).
int qvr_config(int version, int op, char** items, char*** results, char** hosts, QvError** error, int no_reconfig);
void qvr_config_free_results(char** results);
