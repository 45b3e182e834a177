#pragma once
// The configuration the node's daemons run with, as the update mode and the
// administrator check need it (COMM, MASTER, QUARV_ADMIN).
//
// With the files as source: a current segment, else the files
// (QvConfigReader::read). With the database the master record names no
// file: a current segment, else the database itself, else the segment as it
// is (the database cannot be reached or its schema is not current). With a
// configuration server: the segment as it is, since only a refresh asks a
// server.
#include "config/QvConfig.h"

namespace NodeConfiguration {
// One read into cfg: 1, or 0 when no source gave a configuration.
int read(QvConfig& cfg, const char* program);
}  // namespace NodeConfiguration
