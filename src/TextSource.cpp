/*
 * Hands out a stream's bytes in blocks, counting bytes and newlines so that positions can be
 * reported and the input read again. Each read takes its block from fetch(), which serves a
 * pending replay before the stream itself, and then updates the counts. A rewind() leaves a later
 * restart possible, while a successful restart() rules out both. TextSourceBuffer works out its
 * own position from the same counts, less what lies unread in its buffer.
 */
#include "TextSource.h"

#include "TextScan.h"

#include <algorithm>
#include <cstring>
#include <sstream>

using namespace yarlo::multiresolution;

TextSource::TextSource(std::streambuf* source):
    _source(source),
    _start(-1),
    _seekable(false),
    _keep(true),
    _replayed(0),
    _replaying(false),
    _bytes(0),
    _newlines(0),
    _last('\n')
{
    if (_source)
    {
        _start = _source->pubseekoff(0, std::ios::cur, std::ios::in);
        _seekable = _start != std::streampos(-1);
    }
}

size_t TextSource::fetch(char* data, size_t size)
{
    if (_replaying)
    {
        // A replay's last block may be shorter than asked for; it is not topped up from the
        // stream, so only 0 means the end.
        const size_t n = std::min(size, _copy.size() - _replayed);
        std::memcpy(data, _copy.data() + _replayed, n);
        _replayed += n;
        if (_replayed == _copy.size())
        {
            _replaying = false;
            std::string().swap(_copy);
        }
        if (n > 0) return n;
    }
    if (!_source) return 0;
    std::streamsize n = 0;
    try
    {
        n = _source->sgetn(data, std::streamsize(size));
    }
    catch (...)
    {
        // A caller's buffer that throws ends the input here.
        n = 0;
    }
    if (n <= 0) return 0;
    if (_keep && !_seekable) _copy.append(data, size_t(n));
    return size_t(n);
}

size_t TextSource::read(char* data, size_t size)
{
    const size_t n = fetch(data, size);
    if (n == 0) return 0;
    _bytes += n;
    _newlines += detail::countNewlines(data, data + n);
    _last = data[n - 1];
    return n;
}

bool TextSource::restart()
{
    if (!_keep) return false;
    if (_seekable)
    {
        if (!rewind()) return false;
    }
    else
    {
        _replayed = 0;
        _replaying = !_copy.empty();
        countFromStart();
    }
    // What follows is read once more, by a reader that needs no second start.
    _keep = false;
    return true;
}

bool TextSource::rewind()
{
    // A null source is never seekable, so the test of _seekable also guards the call through
    // _source.
    if (!_keep || !_seekable || _source->pubseekpos(_start, std::ios::in) != _start) return false;
    countFromStart();
    return true;
}

void TextSource::countFromStart()
{
    _bytes = 0;
    _newlines = 0;
    _last = '\n';
}

void TextSource::keepNoCopy()
{
    _keep = false;
    // During a replay the copy is still the input; fetch() frees it once it is used up.
    if (!_replaying) std::string().swap(_copy);
}

void TextSource::settle(unsigned long long consumed)
{
    if (!_seekable) return;
    _source->pubseekpos(_start + std::streamoff(consumed), std::ios::in);
}

std::string TextSource::endPosition() const
{
    // The line of the last byte: a final newline ends that line, it starts none.
    const unsigned long long line = _newlines - (_bytes > 0 && _last == '\n' ? 1 : 0) + 1;
    std::ostringstream text;
    text << "line " << line << ", byte " << _bytes;
    return text.str();
}

TextSourceBuffer::TextSourceBuffer(TextSource& source): _source(source), _buffer(size_t(1) << 16)
{
    setg(_buffer.data() + 1, _buffer.data() + 1, _buffer.data() + 1);
}

unsigned long long TextSourceBuffer::line() const
{
    // The byte before the read position is kept across refills (see underflow).
    const unsigned long long taken = _source.newlines() - detail::countNewlines(gptr(), egptr());
    return taken - (consumed() > 0 && gptr()[-1] == '\n' ? 1 : 0) + 1;
}

TextSourceBuffer::int_type TextSourceBuffer::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The first byte keeps the last one taken, for line().
    if (gptr() > _buffer.data() + 1) _buffer[0] = gptr()[-1];
    const size_t n = _source.read(_buffer.data() + 1, _buffer.size() - 1);
    // At the end of input this area is empty but still starts at the kept byte, so line() stays
    // right even after repeated calls.
    setg(_buffer.data(), _buffer.data() + 1, _buffer.data() + 1 + n);
    if (n == 0) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}
