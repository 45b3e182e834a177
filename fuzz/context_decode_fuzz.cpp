// Feeds arbitrary records to the data object decoders. The first byte picks
// what reads the record and how the thread and stream are set up; the rest is
// the record's body. Whatever decodes must encode again and decode back.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sample_objects.h"
#include "sdo/VectorRoute.h"
#include "thread/Thread.h"
#include "util/Printer.h"

using namespace sdotest;

namespace {

struct Setup {
    Setup() {
        Thread::init_origin_thread();
        // Unknown attributes are reported; nobody needs to read that here.
        Printer::setDefPrinter(new Printer(nullptr, 0));
        static SampleTypes types;
    }
};

// A stream reading exactly these bytes as one record.
struct Record {
    datum d;
    QvStream* in;
    Record(const uint8_t* data, size_t size) {
        d.dsize = static_cast<int>(size) + 4;
        d.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
        uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(size));
        std::memcpy(d.dptr, &mark, 4);
        if (size != 0)
            std::memcpy(d.dptr + 4, data, size);
        in = new QvStream(&d, XDR_DECODE);
        in->setMaxDecodeLength(1 << 16);
    }
    ~Record() {
        delete in;
        std::free(d.dptr);
    }
};

void mustRoundTrip(Element* e, RouteFlag_t route) {
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(route);
        if (!e->route(out) || !out.endofrecord(TRUE))
            std::abort();
    }
    {
        QvStream in(&d, XDR_DECODE);
        in.routeFlag(route);
        Element* back = nullptr;
        if (!Element::route_decode(in, back) || back->sub_type() != e->sub_type())
            std::abort();
        Element::discard(back);
    }
    std::free(d.dptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0 || size > (1u << 20))
        return 0;
    uint8_t mode = data[0];
    static const int versions[] = {-1, 230, 199, 99};
    Thread::getThread()->peerVersion = versions[(mode >> 2) & 3];
    RouteFlag_t route = (mode & 0x10) ? SPOOL_ROUTE : 0x24000003;
    Record r(data + 1, size - 1);
    QvStream& s = *r.in;
    s.routeFlag(route);

    switch (mode & 3) {
    case 0: {
        Element* e = nullptr;
        if (Element::route_decode(s, e)) {
            mustRoundTrip(e, route);
            Element::discard(e);
        }
        break;
    }
    case 1: {
        Sample target;
        target.leaf.reset(new Leaf());
        Element* into = &target;
        Element::route_decode(s, into);
        mustRoundTrip(&target, route);
        break;
    }
    case 2: {
        Vector<Element*> v(0, 5);
        if (route_vector(s, v)) {
            for (int i = 0; i < v.size(); ++i) {
                mustRoundTrip(v[i], route);
                Element::discard(v[i]);
            }
        } else if (v.size() != 0) {
            std::abort();
        }
        break;
    }
    default: {
        Vector<Vector<String>> v(0, 5);
        if (!route_vector(s, v) && v.size() != 0)
            std::abort();
        if (v.getIncrement() < 1)
            std::abort();
        break;
    }
    }
    Thread::getThread()->peerVersion = -1;
    return 0;
}
