#pragma once
// The configuration database operations of qvrconfig, each one database
// transaction: a failure inside an operation changes nothing.
class QvError;

enum QVR_config_op { R_CONFIG_I = 0, R_CONFIG_C, R_CONFIG_D, R_CONFIG_STANZA_C, R_CONFIG_STANZA_D, R_CONFIG_STANZA_A,
                     R_CONFIG_STANZA_R, R_CONFIG_STANZA_F };
// 0, or a negative code (-11 no QuarvDB, -10 ODBC library, -4/-2 database failure, -3 configuration errors, ...).
int qvr_config(int version, int op, char** items, char*** results, char** hosts, QvError** error, int no_reconfig);
void qvr_config_free_results(char** results);
