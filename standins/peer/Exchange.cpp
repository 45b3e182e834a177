#include "standins/peer/Exchange.h"

#include <sys/socket.h>

#include "standins/peer/PeerStream.h"

namespace {
constexpr size_t kRecordLimit = 16u << 20;
}  // namespace

Exchange::Exchange(PeerStream* stream, Received& request) : stream_(stream), request_(request) {}

bool Exchange::answer(int ack) {
    if (stream_ == nullptr || hung_up_) return false;
    stream_->encode();
    return stream_->route(ack) && stream_->endofrecord(TRUE);
}

bool Exchange::reply(const Outgoing& r) {
    if (stream_ == nullptr || hung_up_) return false;
    return r.encodeBody(*stream_) && stream_->endofrecord(TRUE);
}

std::optional<BodyReader> Exchange::nextRecord() {
    if (stream_ == nullptr || hung_up_) return std::nullopt;
    stream_->decode();
    if (!stream_->skiprecord()) return std::nullopt;
    std::vector<unsigned char> bytes;
    if (!stream_->readRestOfRecord(bytes, kRecordLimit)) return std::nullopt;
    request_.records.push_back(bytes);
    return BodyReader(std::move(bytes));
}

void Exchange::hangUp() {
    // Shut down, not closed: the descriptor stays the connection's until its
    // thread lets it go, so it is never confused with a newer one.
    if (stream_ && !hung_up_ && stream_->get_fd() >= 0) ::shutdown(stream_->get_fd(), SHUT_RDWR);
    hung_up_ = true;
}

QvStream* Exchange::stream() { return stream_; }
