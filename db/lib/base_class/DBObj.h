#pragma once
// Base of the table objects: one field per column, a bit map of the columns
// that an operation uses (bit i is column i in table order) and one NULL
// indicator per column.
#include <sql.h>

#include <cstdint>
#include <ostream>
#include <typeinfo>
#include <vector>

#include "base_class/Obj.h"
#include "util/String.h"

enum class DBType { Integer, BigInt, Double, Text };

// One column of a table: its name as spelt in the schema, its type and, for
// texts, the longest value in characters.
struct DBColumn {
    const char* name;
    DBType type;
    int width;
};

// Where a column's value lives in a table object.
struct DBField {
    DBType type;
    void* where;
    static DBField of(int& v) { return {DBType::Integer, &v}; }
    static DBField of(int64_t& v) { return {DBType::BigInt, &v}; }
    static DBField of(double& v) { return {DBType::Double, &v}; }
    static DBField of(string& v) { return {DBType::Text, &v}; }
};

class DBObj : public Obj {
public:
    DBObj() = default;
    ~DBObj() override = default;

    void setBitMap(uint64_t columns) { _columns = columns; }
    uint64_t bitMap() const { return _columns; }

    // The table and its columns in table order; the base maps no table.
    virtual const char* tableName() const { return nullptr; }
    virtual int columnCount() const { return 0; }
    virtual const DBColumn* columnInfo(int i) const;
    virtual DBField field(int i);

    // True when column i of the last fetched row was NULL.
    bool isNull(int i) const;
    // Index of the named column, or -1.
    int columnIndex(const char* name) const;
    // Columns of the bit map, in table order.
    std::vector<int> selectedColumns() const;

    // Readies the object for the rows of a query.
    virtual SQLRETURN bind_col(SQLHDBC dbc, SQLHSTMT stmt) = 0;
    // Binds the values of the bit map's columns as parameters 1..n in table order.
    virtual SQLRETURN bind_param(SQLHDBC dbc, SQLHSTMT stmt) = 0;
    // Reads the bit map's columns of the current row into the fields.
    virtual SQLRETURN fetch_col(SQLHDBC dbc, SQLHSTMT stmt) = 0;
    virtual void dump(std::ostream& out) const = 0;

    virtual const std::type_info& typeinfo() const { return typeid(DBObj); }
    // The statements of the table; empty unless the table class supplies them.
    // With `where` true the text ends in " WHERE " for a condition to follow.
    virtual string getDeleteStatement(bool where);
    virtual string getInsertStatement();
    virtual string getUpdateStatement(bool where);
    virtual string getSelectStatement(bool where);

protected:
    uint64_t _columns = ~uint64_t(0);
    std::vector<SQLLEN> _ind;
};
