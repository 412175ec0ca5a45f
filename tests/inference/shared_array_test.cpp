#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/inference/shared_array.hpp"

namespace vemo {
namespace {

// Copies share the values and keep them alive; a moved-from array is empty, so that nothing
// can read through a view whose keeper went to another array.
TEST(SharedArray, CopiesShareTheValuesAndMovesLeaveNothingBehind) {
  auto keeper = std::make_shared<const std::vector<float>>(std::vector<float>{1, 2, 3});
  std::weak_ptr<const std::vector<float>> watch = keeper;
  SharedArray<float> view(keeper, std::span<const float>(*keeper).subspan(1));
  keeper.reset();
  EXPECT_EQ(view, (std::vector<float>{2, 3}));

  SharedArray<float> copy = view;
  EXPECT_EQ(copy.data(), view.data());
  SharedArray<float> moved = std::move(view);
  EXPECT_TRUE(view.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(view.data(), nullptr);
  copy = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(copy, (std::vector<float>{2, 3}));
  copy = SharedArray<float>();
  EXPECT_TRUE(watch.expired());

  const SharedArray<float> owned(std::vector<float>{4, 5});
  const SharedArray<float> filled(2, 0.5f);
  EXPECT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[1], 5.0f);
  EXPECT_NE(owned, filled);
  EXPECT_EQ(filled, (std::vector<float>{0.5f, 0.5f}));
}

}  // namespace
}  // namespace vemo
