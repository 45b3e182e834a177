#pragma once
// Runs the configurator as a child of a root process: posix_spawn of an
// absolute path with an argument vector (no shell), standard input on
// /dev/null, standard output on a pipe ("-r") or /dev/null, standard error
// shared, every other descriptor closed, the signal mask cleared and every
// signal at its default. A process whose effective uid is not 0 never runs
// it: the program is set-user-id root and would install whatever
// configuration such a caller's environment pointed at.
//
// With raw buffers asked for, the child's standard output carries two
// records: one int, the count (it must be 8), then the eight buffers as
// counted byte strings, each at most maxBuffer bytes. A pipe that fails or
// breaks those rules is closed (what the child then does about its broken
// pipe is its business) and the caller's list is left as it was.
#include "config/parser/MasterConfigData.h"
#include "sdo/stream/Datum.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class ConfiguratorChild {
public:
    enum Outcome {
        NOT_ROOT = 0,   // the process is not root: nothing ran
        MISSING = 1,    // the program is not there or cannot be executed
        FAILED = 2,     // it could not be started, or died by a signal
        RAN = 3,        // it ran to its end; exitCode is its exit code
    };
    static constexpr int BufferCount = 8;
    // The default bound on one raw buffer: the stream's own bound.
    static constexpr unsigned DefaultMaxBuffer = 64u << 20;

    struct Result {
        Outcome outcome = NOT_ROOT;
        int exitCode = -1;
        // With raw buffers asked for: whether all eight were read.
        bool buffersRead = false;
        bool succeeded() const { return outcome == RAN && exitCode == 0; }
    };

    // How long a child may run after its output was read: a refresh of a
    // large configuration from a database takes seconds, so one still
    // running after this is taken as hung.
    static constexpr int DefaultWaitSeconds = 300;

    // Runs program with "-p" when forceParse and "-r" when raw is given; raw
    // then receives the eight buffers (its old buffers freed) only when all
    // of them were read. A child that has not ended waitSeconds after its
    // output was read is killed (SIGKILL releases its segment lock) and the
    // run FAILED. Logs what happened.
    static Result run(const string& program, bool forceParse, SimpleVector<datum>* raw,
                      unsigned maxBuffer = DefaultMaxBuffer, int waitSeconds = DefaultWaitSeconds);
};
