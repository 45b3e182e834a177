#pragma once
// Reads the XDR values of a record a peer received, from its start. A read
// past the end, or of a value that does not decode, gives 0 (or an empty
// string) and makes ok() false from then on.
//
//   BodyReader b = got->reader();
//   EXPECT_EQ(b.readString(), "nodea");
//   EXPECT_EQ(b.readInt(), 8);
//   EXPECT_TRUE(b.ok() && b.atEnd());
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QvStream;

class BodyReader {
public:
    typedef std::function<bool(QvStream&)> Decoder;

    explicit BodyReader(std::vector<unsigned char> bytes);

    int readInt();
    unsigned readUInt();
    int64_t readHyper();
    bool readBool();
    std::string readString();
    // Anything else (objects through the stream's route), decoded from what
    // is left; the reader moves past what the decoder took.
    bool read(const Decoder& decode);

    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == bytes_.size(); }
    size_t left() const { return bytes_.size() - pos_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    bool take(size_t n, const unsigned char*& p);

    std::vector<unsigned char> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};
