#pragma once
// The check behind each error type's text table test: every kind appears, and each error prints exactly
// the debug name and display text listed for it. Payload texts with braces in the cases catch a payload
// taken for a format string.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace zelp::testing_support {

template <class Error>
struct ErrorTextCase {
    Error error;
    std::string_view name;
    std::string_view text;
};

// `kind_of` gives an error's kind; `last` is the enum's last kind, so kinds 0..last must all be listed.
template <class Error, class KindOf, class Kind>
void expect_error_texts(std::span<const ErrorTextCase<Error>> cases, KindOf kind_of, Kind last) {
    std::vector<bool> listed(static_cast<std::size_t>(last) + 1, false);
    for (const ErrorTextCase<Error>& c : cases) {
        SCOPED_TRACE(c.text);
        auto index = static_cast<std::size_t>(kind_of(c.error));
        ASSERT_LT(index, listed.size());
        listed[index] = true;
        EXPECT_EQ(c.error.debug_name(), c.name);
        EXPECT_EQ(c.error.display(), c.text);
    }
    for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_TRUE(listed[i]) << "no case for kind " << i;
}

}  // namespace zelp::testing_support
