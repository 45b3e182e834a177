/*
 * Turns the daemon's answer to a query into a list of referenced objects plus the ending integer.
 * decoderFor picks a decoder by command and flag; the decoder gets the first integer already read,
 * and what that integer means differs by form: a type code, a count, a setting or half of a
 * double. Every decoder finishes through decodeEnding, so an answer without its ending integer
 * fails. On failure some decoders leave objects already decoded in the output list, and the caller
 * has to release whatever it finds there.
 */
#include "api/common/QueryAnswers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/common/QueryParms.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "energy/QvEnergyTag.h"
#include "fwork/AllCommands.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"

namespace {

// A context made from a type code already read, kept with one reference.
bool decodeObject(QvStream& s, int code, std::vector<Context*>& out, string& why) {
    Element* e = nullptr;
    if (!Element::route_decode_after_code(s, code, e) || e == nullptr) {
        why = "an object of the answer cannot be decoded.\n";
        return false;
    }
    Context* c = Context::of(e);
    if (c == nullptr) {
        // No reference has been taken on the element at this point, so it is discarded here rather
        // than released with rel_ref.
        Element::discard(e);
        why = "the answer holds an element that is no object.\n";
        return false;
    }
    c->get_ref(__PRETTY_FUNCTION__);
    out.push_back(c);
    return true;
}

// The ending integer after its type code.
bool decodeEnding(QvStream& s, int code, int& ending, string& why) {
    if (code != QV_IntegerType) {
        why = "the answer does not end with its ending integer.\n";
        return false;
    }
    Element* e = nullptr;
    if (!Element::route_decode_after_code(s, code, e) || e == nullptr) {
        why = "the answer's ending integer cannot be read.\n";
        return false;
    }
    e->to_int(ending);
    Element::discard(e);
    return true;
}

bool readEnding(QvStream& s, int& ending, string& why) {
    int code = 0;
    if (!s.route(code)) {
        why = "the answer ended before its ending integer.\n";
        return false;
    }
    return decodeEnding(s, code, ending, why);
}

// Objects of one type, then the ending integer.
QueryOutboundTransaction::Decoder elementsOf(QV_Type type) {
    return [type](QvStream& s, int code, std::vector<Context*>& out, int& ending, string& why) {
        // For two jobs the codes read are QV_JobType, QV_JobType, QV_IntegerType: two rounds
        // decode an object and fetch the next code, and the third reads the ending. An answer
        // without objects starts with QV_IntegerType and is done in the first round. After a
        // failure the objects decoded so far stay in out for the caller to release.
        for (;;) {
            if (code == QV_IntegerType) return decodeEnding(s, code, ending, why);
            if (code != type) {
                why = "the answer holds an object of another type (";
                why += string(code);
                why += ").\n";
                return false;
            }
            if (!decodeObject(s, code, out, why)) return false;
            if (!s.route(code)) {
                why = "the answer ended before its ending integer.\n";
                return false;
            }
        }
    };
}

// The machine selection form of 32 and 230: route-all, the machines by
// name, the groups by name, then the ending integer. Only the machines
// (keep_machines) or only the groups are kept.
QueryOutboundTransaction::Decoder selectionOf(bool keep_machines) {
    // The unnamed parameter is the route-all value, which has no bearing on how the rest is read.
    return [keep_machines](QvStream& s, int, std::vector<Context*>& out, int& ending, string& why) {
        // Set in advance because several exits below share this text. readEnding replaces it with
        // its own when the ending is what fails, and after a success the caller does not look at
        // it.
        why = "the machine list of the answer is cut short or cannot be decoded.\n";
        std::vector<Context*> machines, groups;
        auto drop = [](std::vector<Context*>& v) {
            for (Context* c : v) c->rel_ref(__PRETTY_FUNCTION__);
            v.clear();
        };
        bool ok = true;
        int count = 0;
        if (!s.route(count) || count < 0) ok = false;
        // Machines that are not kept are read into one record of our own,
        // made once, rather than into one new record each.
        std::unique_ptr<QvMachine, void (*)(QvMachine*)> scratch(nullptr, [](QvMachine* m) {
            static_cast<Context*>(m)->rel_ref(__PRETTY_FUNCTION__);
        });
        if (!keep_machines && ok && count > 0) {
            scratch.reset(new QvMachine(""));
            // The deleter gives back a reference instead of deleting, so one has to be taken here
            // for it to release.
            static_cast<Context*>(scratch.get())->get_ref(__PRETTY_FUNCTION__);
        }
        for (int i = 0; ok && i < count; ++i) {
            string name;
            if (!s.route(name)) {
                ok = false;
                break;
            }
            if (scratch) {
                Element* e = scratch.get();
                ok = Element::route_decode(s, e) != 0 && e == scratch.get();
                continue;
            }
            // The record keeps its name: the element does not carry it.
            auto* m = new QvMachine(name.data());
            Context* held = m;
            // The reference is taken and the machine listed before it is decoded, so a failed
            // decode is cleaned up by the same drop as the machines before it.
            held->get_ref(__PRETTY_FUNCTION__);
            machines.push_back(held);
            Element* e = m;
            // The decode must fill the very object passed in: the list holds m, so a different
            // object in e would leave the named record without its data.
            ok = Element::route_decode(s, e) != 0 && e == m;
        }
        int group_count = 0;
        if (ok && (!s.route(group_count) || group_count < 0)) ok = false;
        // The groups are read even when only machines are kept, because the ending integer comes
        // after them in the stream.
        for (int i = 0; ok && i < group_count; ++i) {
            string name;
            if (!s.route(name)) {
                ok = false;
                break;
            }
            auto* g = new QvMachineGroup(name.data());
            g->get_ref(__PRETTY_FUNCTION__);
            groups.push_back(g);
            Element* e = g;
            ok = Element::route_decode(s, e) != 0 && e == g;
        }
        if (ok) ok = readEnding(s, ending, why);
        if (!ok) {
            drop(machines);
            drop(groups);
            return false;
        }
        std::vector<Context*>& kept = keep_machines ? machines : groups;
        out.insert(out.end(), kept.begin(), kept.end());
        // The references have moved to out with the pointers, so this list is cleared without
        // releasing them; the list that is not wanted is released instead.
        kept.clear();
        drop(keep_machines ? groups : machines);
        return true;
    };
}

// The cluster's energy coefficients (energy awareness, count, records),
// or the ending integer alone when the daemon has none to give.
bool energyOf(QvStream& s, int first, std::vector<Context*>& out, int& ending, string& why) {
    // The first integer is either the type code of a lone ending or the energy awareness setting.
    // In the lone case out stays empty, and the caller sees a successful answer without a cluster.
    if (first == QV_IntegerType) return decodeEnding(s, first, ending, why);
    int count = 0;
    if (!s.route(count) || count < 0) {
        why = "the energy coefficients of the answer cannot be decoded.\n";
        return false;
    }
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) {
        datum d;
        const bool ok = s.route(&d) != 0;
        // A std::string cannot be built from a null pointer, so such a record becomes an empty row
        // and keeps its place among the others.
        if (ok) rows.emplace_back(d.dptr != nullptr ? std::string(d.dptr, static_cast<size_t>(d.dsize)) : "");
        // The bytes were copied into rows above, so the buffer is freed whether or not the read
        // succeeded.
        std::free(d.dptr);
        if (!ok) {
            why = "the energy coefficients of the answer are cut short.\n";
            return false;
        }
    }
    auto* cl = new QvCluster();
    cl->get_ref(__PRETTY_FUNCTION__);
    if (!QueryAnswers::setEnergyCoefficients(*cl, first, rows)) {
        cl->rel_ref(__PRETTY_FUNCTION__);
        why = "the energy coefficients of the answer cannot be kept.\n";
        return false;
    }
    // The cluster goes into out before the ending is read; if that read fails, the caller releases
    // it along with the rest of out.
    out.push_back(cl);
    return readEnding(s, ending, why);
}

