#pragma once

// Running the server from the client: its settings, a backup on demand, a
// restart and an emergency stop.

#include <chrono>

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// How long a restart or stop waits after its Success, so that the answer
// reaches the client before the process goes.
inline constexpr std::chrono::milliseconds kProcessEndDelay{500};

Task<void> handle_get_server_settings(SessionContext& session, PermissionRequest::GetServerSettings request,
                                      bool gate_open);
Task<void> handle_update_server_setting(SessionContext& session, PermissionRequest::UpdateServerSetting request,
                                        bool gate_open);
// The copy is written on the store's threads; nothing blocks the session's.
Task<void> handle_backup_database(SessionContext& session, PermissionRequest::BackupDatabase request,
                                  bool gate_open);
Task<void> handle_restart_server(SessionContext& session, PermissionRequest::RestartServer request, bool gate_open);
Task<void> handle_emergency_stop(SessionContext& session, PermissionRequest::EmergencyStop request, bool gate_open);

}  // namespace qm::handlers
