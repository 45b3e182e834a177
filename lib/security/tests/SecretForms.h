#pragma once
// Finds a secret, or any 8-byte piece of it, in a text: raw, or in hex of
// either case.
#include <string>

inline std::string hexOf(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Empty when text holds no piece of the secret, else the form found.
inline std::string secretPieceIn(const std::string& text, const std::string& secret) {
    for (size_t i = 0; i + 8 <= secret.size(); ++i) {
        std::string piece = secret.substr(i, 8);
        if (text.find(piece) != std::string::npos) return "raw bytes at " + std::to_string(i);
        if (text.find(hexOf(piece, false)) != std::string::npos) return "hex at " + std::to_string(i);
        if (text.find(hexOf(piece, true)) != std::string::npos) return "HEX at " + std::to_string(i);
    }
    return std::string();
}
