#pragma once

// The built-in moderation actions a slash command of the Action kind runs:
// ban, kick, timeout, untimeout and slowmode. Each applies the rules and
// effects of the moderation request it stands for; every outcome, a usage
// hint, a refusal or a store failure included, is the one text the command
// answers with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/session_context.hpp"

namespace qm::handlers {

// `arguments` split at Unicode white space, empty pieces dropped.
std::vector<std::string> split_action_words(std::string_view arguments);
// A decimal number with an optional leading "+" or "-"; none for anything
// else or a value out of range.
std::optional<std::int64_t> parse_action_int64(std::string_view word);
// A decimal number with an optional leading "+"; none for anything else or
// a value out of range.
std::optional<std::uint32_t> parse_action_uint32(std::string_view word);

// Runs the action named `action` (case matters) for the session's user.
Task<std::string> run_slash_action(SessionContext& session, std::string action, std::string arguments,
                                   bool gate_open);

}  // namespace qm::handlers
