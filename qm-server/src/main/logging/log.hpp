#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qm::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Log targets: the root for start-up and shut-down lines, one per module.
inline constexpr std::string_view kRoot = "qm_server";
inline constexpr std::string_view kDb = "qm_server::db";
inline constexpr std::string_view kWs = "qm_server::ws";
inline constexpr std::string_view kHttp = "qm_server::http";
inline constexpr std::string_view kNetwork = "qm_server::network";
inline constexpr std::string_view kVoice = "qm_server::voice_server";
inline constexpr std::string_view kVideo = "qm_server::video_server";

// Whether a line of this level and target passes the filter.
bool enabled(Level level, std::string_view target);
// Hands one finished line (message and fields) to the sinks.
void write(Level level, std::string_view target, std::string message);

}  // namespace qm::log

// QM_INFO(qm::log::kDb, "Opened {}", path): formats only when the line passes.
#define QM_LOG(level, target, ...)                                  \
  do {                                                              \
    if (::qm::log::enabled(level, target))                          \
      ::qm::log::write(level, target, ::fmt::format(__VA_ARGS__));  \
  } while (0)
#define QM_TRACE(target, ...) QM_LOG(::qm::log::Level::Trace, target, __VA_ARGS__)
#define QM_DEBUG(target, ...) QM_LOG(::qm::log::Level::Debug, target, __VA_ARGS__)
#define QM_INFO(target, ...) QM_LOG(::qm::log::Level::Info, target, __VA_ARGS__)
#define QM_WARN(target, ...) QM_LOG(::qm::log::Level::Warn, target, __VA_ARGS__)
#define QM_ERROR(target, ...) QM_LOG(::qm::log::Level::Error, target, __VA_ARGS__)
