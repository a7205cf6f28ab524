/*
 * Decides which channels a logged-in session may still pass on by comparing the generation it saw
 * last with the permission cache's current one. The fast test is a plain comparison. Only when the
 * generations differ does may_forward_channel_message take the cache's lock and ask whether this
 * user's own grants were invalidated. Only then does it re-check every followed channel in a
 * single store call and drop those now refused. viewable_channels filters a published list with
 * the same batched call.
 */
#include "handlers/channel_access.hpp"

#include "db/permissions.hpp"
#include "db/run.hpp"

namespace qm::handlers {
namespace {

// The result holds one flag per id, in the same order, and callers match flags to ids by position.
// current_user must be set.
Task<AppResult<std::vector<bool>>> check_channels(SessionContext& session, std::vector<std::int64_t> ids) {
  const std::int64_t user_id = session.current_user->id;
  auto check = [user_id, ids = std::move(ids)](db::Database& d) { return db::can_access_channels(d, user_id, ids); };
  co_return co_await db::run(session.state.db, std::move(check));
}

}  // namespace

bool channel_grants_unchanged(const SessionContext& session) {
  return session.logged_in() && session.state.db->permission_cache().generation() == session.grants_generation;
}

Task<bool> may_forward_channel_message(SessionContext& session, session::ChannelStreams& channels,
                                       std::int64_t channel_id) {
  if (!session.logged_in()) co_return false;
  db::PermissionCache& cache = session.state.db->permission_cache();
  if (cache.generation() == session.grants_generation) co_return true;

  // Kept so that a failed store check can restore it and retry on the next message.
  const std::uint64_t seen = session.grants_generation;
  bool affected = false;
  {
    auto locked = co_await cache.async_lock();
    affected = locked.invalidated_since(seen, session.current_user->id);
    // Taken before the check below: a change while it runs is seen next time.
    session.grants_generation = locked.generation();
  }
  // Only other users' grants changed. The generation has already advanced, so this session's next
  // message takes the fast path.
  if (!affected) co_return true;

  std::vector<std::int64_t> ids = channels.ids();
  auto allowed = co_await check_channels(session, ids);
  if (!allowed) {
    // Fail closed, and look again at the next message.
    session.grants_generation = seen;
    co_return false;
  }
  bool keeps_this_one = false;
  // Example: ids {4, 7, 9} with flags {true, false, true} and channel_id 9 drops 7 and returns
  // true. A channel_id not among the followed ids yields false.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!(*allowed)[i]) {
      channels.remove(ids[i]);
    } else if (ids[i] == channel_id) {
      keeps_this_one = true;
    }
  }
  co_return keeps_this_one;
}

Task<std::vector<Channel>> viewable_channels(SessionContext& session, std::vector<Channel> channels) {
  std::vector<std::int64_t> ids;
  ids.reserve(channels.size());
  for (const Channel& channel : channels) ids.push_back(channel.id);
  auto allowed = co_await check_channels(session, std::move(ids));
  std::vector<Channel> visible;
  if (!allowed) co_return visible;
  for (std::size_t i = 0; i < channels.size(); ++i)
    if ((*allowed)[i]) visible.push_back(std::move(channels[i]));
  co_return visible;
}

}  // namespace qm::handlers
