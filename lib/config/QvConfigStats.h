#pragma once
// The statistics of the configuration sources a configuration was read from:
// what the configurator stores beside the buffers in the configuration
// segment, and what a reader compares with the sources now to tell whether
// the segment is current.
//
// Kinds:
//   FILE_STATS    the master configuration file, the configuration file
//                 and every administration file: size, modification time
//                 in nanoseconds and inode of each;
//   DB_STATS      the master configuration file and the database's change
//                 stamp;
//   SERVER_STATS  the master configuration file only (a server's
//                 configuration is fetched again by a forced refresh).
// The master configuration file is always the first file recorded.
//
// Routable (tagged form, type QV_ConfigStatsType); reference counted like
// every data object.
#include <cstdint>

#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class QvConfigStats : public Context {
public:
    enum Kind { NO_STATS = 0, FILE_STATS = 1, DB_STATS = 2, SERVER_STATS = 3 };

    QvConfigStats() = default;
    explicit QvConfigStats(Kind kind) : _kind(kind) {}
    ~QvConfigStats() override;

    static Context* createNew();

    QV_Type sub_type() const override { return QV_ConfigStatsType; }
    const char* type_name() const override { return "QvConfigStats"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Records the file's stamp as it is now; a file that cannot be looked at
    // is recorded with size -1, so that its appearance counts as a change.
    void addFile(const String& path);
    // Names the master configuration file and records it; called before
    // any other file is added, so that it is the first one.
    void setMasterFile(const String& path);

    // Whether the master configuration file's stamp differs from the one
    // recorded (true as well when none was recorded).
    bool isMasterFileChanged() const;
    // Whether some recorded file's stamp differs from the file now.
    bool anyFileChanged() const;
    // Whether the sources differ from those of other: another kind, other
    // files or stamps, or another database stamp.
    bool differsFrom(const QvConfigStats& other) const;
    // Whether the sources are still as recorded: files — every recorded file unchanged; database — master file
    // unchanged and dbStampSource() gives the recorded stamp; server — master file unchanged.
    bool isUpToDate() const;
    // Installed by the database layer (another helper): the database's change stamp now, false when unknown.
    static bool (*dbStampSource)(const String& master_file, int64_t& stamp);

    int _kind = NO_STATS;
    String _master_file;
    Vector<String> _paths;
    Vector<int64_t> _sizes;
    Vector<int64_t> _mtimes;  // nanoseconds since the epoch
    Vector<int64_t> _inodes;
    int64_t _db_stamp = 0;

private:
    bool fileChanged(int i) const;
};
