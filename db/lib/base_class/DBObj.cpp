/*
 * Supplies defaults for an object that maps no table, plus column lookups that derived classes
 * share through the virtual columnCount and columnInfo.
 */
#include "base_class/DBObj.h"

#include <cstring>

const DBColumn* DBObj::columnInfo(int) const {
    return nullptr;
}

DBField DBObj::field(int) {
    return {DBType::Integer, nullptr};
}

bool DBObj::isNull(int i) const {
    // An index out of range, or one with no indicator yet, counts as not NULL.
    return i >= 0 && static_cast<size_t>(i) < _ind.size() && _ind[i] == SQL_NULL_DATA;
}

int DBObj::columnIndex(const char* name) const {
    if (name == nullptr) return -1;
    for (int i = 0; i < columnCount(); ++i) {
        const DBColumn* c = columnInfo(i);
        if (c != nullptr && strcmp(c->name, name) == 0) return i;
    }
    return -1;
}

std::vector<int> DBObj::selectedColumns() const {
    std::vector<int> cols;
    int n = columnCount();
    // The map has 64 bits, so later columns are never selected; a map of 5 over three columns
    // gives 0 and 2.
    for (int i = 0; i < n && i < 64; ++i)
        if (_columns & (uint64_t(1) << i)) cols.push_back(i);
    return cols;
}

string DBObj::getDeleteStatement(bool) {
    return string();
}
string DBObj::getInsertStatement() {
    return string();
}
string DBObj::getUpdateStatement(bool) {
    return string();
}
string DBObj::getSelectStatement(bool) {
    return string();
}
