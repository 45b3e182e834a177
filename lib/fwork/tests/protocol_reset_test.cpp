// The protocol reset (36) on memory streams: the outbound wire form, and the
// inbound side recording the version on the named host's record only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fwork/Machine.h"
#include "fwork/ProtocolResetCommand.h"
#include "sdo/stream/QvStream.h"

namespace {

// Encodes one outbound reset into memory and compares its bytes with a hand-built record, then
// feeds hand-built records to the inbound command and checks its status and the version kept for
// nodeq. Both directions use the same record helper for framing. The inbound cases run in order
// against one shared machine record, so an expected version can depend on the cases before it.
std::vector<unsigned char> bytes(const datum& d) {
    return std::vector<unsigned char>(reinterpret_cast<unsigned char*>(d.dptr),
                                      reinterpret_cast<unsigned char*>(d.dptr) + d.dsize);
}

// One record of XDR words.
std::vector<unsigned char> record(const std::vector<uint32_t>& words) {
    // Four bytes of record mark, then four per word, high byte first. The mark is the
    // last-fragment bit plus the byte count: six words give 0x80000018.
    std::vector<unsigned char> out(4 + 4 * words.size(), 0);
    const uint32_t mark = 0x80000000u | static_cast<uint32_t>(4 * words.size());
    for (size_t i = 0; i <= words.size(); ++i) {
        const uint32_t w = i == 0 ? mark : words[i - 1];
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(w >> (24 - 8 * b));
    }
    return out;
}

constexpr uint32_t kNodeq[] = {5, 0x6e6f6465u, 0x71000000u};  // "nodeq", padded

TEST(ProtocolReset, OutboundCarriesHostVersionAndTheTwoWords) {
    datum d{nullptr, 0};
    {
        QvStream w(&d, XDR_ENCODE);
        OutProtocolResetCommand t(string("nodeq"), 230);
        EXPECT_EQ(t.getCommand(), 36);
        EXPECT_EQ(t.socketType(), SockStream);
        EXPECT_EQ(t.executeCommand(&w), 1);
    }
    EXPECT_EQ(bytes(d), record({kNodeq[0], kNodeq[1], kNodeq[2], 230, 0, 3}));
    std::free(d.dptr);
}

TEST(ProtocolReset, InboundRecordsTheVersionOnTheNamedHostsRecordOnly) {
    Machine* known = Machine::get_machine("nodeq");
    ASSERT_NE(known, nullptr);
    known->setVersion(200);
    // Versions 231, 232 and 233 must not reach nodeq. Each differs from the 230 stored by the
    // first case, so a wrong store would show. The record that is cut short has already carried
    // 231 but lacks its last word, so the version may be stored only once the whole request has
    // decoded.
    const struct {
        const char* what;
        std::vector<uint32_t> words;
        int status;
        int version_after;  // of nodeq
    } cases[] = {
        {"whole", {kNodeq[0], kNodeq[1], kNodeq[2], 230, 0, 3}, 1, 230},
        {"cut short", {kNodeq[0], kNodeq[1], kNodeq[2], 231, 0}, 0, 230},
        {"no host", {0, 232, 0, 3}, 1, 230},
        {"unknown host", {5, 0x67686f73u, 0x74000000u, 233, 0, 3}, 1, 230},  // "ghost"
        {"again", {kNodeq[0], kNodeq[1], kNodeq[2], 234, 1, 2}, 1, 234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> b = record(c.words);
        datum d{static_cast<char*>(std::malloc(b.size())), static_cast<int>(b.size())};
        std::memcpy(d.dptr, b.data(), b.size());
        {
            QvStream in(&d, XDR_DECODE);
            auto* t = new InProtocolResetCommand(in, nullptr);
            // The command is never deleted here; the reference taken keeps it alive until rel_ref,
            // so the status has to be read before that.
            t->get_ref(nullptr);
            t->do_command();
            EXPECT_EQ(t->getStatus(), c.status);
            t->rel_ref(nullptr);
        }
        std::free(d.dptr);
        EXPECT_EQ(known->getLastKnownVersion(), c.version_after);
    }
    // A request does not make records.
    EXPECT_EQ(Machine::find_machine("ghost"), nullptr);
}

}  // namespace
