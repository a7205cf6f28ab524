#pragma once

// The one error vocabulary of the server: a kind that decides the display
// text, the carried text, and a code that callers test instead of the text.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm {

// The error value of every layer. `Banned` carries no text. The kind and the
// text are what the client and the log see; the code says what happened, for
// callers that answer a case with words of their own (a name already taken, a
// row that is not there). Codes never change a display text.
class AppError {
 public:
  enum class Kind { Auth, Banned, Database, Permission, InvalidMessage, Other };
  enum class Code {
    None,        // nothing more to tell than the text
    NotFound,    // the row or file asked for is not there
    Constraint,  // the store refused a write under a UNIQUE (or other) constraint
    Busy,        // the store was locked or busy for longer than its time-out
  };

  static AppError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static AppError banned() { return {Kind::Banned, {}}; }
  static AppError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static AppError permission(std::string text) { return {Kind::Permission, std::move(text)}; }
  static AppError invalid_message(std::string text) {
    return {Kind::InvalidMessage, std::move(text)};
  }
  static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // A store failure with its SQLite extended result code (0 when none).
  static AppError database(std::string text, Code code, int sqlite_code = 0) {
    AppError error{Kind::Database, std::move(text)};
    error.code_ = code;
    error.sqlite_code_ = sqlite_code;
    return error;
  }
  // "no rows returned by a query that expected to return at least one row"
  static AppError no_rows();

  // The same error with a code attached.
  AppError with_code(Code code) && {
    code_ = code;
    return std::move(*this);
  }

  Kind kind() const noexcept { return kind_; }
  Code code() const noexcept { return code_; }
  // SQLite's extended result code of a store failure, 0 otherwise.
  int sqlite_code() const noexcept { return sqlite_code_; }
  // The carried text (empty for Banned).
  const std::string& text() const noexcept { return text_; }

  // "Authentication error: <text>", "Account is banned", ...
  std::string display() const;
  void display(std::string& out) const;
  // Auth("text"); with pretty, the text on its own indented line.
  std::string debug(bool pretty = false) const;
  void debug(std::string& out, bool pretty = false) const;

  // Equal when what a client or a log would see is equal: kind and text.
  friend bool operator==(const AppError& a, const AppError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  Code code_ = Code::None;
  int sqlite_code_ = 0;
};

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace qm
