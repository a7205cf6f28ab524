#pragma once

// The video relay's permission check as start-up hands it over: the store's
// check, through its permission cache.

#include <memory>

#include "video_server/video_server.hpp"

namespace qm::video {

// A store error denies.
PermissionCheck store_permission_check(std::shared_ptr<db::Database> db);

}  // namespace qm::video