// The cluster's capping statistics (seven doubles, two ints), or the ending
// integer alone. The first double's high word never equals the integer's
// type code for a figure of energy (it would be a denormal near 1e-322).
bool cappingOf(QvStream& s, int first, std::vector<Context*>& out, int& ending, string& why) {
    if (first == QV_IntegerType) return decodeEnding(s, first, ending, why);
    // Unsigned, because a signed value with its top bit set would spread ones over the high half
    // when widened to 64 bits below.
    unsigned low = 0;
    QvEngCappingStats c;
    bool ok = s.route(low) != 0;
    if (ok) {
        // The caller has already consumed the high word of the first double, so the value is put
        // together by hand. With first 0x40590000 and low 0 the bits are 0x4059000000000000, which
        // is 100.0. The remaining figures are read whole, in the order in which they are sent.
        const uint64_t bits = (static_cast<uint64_t>(static_cast<unsigned>(first)) << 32) | low;
        std::memcpy(&c.ac_energy, &bits, sizeof bits);
        ok = s.route(c.ac_energy_accu) && s.route(c.reserved1) && s.route(c.reserved2) &&
             s.route(c.non_comp_ac_energy) && s.route(c.non_comp_ac_energy_accu) && s.route(c.capping_kwh) &&
             s.route(c.first_update_time) && s.route(c.reset_time);
    }
    if (!ok) {
        why = "the capping statistics of the answer are cut short.\n";
        return false;
    }
    auto* cl = new QvCluster();
    cl->get_ref(__PRETTY_FUNCTION__);
    cl->set_capping_stats(c);
    out.push_back(cl);
    return readEnding(s, ending, why);
}

