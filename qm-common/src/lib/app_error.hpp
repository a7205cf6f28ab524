#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace qm {

// The error value of the WebSocket and HTTP layers. `Banned` carries no text.
class AppError {
 public:
  enum class Kind { Auth, Banned, Database, Permission, InvalidMessage, Other };

  static AppError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static AppError banned() { return {Kind::Banned, {}}; }
  static AppError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static AppError permission(std::string text) { return {Kind::Permission, std::move(text)}; }
  static AppError invalid_message(std::string text) {
    return {Kind::InvalidMessage, std::move(text)};
  }
  static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The carried text (empty for Banned).
  const std::string& text() const noexcept { return text_; }

  // "Authentication error: <text>", "Account is banned", ...
  std::string display() const;
  void display(std::string& out) const;
  // Auth("text"); with pretty, the text on its own indented line.
  std::string debug(bool pretty = false) const;
  void debug(std::string& out, bool pretty = false) const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace qm
