#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vemo {

// Immutable values that any number of holders share: either a list of their own, or a view of
// storage that `keep` keeps alive (the weight file's mapping, whose bytes are used in place).
// Copies share the values; nothing ever writes to them.
template <class T>
class SharedArray {
 public:
  using value_type = T;
  using const_iterator = const T*;
  using iterator = const_iterator;

  SharedArray() = default;
  // Implicit: a list of values is an array of its own.
  SharedArray(std::vector<T> values) {  // NOLINT(google-explicit-constructor)
    auto held = std::make_shared<const std::vector<T>>(std::move(values));
    view_ = std::span<const T>(*held);
    keep_ = std::move(held);
  }
  SharedArray(std::size_t count, const T& value) : SharedArray(std::vector<T>(count, value)) {}
  SharedArray(std::shared_ptr<const void> keep, std::span<const T> view) : keep_(std::move(keep)), view_(view) {}

  SharedArray(const SharedArray&) = default;
  SharedArray& operator=(const SharedArray&) = default;
  // A moved-from array is empty: its view must not outlive the keeper it gave away.
  SharedArray(SharedArray&& other) noexcept : keep_(std::move(other.keep_)), view_(std::exchange(other.view_, {})) {}
  SharedArray& operator=(SharedArray&& other) noexcept {
    const std::span<const T> view = std::exchange(other.view_, {});
    keep_ = std::move(other.keep_);
    view_ = view;
    return *this;
  }

  const T* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const T& operator[](std::size_t i) const { return view_[i]; }
  const T* begin() const { return view_.data(); }
  const T* end() const { return view_.data() + view_.size(); }
  std::span<const T> span() const { return view_; }
  operator std::span<const T>() const { return view_; }  // NOLINT(google-explicit-constructor)

  // Equal values, wherever they are held.
  friend bool operator==(const SharedArray& a, const SharedArray& b) { return std::ranges::equal(a.view_, b.view_); }

 private:
  std::shared_ptr<const void> keep_;
  std::span<const T> view_;
};

// The values of one bound weight. Immutable once made; several records may hold one array (tied
// heads, shared key/value projections, the tensor table and the weight bound from it).
using WeightArray = std::shared_ptr<const SharedArray<float>>;

}  // namespace vemo