// The energy tags: their count (-2 while the cluster's energy function is
// off, with no tag), the tags, then the ending integer.
bool energyTagsOf(QvStream& s, int count, std::vector<Context*>& out, int& ending, string& why) {
    if (count == -2) return readEnding(s, ending, why);
    if (count < 0) {
        why = "the energy tag count of the answer is not valid.\n";
        return false;
    }
    // Tags are gathered here and reach out only once the ending has been read, so a failure at any
    // point leaves out as it was.
    std::vector<Context*> tags;
    auto drop = [&tags] {
        for (Context* c : tags) c->rel_ref(__PRETTY_FUNCTION__);
        tags.clear();
    };
    for (int i = 0; i < count; ++i) {
        int code = 0;
        if (!s.route(code)) {
            why = "the energy tags of the answer are cut short.\n";
            drop();
            return false;
        }
        if (code != QV_EnergyTagType) {
            why = "the answer holds an object that is no energy tag.\n";
            drop();
            return false;
        }
        if (!decodeObject(s, code, tags, why)) {
            drop();
            return false;
        }
        // The type code only tells what was announced. This checks the object that was actually
        // built, so that code using the list can rely on each entry being a QvEnergyTag.
        if (dynamic_cast<QvEnergyTag*>(tags.back()) == nullptr) {
            why = "an energy tag of the answer cannot be decoded.\n";
            drop();
            return false;
        }
    }
    if (!readEnding(s, ending, why)) {
        drop();
        return false;
    }
    out.insert(out.end(), tags.begin(), tags.end());
    return true;
}

}  // namespace

bool QueryAnswers::setEnergyCoefficients(QvCluster& cl, int aware, std::vector<std::string>& rows) {
    // Through the cluster's own decoder, on a memory stream.
    datum buffer;
    bool ok = true;
    {
        // Writes what energyOf took apart: the setting, the count, then one datum per row. The
        // inner scope ends the writer before a reader is opened on the same buffer.
        QvStream w(&buffer, XDR_ENCODE);
        int n = static_cast<int>(rows.size());
        ok = w.route(aware) && w.route(n);
        for (std::string& row : rows) {
            datum d;
            // The datum borrows the row's own bytes, which is why rows is not const and why
            // nothing is freed in this loop.
            d.dptr = row.data();
            d.dsize = static_cast<int>(row.size());
            ok = ok && w.route(&d);
        }
        ok = ok && w.endofrecord(TRUE);
    }
    if (ok) {
        QvStream r(&buffer, XDR_DECODE);
        ok = cl.route_energy_coeffs(r) != 0;
    }
    std::free(buffer.dptr);
    return ok;
}

// The flag matters for clusters only, and QUERY_ENERGY wins when both bits are set. A caller has
// to test the result for null before using it, since calling an empty std::function throws
// std::bad_function_call.
QueryOutboundTransaction::Decoder QueryAnswers::decoderFor(int command, int flag) {
    switch (command) {
    case QueryJobsCmd:
        return elementsOf(QV_JobType);
    case QueryJobQueueSummaryCmd:
        return elementsOf(QV_JobSummaryType);
    case QueryMachinesCmd:
        return selectionOf(true);
    case QueryMachineGroupCmd:
        return selectionOf(false);
    case QueryRegionsCmd:
        return elementsOf(QV_RegionType);
    case QueryEnergyTagCmd:
        return energyTagsOf;
    case QueryClustersCmd:
        if (flag & QUERY_ENERGY) return energyOf;
        if (flag & QUERY_CAPPING) return cappingOf;
        return elementsOf(QV_ClusterType);
    default:
        return nullptr;
    }
}
