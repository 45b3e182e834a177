#pragma once
// qvrconfig: the configuration database command. The pieces its tests use
// on their own are declared here; qvrconfig_main is the whole command.
#include <cstdio>
#include <string>

// The command-line words of "-c" into "keyword=value" items whose values
// may hold blanks and the operators "!=", "==", ">=" and "<=". The words
// are joined with blanks and scanned from the end: a plain "=" starts a
// keyword, and the blank before the keyword ends the item. A null-terminated
// malloc'd list (free it with FreeStrings), or null for no words or text no
// keyword claims ("kw" alone, a leading "=", "a==", "a!=b").
char** strings_convert(char** args, const char* sep);

// Converts a topology file's "qv-config" and "qv-setup" stanzas into
// configuration text appended to cfg, and its "qv-regions" stanzas into
// administration text appended to admin. The number of "qv-config" and
// "qv-regions" stanzas; 0 when the topology file cannot be read.
int gen_tmp_configs(const char* topology, const char* cfg, const char* admin);

// The master configuration file's text with every line that is not blank
// or a comment and whose lower-case form contains `word` (but not `except`,
// when given) commented out with "#".
std::string comment_out_lines(const std::string& text, const char* word, const char* except = nullptr);

// The value of a "keyword = value" line of a file (the first, keyword in any
// case): true when the file has the line.
bool get_config_value(const char* file, const char* keyword, std::string& value);

// Reads an answer: the first character of a line of `in` (the rest of the
// line is dropped), asking again with "Enter y or n: " until it is y or n
// in any case. The end of input is "n". 'y' or 'n'.
char ask_yes_no(FILE* in);

// Prints what qvr_config's result rc (its error, its results) means for
// operation op.
class QvError;
void print_result(int rc, QvError* err, int op, char** results);

int qvrconfig_main(int argc, char** argv);
