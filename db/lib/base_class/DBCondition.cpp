/*
 * Collects comparisons and sort columns through chained calls and turns them into statement text.
 * render writes one ? for each term in the order added and values returns the bound values in that
 * order, so both must come from the same unchanged object. Column names are checked in render, not
 * when a term is added.
 */
#include "base_class/DBCondition.h"

#include "base_class/DBObj.h"
#include "base_class/DBTable.h"

namespace {
const char* opText(DBCondition::Op op) {
    switch (op) {
        case DBCondition::EQ: return " = ";
        case DBCondition::NE: return " <> ";
        case DBCondition::LT: return " < ";
        case DBCondition::LE: return " <= ";
        case DBCondition::GT: return " > ";
        case DBCondition::GE: return " >= ";
    }
    return " = ";
}
}  // namespace

DBCondition& DBCondition::where(const char* column, Op op, const DBValue& value) {
    // A null column is stored as an empty name, which render then looks up like any other.
    _terms.push_back({column ? column : "", op, false, value});
    return *this;
}

DBCondition& DBCondition::startsWith(const char* column, const char* prefix) {
    _terms.push_back({column ? column : "", EQ, true, DBValue(likePrefix(prefix))});
    return *this;
}

DBCondition& DBCondition::stepsOfJob(const char* column, const char* jobId) {
    std::string prefix = jobId ? jobId : "";
    // The dot is added before escaping: job "node1.7" becomes the pattern "node1.7.%".
    prefix += '.';
    return startsWith(column, prefix.c_str());
}

DBCondition& DBCondition::orderBy(const char* column, bool descending) {
    _order.push_back({column ? column : "", descending});
    return *this;
}

std::string DBCondition::likePrefix(const char* prefix) {
    std::string p;
    for (const char* c = prefix ? prefix : ""; *c; ++c) {
        // The prefix "a_b%" becomes "a!_b!%%", where only the last '%' is a wildcard.
        if (*c == '%' || *c == '_' || *c == LIKE_ESCAPE) p += LIKE_ESCAPE;
        p += *c;
    }
    p += '%';
    return p;
}

// On false, where and order may hold the part built so far, so they are usable only after true.
bool DBCondition::render(const DBObj& table, std::string& where, std::string& order,
                         std::string& error) const {
    where.clear();
    order.clear();
    for (const Term& t : _terms) {
        if (table.columnIndex(t.column.c_str()) < 0) {
            error = "unknown column \"" + t.column + "\"";
            return false;
        }
        if (!where.empty()) where += " AND ";
        where += DBTable::quoteName(t.column.c_str());
        if (t.like) {
            where += " LIKE ? ESCAPE '";
            where += LIKE_ESCAPE;
            where += "'";
        } else {
            where += opText(t.op);
            where += "?";
        }
    }
    for (const Order& o : _order) {
        if (table.columnIndex(o.column.c_str()) < 0) {
            error = "unknown column \"" + o.column + "\"";
            return false;
        }
        // The first column brings the keyword with its leading blank, later ones a comma.
        order += order.empty() ? " ORDER BY " : ",";
        order += DBTable::quoteName(o.column.c_str());
        order += o.descending ? " DESC" : " ASC";
    }
    return true;
}

std::vector<DBValue> DBCondition::values() const {
    std::vector<DBValue> v;
    v.reserve(_terms.size());
    for (const Term& t : _terms) v.push_back(t.value);
    return v;
}

// For reading only: values are written into the text and LIKE appears without its ESCAPE clause,
// unlike in render.
string DBCondition::text() const {
    std::string s;
    for (const Term& t : _terms) {
        if (!s.empty()) s += " AND ";
        s += t.column;
        s += t.like ? " LIKE " : opText(t.op);
        s += t.value.display();
    }
    for (size_t k = 0; k < _order.size(); ++k) {
        s += k ? ", " : (s.empty() ? "ORDER BY " : " ORDER BY ");
        s += _order[k].column;
        s += _order[k].descending ? " DESC" : " ASC";
    }
    return string(s.data(), static_cast<int>(s.size()));
}
