#pragma once
// The user proxy's catalogued texts (set 58): the program's own (numbers 38
// to 50) with the default text every call passes. The catalog
// (lib/util/quarv.msg) holds the same texts; a test checks them.
#include "commands/cmdutil/CmdMessages.h"

namespace UserProxyMsg {

using CmdMsg::Catalogued;

// Catalog flags of the program's texts.
constexpr uint64_t Flags = 0x83;

constexpr Catalogued NoFileLists{58, 38, "%s2539-863 Cannot read vector of filenames from the Schedd.\n"};
constexpr Catalogued CountsDiffer{
    58, 39, "%s2539-864 The number of source files %d does not match the number of destination files %d.\n"};
constexpr Catalogued UnlinkFailed{58, 40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n"};
constexpr Catalogued NoOutputFile{
    58, 41, "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n"};
constexpr Catalogued NoInputFile{58, 43, "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n"};
constexpr Catalogued NoCredential{58, 45, "%s2539-870 Cannot read the user credentials from the Schedd.\n"};
constexpr Catalogued NoUid{58, 46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n"};
constexpr Catalogued NoCredentials{58, 47, "%s2539-872 Cannot set the user credentials. %s\n"};
constexpr Catalogued NoGroups{58, 48, "%s2539-873 Cannot set the groups for the specified user on %s. %s\n"};
constexpr Catalogued NoProcessCredentials{
    58, 49, "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n"};
constexpr Catalogued ExecFailed{58, 50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n"};

constexpr Catalogued Child[] = {NoFileLists,  CountsDiffer, UnlinkFailed,  NoOutputFile,         NoInputFile, NoCredential,
                                NoUid,        NoCredentials, NoGroups,     NoProcessCredentials, ExecFailed};

}  // namespace UserProxyMsg
