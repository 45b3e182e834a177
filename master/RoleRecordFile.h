#pragma once
// The record files of the central roles in the log directory: one line, the
// name of the host last known to hold the role. A file is written under a
// temporary name of its own (created exclusively, never through a link) and
// renamed over the record, so a reader sees the old line or the new one.
#include "util/String.h"

namespace RoleRecordFile {

enum Role { CentralManager = 0, ResourceManager = 1, RegionManager = 2 };

// The record's path in dir.
string path(const string& dir, Role role);
// True when the record names host.
bool write(const string& dir, Role role, const string& host);
// Removes the record (a link itself, never its target); true when none is left.
bool remove(const string& dir, Role role);

}  // namespace RoleRecordFile

// The framework's names of the six operations.
inline bool write_cm_rec(const string& dir, const string& host) {
    return RoleRecordFile::write(dir, RoleRecordFile::CentralManager, host);
}
inline bool write_resd_rec(const string& dir, const string& host) {
    return RoleRecordFile::write(dir, RoleRecordFile::ResourceManager, host);
}
inline bool write_regmgr_rec(const string& dir, const string& host) {
    return RoleRecordFile::write(dir, RoleRecordFile::RegionManager, host);
}
inline bool remove_cm_rec(const string& dir) { return RoleRecordFile::remove(dir, RoleRecordFile::CentralManager); }
inline bool remove_resd_rec(const string& dir) { return RoleRecordFile::remove(dir, RoleRecordFile::ResourceManager); }
inline bool remove_regmgr_rec(const string& dir) { return RoleRecordFile::remove(dir, RoleRecordFile::RegionManager); }
