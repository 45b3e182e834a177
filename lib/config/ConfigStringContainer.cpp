#include "config/ConfigStringContainer.h"

ConfigStringContainer::~ConfigStringContainer() {
    kinds.clear();
    lines.clear();
    files.clear();
    stanzas.clear();
    values.clear();
    names.clear();
}
