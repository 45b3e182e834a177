/*
 * Registers MachineUsage at load time, describes it as a machine name plus a list of dispatch
 * usages, and appends to that list.
 */
#include "job/MachineUsage.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<MachineUsage>(QV_MachineUsageType);
    return true;
}();
}  // namespace

MachineUsage::~MachineUsage() = default;

const AttributeTable& MachineUsage::table() {
    // The name binds straight to its member; the list goes through a pair of methods, one building
    // the element to send and one filling the list from a received one.
    static const AttributeTable t = AttributeTable::of<MachineUsage, Context>(
        attr<&MachineUsage::_machine_name>(QV_MachineUsageMachineName, "machine_name"),
        attr<&MachineUsage::dispatchUsagesElement, &MachineUsage::dispatchUsagesFromPeer>(
            QV_MachineUsageDispatchUsages, "dispatch_usages"));
    return t;
}

void MachineUsage::addDispatchUsage(DispatchUsage* d) {
    if (d == nullptr) return;
    _dispatch_usages.append(d);
    // Traced after the append, so the printed count includes the reference just taken.
    dprintfx(D_REFCOUNT | D_LOCK, "%s: DispatchUsage(%p) reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(d), d->display_ref());
}
