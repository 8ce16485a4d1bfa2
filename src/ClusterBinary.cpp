/*
 * Works out CRC-32 sums sixteen bytes at a time from lookup tables, and peeks at a stream's next
 * byte to tell the binary encoding from text. The tables are built at the first checksum and only
 * read afterwards.
 */
#include "ClusterBinary.h"

#include "ClusterBinaryFormat.h"

#include <istream>

using namespace yarlo::multiresolution;

namespace
{
    /// Slice-by-16 tables of the reflected polynomial 0xEDB88320.
    struct CrcTables
    {
        std::uint32_t t[16][256];
        CrcTables()
        {
            for (std::uint32_t i = 0; i < 256; ++i)
            {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[0][i] = c;
            }
            // t[s][i] carries byte i's entry on through s zero bytes, so t[0] must be complete
            // before this loop.
            for (std::uint32_t i = 0; i < 256; ++i)
                for (int s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
        }
    };

    const CrcTables& crcTables()
    {
        static const CrcTables tables;
        return tables;
    }
}

std::uint32_t binary::crc32(std::uint32_t crc, const void* data, size_t size)
{
    const CrcTables& tables = crcTables();
    const std::uint32_t (*t)[256] = tables.t;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Inverting here and again on return lets a caller pass one piece's result as the next piece's
    // `crc`.
    crc = ~crc;
    while (size >= 16)
    {
        // Byte 0 has 15 bytes after it in the block, hence t[15] below. The shifts make the word
        // the same on any host.
        const std::uint32_t a = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        crc = t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][a >> 24] ^
              t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^
              t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
              t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += 16;
        size -= 16;
    }
    while (size-- > 0) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

bool binary::startsBinary(std::istream& in)
{
    std::streambuf* sb = in.rdbuf();
    if (!sb) return false;
    try
    {
        // As a char 0x89 may be negative; to_int_type() gives 137, which differs from end of file.
        return sb->sgetc() == std::char_traits<char>::to_int_type(char(MAGIC_FIRST_BYTE));
    }
    catch (...)
    {
        // A failing buffer is the text reader's to report.
        return false;
    }
}
