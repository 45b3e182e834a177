#pragma once
// A checkpoint update (93) as a peer received it, decoded into the fields the
// tests read; nullopt when the body is not one.
#include <optional>
#include <string>

#include "api/common/CkptUpdateData.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/BodyReader.h"
#include "standins/peer/Received.h"

namespace ckpttest {

struct Update {
    std::string step, message;
    int event = -1, start = 0, end = 0, rc = 0, wall = 0;
    std::string from;
};

inline std::optional<Update> updateOf(const Received& got) {
    Update u;
    u.from = got.from;
    BodyReader b = got.reader();
    bool ok = b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        auto* d = dynamic_cast<CkptUpdateData*>(e);
        if (d != nullptr) {
            u.step = d->stepId.data();
            u.message = d->errorMsg.data();
            u.event = d->event;
            u.start = d->startTime;
            u.end = d->endTime;
            u.rc = d->returnCode;
            u.wall = d->wallClockUsed;
        }
        Element::discard(e);
        return d != nullptr;
    });
    if (!ok) return std::nullopt;
    return u;
}

}  // namespace ckpttest
