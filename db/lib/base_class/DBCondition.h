#pragma once
// The condition and order of a query, update, count or delete: comparisons of
// columns with bound values, joined by AND. Column names are checked against
// the table object before any statement is built, and values are only ever
// bound, so nothing a caller passes can change a statement's structure.
#include <string>
#include <vector>

#include "base_class/DBValue.h"
#include "util/String.h"

class DBObj;

class DBCondition {
public:
    enum Op { EQ, NE, LT, LE, GT, GE };

    DBCondition& where(const char* column, Op op, const DBValue& value);
    DBCondition& equals(const char* column, const DBValue& value) {
        return where(column, EQ, value);
    }
    DBCondition& lessThan(const char* column, const DBValue& value) {
        return where(column, LT, value);
    }
    // Rows whose text column begins with `prefix`, every character of which
    // matches literally (LIKE with '%', '_' and the escape character escaped).
    DBCondition& startsWith(const char* column, const char* prefix);
    // Rows whose step id column names a step of job `jobId`: the job id and
    // its dot begin the value, so job "node1.7" never matches "node1.70.0".
    DBCondition& stepsOfJob(const char* column, const char* jobId);
    DBCondition& orderBy(const char* column, bool descending);

    bool empty() const { return _terms.empty(); }
    bool hasOrder() const { return !_order.empty(); }

    // The WHERE text with ? markers (empty without terms) and the ORDER BY
    // clause (with its leading blank, empty without order), for the columns of
    // `table`. False, with `error` saying why, when a column is not the table's.
    bool render(const DBObj& table, std::string& where, std::string& order,
                std::string& error) const;
    // The values of the ? markers of render's WHERE text, in order.
    std::vector<DBValue> values() const;

    // Printable form for traces, with values shown as literals.
    string text() const;

    // The LIKE pattern that matches exactly the texts beginning with prefix.
    static std::string likePrefix(const char* prefix);
    static constexpr char LIKE_ESCAPE = '!';

private:
    struct Term {
        std::string column;
        Op op;
        bool like;
        DBValue value;
    };
    struct Order {
        std::string column;
        bool descending;
    };
    std::vector<Term> _terms;
    std::vector<Order> _order;
};
