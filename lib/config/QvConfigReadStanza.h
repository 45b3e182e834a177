#pragma once
// A stanza the model has no class of its own for (classes, users, groups):
// its name, the configuration pass that made it and its values, looked up
// in the stanza and then in its type's "default" stanza.
#include <memory>
#include <vector>

#include "config/QvConfig.h"
#include "config/parser/ConfigStanza.h"
#include "config/parser/ConfigTree.h"

class QvConfigReadStanza : public QvConfig {
public:
    // The stanza lives in the tree, which this object keeps alive.
    QvConfigReadStanza(std::shared_ptr<const ConfigTree> tree, const ConfigStanza* stanza);
    ~QvConfigReadStanza() override;

    // QV_ClassType, QV_UserType, QV_GroupType (and the others' types).
    static QV_Type typeOf(StanzaType t);

    QV_Type sub_type() const override { return typeOf(stanza_->type()); }
    const char* type_name() const override { return "QvConfigReadStanza"; }
    StanzaType stanzaType() const { return stanza_->type(); }
    const ConfigStanza& values() const { return *stanza_; }

    string getString(const char* key, const char* dflt = "") const { return stanza_->getString(key, dflt); }
    int getInt(const char* key, int dflt) const { return stanza_->getInt(key, dflt); }
    long long getLong(const char* key, long long dflt) const { return stanza_->getLong(key, dflt); }
    double getDouble(const char* key, double dflt) const { return stanza_->getDouble(key, dflt); }
    bool getBool(const char* key, bool dflt) const { return stanza_->getBool(key, dflt); }
    std::vector<string> getList(const char* key) const { return stanza_->getList(key); }

private:
    std::shared_ptr<const ConfigTree> tree_;
    const ConfigStanza* stanza_;
};
