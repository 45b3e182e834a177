#include "fwork/QvNetProcessSpecific.h"

#include <memory>

#include "thread/Thread.h"

QvNetProcessSpecific* (*QvNetProcessSpecific::_allocFcn)() = nullptr;

QvNetProcessSpecific::~QvNetProcessSpecific() = default;

QvNetProcessSpecific* QvNetProcessSpecific::createNew() {
    return _allocFcn ? _allocFcn() : new QvNetProcessSpecific;
}

namespace {

thread_local std::unique_ptr<QvNetProcessSpecific> mine;

// A pooled thread starts its next function with fresh data.
void releaseMine() { mine.reset(); }

}  // namespace

QvNetProcessSpecific* QvNetProcessSpecific::current() {
    static const bool hooked = (Thread::set_task_end_hook(releaseMine), true);
    (void)hooked;
    if (!mine) mine.reset(createNew());
    return mine.get();
}
