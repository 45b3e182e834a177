#pragma once
// Per-thread data of a network process. A daemon installs its own kind
// through _allocFcn before its threads start; every thread (started by the
// framework or not) gets its object on first use, and loses it when it ends.
class QvNetProcessSpecific {
public:
    QvNetProcessSpecific() = default;
    QvNetProcessSpecific(const QvNetProcessSpecific&) = delete;
    QvNetProcessSpecific& operator=(const QvNetProcessSpecific&) = delete;
    virtual ~QvNetProcessSpecific();

    // Makes the per-thread objects; null: plain QvNetProcessSpecific.
    static QvNetProcessSpecific* (*_allocFcn)();
    // The calling thread's object, made through createNew on first use.
    static QvNetProcessSpecific* current();
    // A new object of the installed kind.
    static QvNetProcessSpecific* createNew();
};
