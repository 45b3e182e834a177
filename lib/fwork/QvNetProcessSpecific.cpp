#include "fwork/QvNetProcessSpecific.h"

#include <memory>

QvNetProcessSpecific* (*QvNetProcessSpecific::_allocFcn)() = nullptr;

QvNetProcessSpecific::~QvNetProcessSpecific() = default;

QvNetProcessSpecific* QvNetProcessSpecific::createNew() {
    return _allocFcn ? _allocFcn() : new QvNetProcessSpecific;
}

QvNetProcessSpecific* QvNetProcessSpecific::current() {
    thread_local std::unique_ptr<QvNetProcessSpecific> mine;
    if (!mine) mine.reset(createNew());
    return mine.get();
}
