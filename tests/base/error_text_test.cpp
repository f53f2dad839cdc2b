/*
 * Checks the ErrorRow table helpers: one_row_per_kind at compile time, and formatting, row lookup
 * and kind names at run time.
 */
#include "base/error_text.hpp"

#include <gtest/gtest.h>

namespace zelp::base {
namespace {

enum class Kind { First, Second, Third };
using Row = ErrorRow<Kind, std::string>;

constexpr auto kRows = std::to_array<Row>({
    {Kind::First, "First", "first"},
    {Kind::Second, "Second", "second: {}"},
    {Kind::Third, "Third", "third"},
});
// A table passes only with one row per kind, in enum order up to the given last kind, each with a
// non-empty name. The three tables below show each of these rules failing.
static_assert(one_row_per_kind(kRows, Kind::Third));

// Tables the check refuses: a kind missing at the end, two kinds swapped, a row without a name.
static_assert(!one_row_per_kind(
    std::to_array<Row>({{Kind::First, "First", "a"}, {Kind::Second, "Second", "b"}}), Kind::Third));
static_assert(!one_row_per_kind(std::to_array<Row>({{Kind::First, "First", "a"},
                                                    {Kind::Third, "Third", "c"},
                                                    {Kind::Second, "Second", "b"}}),
                                Kind::Third));
static_assert(!one_row_per_kind(
    std::to_array<Row>({{Kind::First, "First", "a"}, {Kind::Second, "", "b"}, {Kind::Third, "Third", "c"}}),
    Kind::Third));

// Braces inside the payload are copied, not filled again. A value cast past the last enumerator
// finds no row and is named "Unknown".
TEST(ErrorText, FillsHolesWithThePayloadVerbatimAndKnowsNoKindOutsideTheEnum) {
    EXPECT_EQ(format_error_text(find_row(kRows, Kind::Second)->text, std::string("x {} y")),
              "second: x {} y");
    EXPECT_EQ(kind_name(kRows, Kind::Third), "Third");

    auto outside = static_cast<Kind>(3);
    EXPECT_EQ(find_row(kRows, outside), nullptr);
    EXPECT_EQ(kind_name(kRows, outside), "Unknown");
}

}  // namespace
}  // namespace zelp::base
