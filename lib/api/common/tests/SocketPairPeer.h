#pragma once
// The far end of a socket pair, speaking records as a daemon would: a test
// writes the answer it wants read, runs a transaction on the near end and
// reads back the record it sent. SetUp may be called again for a fresh pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "fwork/ConnectionStream.h"
#include "fwork/OutboundTransAction.h"
#include "sdo/Element.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Thread.h"

namespace apitest {

template <class Record>
class SocketPairPeer : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = std::make_unique<ConnectionStream>(new FileDesc(fds[0]), 0);
        farFd = fds[1];
        far = std::make_unique<ConnectionStream>(new FileDesc(fds[1]), 0);
    }
    void answer(int value) {
        far->encode();
        ASSERT_TRUE(far->route(value));
        ASSERT_TRUE(far->endofrecord(TRUE));
    }
    // What a case's peer writes first: value as an answer, or for HangUp
    // nothing, its writing end shut.
    static constexpr int HangUp = -2;
    void answerOrHangUp(int value) {
        if (value == HangUp)
            ASSERT_EQ(shutdown(farFd, SHUT_WR), 0);
        else
            answer(value);
    }
    // The record the near end sent, or null when none of this type came.
    template <class T = Record>
    T* received() {
        far->decode();
        Element* e = nullptr;
        if (!Element::route_decode(*far, e) || e == nullptr) return nullptr;
        far->skiprecord();
        auto* r = dynamic_cast<T*>(e);
        if (r == nullptr) Element::discard(e);
        return r;
    }
    template <class Transaction>
    int run(Transaction& t) {
        int rc = t.executeCommand(near.get());
        Thread::loseControl();
        return rc;
    }
    std::unique_ptr<ConnectionStream> near, far;
    int farFd = -1;
};

// The RETRY answers t gives before it gives up, counting at most bound.
inline int retriesBeforeGivingUp(OutboundTransAction& t, int bound = 50) {
    int retries = 0;
    for (int attempt = 1; attempt <= bound; ++attempt) {
        if (t.reInit(attempt) != OutboundTransAction::RETRY) break;
        ++retries;
    }
    return retries;
}

}  // namespace apitest
