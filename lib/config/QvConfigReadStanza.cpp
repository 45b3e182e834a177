/*
 * Builds the object for a stanza without a model class and maps stanza types to the model's type
 * numbers.
 */
#include "config/QvConfigReadStanza.h"

QvConfigReadStanza::QvConfigReadStanza(std::shared_ptr<const ConfigTree> tree, const ConfigStanza* stanza)
    : QvConfig(stanza->label()), tree_(std::move(tree)), stanza_(stanza) {}

QvConfigReadStanza::~QvConfigReadStanza() = default;

QV_Type QvConfigReadStanza::typeOf(StanzaType t) {
    switch (t) {
    case STANZA_MACHINE: return QV_MachineType;
    case STANZA_CLASS: return QV_ClassType;
    case STANZA_USER: return QV_UserType;
    case STANZA_GROUP: return QV_GroupType;
    case STANZA_MACHINE_GROUP: return QV_MachineGroupType;
    case STANZA_CLUSTER: return QV_ClusterType;
    case STANZA_REGION: return QV_RegionType;
    // Adapter stanzas have no case above and end here, as do values out of range.
    default: return QV_ContextType;
    }
}
