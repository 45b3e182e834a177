/*
 * Keeps one atomic creator slot per type and makes objects by calling the slot's function;
 * install, creator and create reach the table through slots() once inRange() has passed the type.
 */
#include "sdo/TypeRegistry.h"

#include <atomic>

#include "sdo/Context.h"

namespace {

Context* makeContext() { return new Context(); }

std::atomic<TypeRegistry::Creator>* slots() {
    // Built on first use and never deleted, so static initialisers and exit code may call it too.
    static std::atomic<TypeRegistry::Creator>* table = [] {
        auto* t = new std::atomic<TypeRegistry::Creator>[QV_MaxType];
        for (int i = 0; i < QV_MaxType; ++i)
            t[i].store(nullptr);
        t[QV_ContextType].store(makeContext);
        return t;
    }();
    return table;
}

bool inRange(QV_Type type) { return type >= 0 && type < QV_MaxType; }

}  // namespace

TypeRegistry::Creator TypeRegistry::install(QV_Type type, Creator creator) {
    if (!inRange(type))
        return nullptr;
    return slots()[type].exchange(creator);
}

TypeRegistry::Creator TypeRegistry::creator(QV_Type type) {
    return inRange(type) ? slots()[type].load() : nullptr;
}

Context* TypeRegistry::create(QV_Type type) {
    // One load into c, so a concurrent install cannot turn it null between test and call.
    Creator c = creator(type);
    if (c == nullptr)
        return nullptr;
    Context* made = c();
    if (made != nullptr && made->sub_type() != type) {
        Element::discard(made);
        return nullptr;
    }
    return made;
}
