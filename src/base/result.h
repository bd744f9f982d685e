// A value-or-error return type, used by every layer instead of exceptions.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace tarnel::base {

// Wraps an error so that Result's constructor can tell it from a value of the same type.
template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// Result<T, E> holds either a T or an E. Accessing the wrong side is a programming error:
// asserted, and where asserts are off the access itself still throws (std::get,
// std::optional::value), so no build reads the wrong side.
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail. Holds an error only when there is one,
// so error types need no default (empty) value.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename E2>
  Result(Err<E2> e) : err_(std::in_place, std::move(e.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(!ok());
    return err_.value();
  }
  const E& error() const& {
    assert(!ok());
    return err_.value();
  }
  E&& error() && {
    assert(!ok());
    return std::move(err_).value();
  }

 private:
  std::optional<E> err_;
};

}  // namespace tarnel::base

// Returns early from the enclosing function with the error of `expr` (a Result), converted by
// the caller's error type's converting constructor.
#define TARNEL_TRY(expr) TARNEL_TRY_IMPL_(expr, TARNEL_CONCAT_(tarnel_try_r_, __COUNTER__))
#define TARNEL_TRY_IMPL_(expr, r)                                  \
  do {                                                             \
    auto r = (expr);                                               \
    if (!r.ok()) return ::tarnel::base::err(std::move(r).error()); \
  } while (0)
#define TARNEL_CONCAT_(a, b) TARNEL_CONCAT_IMPL_(a, b)
#define TARNEL_CONCAT_IMPL_(a, b) a##b

// Declares `var` from the value of `expr` (a Result), or returns its error.
#define TARNEL_ASSIGN_OR_RETURN(var, expr)                                               \
  auto var##_result_ = (expr);                                                           \
  if (!var##_result_.ok()) return ::tarnel::base::err(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()
