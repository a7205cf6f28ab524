/*
 * Carries either a value or an error in a std::variant whose index 0 is the value and index 1 the
 * error. Err marks the error side, and both constructors build by index, so the two stay apart
 * even when T and E are one type. Result<void, E> keeps only an optional error.
 */
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

// The error half of a Result, spelled at the return site: `return Err(e);`.
template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};

// A value or an error: every fallible operation returns one.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Accepts Err of any U that E can be built from, so Err of a string literal can fill a
  // std::string error.
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  // Called on an rvalue Result, this moves the value out and leaves a moved-from T behind.
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Default construction leaves error_ empty, which ok() reads as success.
  Result() = default;
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U> err) : error_(std::move(err.error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace qm
