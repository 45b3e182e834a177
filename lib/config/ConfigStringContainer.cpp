/*
 * Registers a container of parallel lists with the type registry, describes its lists in an
 * attribute table and checks that their lengths agree.
 */
#include "config/ConfigStringContainer.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The constant exists for its initialiser, which runs install during static initialisation.
const bool registered = [] {
    TypeRegistry::install<ConfigStringContainer>(QV_ConfigStringContainerType);
    return true;
}();
}  // namespace

ConfigStringContainer::~ConfigStringContainer() {
    kinds.clear();
    lines.clear();
    files.clear();
    stanzas.clear();
    values.clear();
    names.clear();
    order.clear();
}

Context* ConfigStringContainer::createNew() { return new ConfigStringContainer(); }

const AttributeTable& ConfigStringContainer::table() {
    // Built on the first call and shared by all instances, since it holds member pointers and not
    // values.
    static const AttributeTable t = AttributeTable::of<ConfigStringContainer, Context>(
        attr<&ConfigStringContainer::names>(QV_VarConfigStringsNames, "names"),
        attr<&ConfigStringContainer::values>(QV_VarConfigStringsValues, "values"),
        attr<&ConfigStringContainer::stanzas>(QV_VarConfigStringsStanzas, "stanzas"),
        attr<&ConfigStringContainer::files>(QV_VarConfigStringsFiles, "files"),
        attr<&ConfigStringContainer::lines>(QV_VarConfigStringsLines, "lines"),
        attr<&ConfigStringContainer::kinds>(QV_VarConfigStringsKinds, "kinds"),
        attr<&ConfigStringContainer::order>(QV_VarConfigStringsOrder, "order"));
    return t;
}

bool ConfigStringContainer::consistent() const {
    // With three names the other lists need three entries each; only stanzas may be empty instead.
    const int n = names.size();
    return values.size() == n && files.size() == n && lines.size() == n && kinds.size() == n && order.size() == n &&
           (stanzas.size() == 0 || stanzas.size() == n);
}
