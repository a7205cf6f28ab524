#pragma once

namespace qm::db {

// The ids of the channels marked private: loaded at start-up, extended when a
// private channel is created, and consulted by every permission check that
// names a channel.
class PrivateChannelSet {};

}  // namespace qm::db
