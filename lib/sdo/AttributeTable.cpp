#include "sdo/AttributeTable.h"

#include <cstdlib>
#include <cstring>

#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

bool Attribute::allowed(const Context& obj, const QvStream& s) const {
    int version = Context::peerVersion();
    if (version < min_version || version > max_version)
        return false;
    if (route_mask != 0 && (s.routeFlag() & route_mask) != route_value)
        return false;
    // A condition on the object's state is the sender's; a receiver takes what came.
    if (when != nullptr && s.direction() == XDR_ENCODE && !when(obj, s))
        return false;
    return Context::transactionAllowsSpecification(number) != 0;
}

AttributeTable::AttributeTable(const AttributeTable* base, std::vector<Attribute> rows) : rows_(std::move(rows)) {
    if (base != nullptr)
        all_ = base->all_;
    for (const Attribute& a : rows_) {
        for (const Attribute* b : all_) {
            if (b->number == a.number) {
                // Two entries for one number: a table written wrongly.
                dprintfx(D_ALWAYS, "AttributeTable: attribute %d (%s) is declared twice\n",
                         static_cast<int>(a.number), a.name);
                std::abort();
            }
        }
        all_.push_back(&a);
    }
}

const Attribute* AttributeTable::find(QV_Specification number) const {
    for (const Attribute* a : all_)
        if (a->number == number)
            return a;
    return nullptr;
}

const Attribute* AttributeTable::find(const char* name) const {
    if (name == nullptr)
        return nullptr;
    for (const Attribute* a : all_)
        if (a->name != nullptr && std::strcmp(a->name, name) == 0)
            return a;
    return nullptr;
}
