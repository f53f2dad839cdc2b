#pragma once
// Operating-system errors in the one form the client prints them: "<message> (os error <code>)".
// Later noise filters match on the code, so every OS error text goes through here.

#include <string>
#include <system_error>

namespace zelp::base {

std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

// Out of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): a shortage that passes, not
// a fault of the socket that reported it. An accept loop pauses and tries again.
bool is_resource_shortage(const std::error_code& ec);

}  // namespace zelp::base
