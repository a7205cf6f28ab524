#pragma once

// Result<T, E>: a value or an error, the return type of every fallible
// operation, and the QM_TRY family that passes an error up.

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
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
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

// Passing an error up. `expr` yields a Result; on an error the enclosing
// function returns it (co_returns it in the _CO forms); otherwise the value
// is moved into `decl` (QM_TRY_ASSIGN), or dropped (QM_TRY).
//   QM_TRY_ASSIGN(auto row, statement.step());
//   QM_CO_TRY(co_await store_write(...));
#define QM_TRY_CONCAT_INNER(a, b) a##b
#define QM_TRY_CONCAT(a, b) QM_TRY_CONCAT_INNER(a, b)
#define QM_TRY_NAME QM_TRY_CONCAT(qm_try_result_, __LINE__)

#define QM_TRY(expr)                                                  \
  do {                                                                \
    auto qm_try_result_ = (expr);                                     \
    if (!qm_try_result_) return ::qm::Err(std::move(qm_try_result_).error()); \
  } while (false)

#define QM_TRY_ASSIGN(decl, expr)                                    \
  auto QM_TRY_NAME = (expr);                                          \
  if (!QM_TRY_NAME) return ::qm::Err(std::move(QM_TRY_NAME).error()); \
  decl = std::move(QM_TRY_NAME).value()

#define QM_CO_TRY(expr)                                                  \
  do {                                                                   \
    auto qm_try_result_ = (expr);                                        \
    if (!qm_try_result_) co_return ::qm::Err(std::move(qm_try_result_).error()); \
  } while (false)

#define QM_CO_TRY_ASSIGN(decl, expr)                                    \
  auto QM_TRY_NAME = (expr);                                             \
  if (!QM_TRY_NAME) co_return ::qm::Err(std::move(QM_TRY_NAME).error()); \
  decl = std::move(QM_TRY_NAME).value()
