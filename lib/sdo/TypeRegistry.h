#pragma once
// Creation functions of data objects by type. The framework makes every
// object it decodes or allocates by type through here, so a daemon that
// installs its own subclass for a type (machines, steps, jobs ...) gets that
// subclass everywhere. QV_ContextType makes a plain Context until replaced.
#include "sdo/QvType.h"

class Context;

class TypeRegistry {
public:
    typedef Context* (*Creator)();

    // Installs the creator for a type (null removes it) and returns the one it
    // replaces. Types outside 0..QV_MaxType-1 are refused (null returned).
    static Creator install(QV_Type type, Creator creator);
    static Creator creator(QV_Type type);
    // A new object of the type, or null when no creator is installed. An
    // object whose sub_type() is not the type asked for is destroyed and null
    // returned, so a decoder never holds an object of another type.
    static Context* create(QV_Type type);

    // Installs a creator that makes a T for its type.
    template <class T>
    static Creator install(QV_Type type) {
        return install(type, []() -> Context* { return new T(); });
    }
};
