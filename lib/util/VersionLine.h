#pragma once
// The "-v" line every program prints: its name, the release, the build and
// the protocol version, one line on standard output (catalog set 1, number 1).
namespace VersionLine {
constexpr const char* ReleaseText = "1.0.0.0";
constexpr const char* BuildId = "quarv";
constexpr const char* BuildPlatform = "Linux";
constexpr int ProtocolVersion = 238;
const char* buildDate();

// Prints the line for the program's base name through a printer on standard
// output, then restores the default printer.
void print(const char* program_base);
// The same line through the default printer as it is.
void printHere(const char* program_base);
}  // namespace VersionLine
