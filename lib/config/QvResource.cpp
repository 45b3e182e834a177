/*
 * Keeps a machine's resources as separately allocated records and fills them from configuration
 * text. Parsing finds or adds each record through the same case-blind lookup, so a name has one
 * record however often it appears. Record pointers survive growth of the list, but not clear or
 * assignment.
 */
#include "config/QvResource.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <string>

QvResourceList::QvResourceList(const QvResourceList& other) { *this = other; }

QvResourceList& QvResourceList::operator=(const QvResourceList& other) {
    // Without this test, assigning a list to itself would clear the records it is about to copy.
    if (this == &other) return *this;
    _items.clear();
    for (const auto& r : other._items) _items.push_back(std::make_unique<QvResource>(*r));
    return *this;
}

QvResource* QvResourceList::getResource(const string& name, int) const {
    for (const auto& r : _items)
        if (strcasecmp(r->name().data(), name.data()) == 0) return r.get();
    return nullptr;
}

// An existing record comes back unchanged and value is ignored; it is used only for a new one.
QvResource* QvResourceList::add(const string& name, uint64_t value) {
    if (QvResource* r = getResource(name)) return r;
    _items.push_back(std::make_unique<QvResource>(name, value));
    return _items.back().get();
}

// Returns how many entries were taken. "A(4), B(ALL) C D(x)" gives 2: A holds 4, B waits for the
// startd, and "C" and "D(x)" go to bad. A repeated name counts again and its later value wins.
int QvResourceList::parse(const string& text, std::vector<string>* bad) {
    const std::string t(text.data());
    int taken = 0;
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ',')) ++i;
        if (i >= t.size()) break;
        size_t start = i;
        while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i])) && t[i] != ',' && t[i] != '(') ++i;
        std::string name = t.substr(start, i - start);
        std::string value;
        bool ok = false;
        if (i < t.size() && t[i] == '(') {
            size_t close = t.find(')', i);
            if (close != std::string::npos) {
                value = t.substr(i + 1, close - i - 1);
                i = close + 1;
                while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
                while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
                ok = !name.empty() && !value.empty();
            } else {
                // With no closing parenthesis, the rest of the text becomes one bad entry.
                i = t.size();
            }
        }
        char* end = nullptr;
        unsigned long long n = 0;
        bool all = ok && strcasecmp(value.c_str(), "ALL") == 0;
        if (ok && !all) {
            n = std::strtoull(value.c_str(), &end, 10);
            // The whole value must be digits that strtoull accepts, so "4x" fails at end. The sign
            // is tested apart because strtoull takes "-1" and wraps it to a huge number.
            ok = end != nullptr && *end == '\0' && value[0] != '-';
        }
        if (!ok) {
            if (bad != nullptr) bad->push_back(string(t.substr(start, i - start).c_str()));
            continue;
        }
        QvResource* r = add(string(name.c_str()));
        if (all) {
            r->set_initial(0);
            r->setResourcesFromStartd(1);
        } else {
            r->set_initial(n);
            r->setResourcesFromStartd(0);
        }
        ++taken;
    }
    return taken;
}
