// What the harnesses that read files share: their input written whole.
#ifndef YARLO_TESTS_FUZZFILES_H
#define YARLO_TESTS_FUZZFILES_H

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace yarlo_fuzz {

/// `data` as the whole of `path` (made or cut to size); aborts on any failure.
inline void writeWhole(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;)
    {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) std::abort();
}

} // namespace yarlo_fuzz

#endif
