/*
 * Checks that LeanOptional behaves as a std::optional while taking the room of one pointer. The
 * first test keeps three states apart, unset, set to an empty value and set to a filled one,
 * through assignment, reset, comparison and asOptional(). The second changes, copies, moves and
 * sheds values and checks that no object's change shows in another.
 */
#include "Platform/LeanOptional.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::lean_optional_test {
namespace {

using Numbers = std::vector<int>;

TEST(LeanOptional, UnsetSetEmptyAndSetWithAValueStayApart) {
  LeanOptional<Numbers> unset;
  LeanOptional<Numbers> empty;
  empty.emplace();
  LeanOptional<Numbers> full;
  full = Numbers{1, 2};

  EXPECT_FALSE(unset);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(full);
  EXPECT_FALSE(unset == empty);
  EXPECT_FALSE(empty == full);
  EXPECT_TRUE(empty == Numbers{});
  EXPECT_FALSE(unset == Numbers{}) << "an unset value equals no value";
  EXPECT_TRUE(full == (Numbers{1, 2}));

  // Assigning an empty value must set it just as emplace() does, not leave it unset.
  LeanOptional<Numbers> assignedEmpty;
  assignedEmpty = Numbers{};
  EXPECT_TRUE(assignedEmpty);
  EXPECT_EQ(assignedEmpty, empty);

  EXPECT_EQ(unset.asOptional(), std::nullopt);
  EXPECT_EQ(empty.asOptional(), std::optional<Numbers>(Numbers{}));
  EXPECT_EQ(full.asOptional(), std::optional<Numbers>(Numbers({1, 2})));

  full.reset();
  EXPECT_FALSE(full);
  EXPECT_EQ(full, unset);
  full = Numbers{3};
  full = std::nullopt;
  EXPECT_FALSE(full) << "set to nothing as a std::optional is";

  const LeanOptional<Numbers> made = Numbers{4};
  const LeanOptional<Numbers> none = std::nullopt;
  EXPECT_TRUE(made == Numbers{4});
  EXPECT_EQ(none, unset);
  // Comparisons with a std::optional are tried with either side first, for set and unset values.
  EXPECT_TRUE(none == std::optional<Numbers>()) << "unset equals an empty std::optional";
  EXPECT_TRUE(std::optional<Numbers>() == none);
  EXPECT_TRUE(made == std::optional<Numbers>(Numbers{4}));
  EXPECT_FALSE(made == std::optional<Numbers>());
  EXPECT_FALSE(std::optional<Numbers>() == made);
}

TEST(LeanOptional, ChangesGoThroughAndCopiesAreDeep) {
  LeanOptional<Numbers> value;
  value.emplace();
  value->push_back(7);
  value.shed();
  EXPECT_TRUE(value == Numbers{7}) << "a value that is not empty is kept";

  LeanOptional<Numbers> copy = value;
  copy->push_back(8);
  EXPECT_TRUE(value == Numbers{7});
  EXPECT_TRUE(copy == (Numbers{7, 8}));
  value = copy;
  // The copy constructor was tested above; clearing copy here shows that copy assignment shares
  // nothing either.
  copy->clear();
  EXPECT_TRUE(value == (Numbers{7, 8}));

  // The vector is now empty but still set, and shed() must keep it so: true, and equal to
  // Numbers{}.
  copy.shed();
  EXPECT_TRUE(copy);
  EXPECT_TRUE(copy == Numbers{});
  const LeanOptional<Numbers>& read = copy;
  EXPECT_TRUE(read->empty());

  LeanOptional<Numbers> moved = std::move(value);
  EXPECT_TRUE(moved == (Numbers{7, 8}));
  EXPECT_TRUE(value) << "a value moved from stays set, as a std::optional does";
  LeanOptional<Numbers> unset;
  moved = std::move(unset);
  EXPECT_FALSE(moved);
  EXPECT_FALSE(unset);
  // value gave {7, 8} away above, so the 9 must end up alone in it.
  value->push_back(9);
  EXPECT_TRUE(value == Numbers{9}) << "one moved from takes changes again";
  EXPECT_TRUE(LeanOptional<Numbers>() == LeanOptional<Numbers>());
  EXPECT_TRUE(LeanOptional<Numbers>(Numbers{}) == Numbers{}) << "the shared empty value";
  // A vector alone is usually larger than a pointer, so the value can't be stored in place, and
  // the unset and empty states must fit in that pointer too.
  static_assert(sizeof(LeanOptional<Numbers>) == sizeof(void*));
}

}  // namespace
}  // namespace nimbrel::lean_optional_test
