#include "base/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/diag.hpp"
#include "base/os_error.hpp"

namespace zelp::base {

void fill_secure_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without randomness nothing the client does is safe; this cannot happen on a supported kernel.
            diag::line("Error: system random generator failed: " + os_error_text(errno));
            std::_Exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint16_t secure_random_u16() {
    std::uint8_t b[2];
    fill_secure_random(b);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace zelp::base
