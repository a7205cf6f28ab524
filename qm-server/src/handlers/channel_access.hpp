#pragma once

// What a session passes on of the channels: only channels its user may
// view. Grants change seldom and channel messages arrive often, so the
// session re-checks lazily. Budget per forwarded channel message while no
// grants change: one atomic load. After a change anywhere: the permission
// cache's lock once per session. Only in a session of a user whose own
// grants changed: one store round trip for all its followed channels
// together, never one per channel.

#include <cstdint>
#include <vector>

#include "handlers/session_context.hpp"
#include "session/event_poll.hpp"

namespace qm::handlers {

// True when no grants changed since the session last looked and it is
// logged in: the channel's message may be forwarded without waiting on
// anything (the test may_forward_channel_message makes first).
bool channel_grants_unchanged(const SessionContext& session);

// Before a message of `channel_id` is forwarded: when the user's grants
// changed since the last look, stops following every channel the user may
// no longer view. False when the message must not be forwarded (its channel
// was dropped, or the check failed and nothing is passed on until it works).
Task<bool> may_forward_channel_message(SessionContext& session, session::ChannelStreams& channels,
                                       std::int64_t channel_id);

// The channels of a published list that the user may view, in their order;
// one visibility computation for the whole list. A failed check shows none.
Task<std::vector<Channel>> viewable_channels(SessionContext& session, std::vector<Channel> channels);

}  // namespace qm::handlers
