#pragma once
// A table object whose statements, bindings and reads come from its column
// table. A table class names its table, lists its columns and tells where each
// column's field lives; everything else is here.
#include "base_class/DBObj.h"

class DBTable : public DBObj {
public:
    SQLRETURN bind_col(SQLHDBC dbc, SQLHSTMT stmt) override;
    SQLRETURN bind_param(SQLHDBC dbc, SQLHSTMT stmt) override;
    SQLRETURN fetch_col(SQLHDBC dbc, SQLHSTMT stmt) override;
    void dump(std::ostream& out) const override;

    string getDeleteStatement(bool where) override;
    string getInsertStatement() override;
    string getUpdateStatement(bool where) override;
    string getSelectStatement(bool where) override;
    // The select statement with real columns read as 17-digit texts, for a
    // driver (SQLite's) that would otherwise hand them over cut to 15 digits.
    string getSelectStatement(bool where, bool exactReals);

    // An identifier between double quotes (quotes inside doubled): both
    // databases then keep the spelling as written.
    static std::string quoteName(const char* name);
};
