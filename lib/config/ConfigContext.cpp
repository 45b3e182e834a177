/*
 * Gives named configuration objects their default behaviour, with key and matches both working on
 * _name; a null element matches nothing.
 */
#include "config/ConfigContext.h"

ConfigContext::~ConfigContext() = default;

int ConfigContext::append(QV_Specification, Element*) { return 0; }

int ConfigContext::init(const char* name) {
    _name = name;
    return 1;
}

Element* ConfigContext::key() const { return Element::allocate_string(_name); }

int ConfigContext::matches(Element* e) {
    if (e == nullptr) return 0;
    string text;
    e->to_string(text);
    return text == _name ? 1 : 0;
}
