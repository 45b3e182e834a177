#pragma once
// A named object of the configuration: every stanza, every machine and
// cluster record. Its key on the wire is its name.
#include "sdo/Context.h"
#include "util/String.h"

class ConfigContext : public Context {
public:
    ConfigContext() = default;
    explicit ConfigContext(const char* name) : _name(name) {}
    ~ConfigContext() override;

    // Adds a value to a list attribute; the base keeps no lists: 0.
    virtual int append(QV_Specification spec, Element* e);
    // Takes the object's values from the stanza of that name; the base only
    // takes the name.
    virtual int init(const char* name);
    // Whether the values read are usable.
    virtual int verify() { return 1; }
    // The class's default stanza, and whether it has been set up.
    virtual void init_default() {}
    virtual int default_is_initialized() { return 0; }
    // A copy of the name.
    virtual string getMyName() const { return _name; }
    // A string element of the name.
    virtual Element* key() const;
    // Whether the key element names this object.
    virtual int matches(Element* e);
    virtual int enableRoute() { return 1; }

    const string& name() const { return _name; }
    void setName(const string& n) { _name = n; }

protected:
    string _name;
};
