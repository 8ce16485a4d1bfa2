// Plain access to the binary encoding's container for the tests and the fuzz
// harness: a bitwise CRC-32 (the oracle of the library's table-driven one),
// little-endian fields, checksums put right, and a stream that hides its size.
#ifndef YARLO_TESTS_SUPPORT_BINARY_FILE_H
#define YARLO_TESTS_SUPPORT_BINARY_FILE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace yarlo_test {

inline std::uint32_t plainCrc32(const char* data, size_t size)
{
    std::uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= (unsigned char)data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

inline std::uint32_t plainCrc32(const std::string& bytes) { return plainCrc32(bytes.data(), bytes.size()); }

inline std::uint64_t getLE(const std::string& bytes, size_t at, int size)
{
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | (unsigned char)bytes[at + size_t(i)];
    return v;
}

inline void putLE(std::string& bytes, size_t at, int size, std::uint64_t v)
{
    for (int i = 0; i < size; ++i) bytes[at + size_t(i)] = char((v >> (8 * i)) & 0xff);
}

/// `file` with the header checksum that fits its header and table (as far
/// as the file holds them).
inline std::string sealedHeader(std::string file)
{
    const std::uint64_t tableEnd = getLE(file, 12, 4) + 32 * getLE(file, 20, 4);
    putLE(file, 56, 4, 0);
    putLE(file, 56, 4, plainCrc32(file.data(), size_t(std::min<std::uint64_t>(tableEnd, file.size()))));
    return file;
}

/// `file` with every checksum put right where its layout allows (unchanged
/// where header or table do not fit), so that a fuzzer's mutations reach the
/// checks behind the checksums.
inline std::string withChecksums(std::string file)
{
    if (file.size() < 64) return file;
    const std::uint64_t headerSize = getLE(file, 12, 4), sections = getLE(file, 20, 4);
    if (headerSize < 64 || headerSize > 4096 || sections > 64 || headerSize + sections * 32 > file.size()) return file;
    for (size_t i = 0; i < sections; ++i)
    {
        const size_t entry = size_t(headerSize) + 32 * i;
        const std::uint64_t offset = getLE(file, entry + 8, 8), size = getLE(file, entry + 16, 8);
        if (offset <= file.size() && size <= file.size() - offset)
            putLE(file, entry + 24, 4, plainCrc32(&file[size_t(offset)], size_t(size)));
    }
    return sealedHeader(file);
}

/// A stream buffer over `bytes` that cannot seek, so a reader cannot tell the input's size.
class UnseekableBuffer : public std::streambuf
{
    public:
        explicit UnseekableBuffer(const std::string& bytes): _bytes(bytes)
        {
            char* p = &_bytes[0];
            setg(p, p, p + _bytes.size());
        }

    private:
        std::string _bytes;
};

} // namespace yarlo_test

#endif
