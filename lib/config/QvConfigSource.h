#pragma once
// Where a program's configuration comes from (QvConfigReader::read):
//
//   - a current segment (it verifies, has mode 0744 and its statistics say
//     the sources are unchanged) is read, unless configurator_force_parse
//     or configurator_startup is set;
//   - otherwise a root process runs the configurator (QuarvCfgProgram of
//     the master configuration file; "-p" with configurator_force_parse,
//     "-r" when it keeps the raw buffers) and then reads the segment;
//   - when no configurator can run or it fails, the files are parsed: with a
//     database or server source alone the record names none, so the pass
//     fails as a failed pass does (the old configuration stays, a first
//     read fails); files named beside a database are read;
//   - a process that is not root reads a current segment, else parses the
//     files.
//
// Each read says where it came from under D_FULLDEBUG (never on a
// command's terminal): "The configuration was read from the shared memory
// segment 0x%08x.", "The configurator %s was run (exit %d)." or "The
// configuration was read from the files."; a daemon's log says it under
// D_ALWAYS once the log is open (logLastRead).
#include "config/QvConfig.h"

class QvConfigSource {
public:
    // One read into cfg: 1, or 0 when nothing was read (the earlier
    // configuration stays).
    static int read(QvConfig& cfg);

    // This process is the configurator: it never runs one, it reads a
    // current segment or the files.
    static void setConfiguratorProcess();
    // With the database source, run the configurator with "-r" and keep the
    // eight raw buffers and the statistics on the configuration object (the
    // master, for its configuration service).
    static void setKeepRawBuffers(bool keep);
    // Says under D_ALWAYS where the last read came from (and the
    // configurator run before it, if any), once a read: a daemon calls it
    // when its log is (re)opened, after the read.
    static void logLastRead();
};
