/*
 * Supplies the set, number and default text that UserProxyProcess passes to its message
 * formatting. Each text is a printf format, so its conversions form a contract with the calls that
 * use it, and a catalog text that takes its place must keep the same ones in the same order. Some
 * texts are only the first part of a message, to which the caller appends a cause.
 */
#pragma once
// The schedd's texts of the user proxy conversation (catalog set 58, numbers
// 51 to 69) with the default text every call passes; the leading "%s" is
// empty on this side. The catalog (lib/util/quarv.msg) holds the same texts.
namespace UserProxyProcessMsg {

// The number and the code in the text run in step, 825 apart: number 51 carries 876 and number 69
// carries 894.
struct Catalogued {
    int set;
    int number;
    const char* text;
};

constexpr uint64_t Flags = 0x83;

constexpr Catalogued CannotStart{58, 51, "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n"};
// Ends in a colon because the cause from the caught error is appended after it.
constexpr Catalogued TransmitError{
    58, 52, "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n"};
constexpr Catalogued ParseError{
    58, 53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n"};
constexpr Catalogued NoLists{
    58, 54, "%s2539-879 The Schedd on %s cannot write lists of file names to the qvuserproxy child process.\n"};
// Shared by both relay directions, for the sender's flag as well as the receiver's.
constexpr Catalogued NoTxReady{
    58, 55, "%s2539-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n"};
constexpr Catalogued NoChildReadyToReceive{58, 56,
                                           "%s2539-881 The Schedd on %s cannot read the ready to receive flag from "
                                           "the qvuserproxy child process for file %s.\n"};
constexpr Catalogued NoTxStatusReceive{
    58, 57, "%s2539-882 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n"};
constexpr Catalogued NoForward{58, 58,
                               "%s2539-883 The Schedd on %s cannot forward the file %s from the transaction stream "
                               "to the qvuserproxy process.\n"};
// The only text here with an integer conversion: after the empty prefix come host, program, errno
// and its description.
constexpr Catalogued NoSpawn{58, 59, "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n"};
constexpr Catalogued NoCredential{
    58, 60, "%s2539-885 The Schedd on %s cannot write the user %s credentials to the qvuserproxy child process.\n"};
constexpr Catalogued NoReadyFlag{
    58, 61, "%s2539-886 The Schedd on %s cannot read the ready flag from the qvuserproxy child process.\n"};
constexpr Catalogued CannotContinue{58, 62, "%s2539-887 The qvuserproxy child process cannot continue on %s.\n"};
// Stands in for the child's reason when that cannot be read, and is appended to the text already
// set.
constexpr Catalogued NoReason{
    58, 63, "%s2539-888 The Schedd on %s cannot read the error message from the qvuserproxy child process.\n"};
constexpr Catalogued NoAck{
    58, 64, "%s2539-889 The Schedd on %s cannot read the acknowledgement from the qvuserproxy child process.\n"};
constexpr Catalogued NotAllCopied{
    58, 65, "%s2539-890 The qvuserproxy child process of the Schedd on %s could not copy all files.\n"};
constexpr Catalogued NoChildReadyToSend{58, 66,
                                        "%s2539-891 The Schedd on %s cannot read the ready to send flag from the "
                                        "qvuserproxy child process for file %s.\n"};
constexpr Catalogued NoTxStatusSend{
    58, 67, "%s2539-892 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n"};
constexpr Catalogued NoPipeRead{
    58, 68, "%s2539-893 The Schedd on %s cannot read files over the pipe from the qvuserproxy process for file %s.\n"};
constexpr Catalogued NotAllDeleted{
    58, 69, "%s2539-894 The qvuserproxy child process of the Schedd on %s could not delete all files.\n"};

// Kept in number order, so the entry at index i has number 51 + i: index 0 is 51 and index 18 is
// 69. A new text has to be added here by hand.
constexpr Catalogued All[] = {CannotStart,   TransmitError,  ParseError,   NoLists,       NoTxReady,
                              NoChildReadyToReceive, NoTxStatusReceive, NoForward, NoSpawn, NoCredential,
                              NoReadyFlag,   CannotContinue, NoReason,     NoAck,         NotAllCopied,
                              NoChildReadyToSend, NoTxStatusSend, NoPipeRead, NotAllDeleted};

}  // namespace UserProxyProcessMsg
