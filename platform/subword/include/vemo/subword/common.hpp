#pragma once

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace vemo::subword {

// Every fallible operation of the library returns its value or a message that says what went
// wrong; callers wrap the message into their own error type.
template <class T>
using Expected = std::expected<T, std::string>;

inline std::unexpected<std::string> error(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// A callable borrowed for the length of a call, without copying or allocating: the stages that
// hand text on piece by piece take their consumer this way.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: converts like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace vemo::subword
