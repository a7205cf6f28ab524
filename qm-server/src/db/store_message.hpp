#pragma once

// Storing a new message from a coroutine, through the store's one message
// writer (db/message_writer.hpp): the coroutine waits for the commit without
// holding a store thread.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "db/messages.hpp"

namespace qm::db {

// Runs on the writer's thread once the message is committed, before the
// awaiting coroutine resumes, for one stored message after another in id
// order: what must follow that order (publishing the message) goes here. It
// must not block; what it throws is logged.
using MessageStored = std::function<void(const Message&)>;

// save_message_ext's result, awaited: the message as stored, or why it was
// not. The handle stays alive until the result is in.
boost::asio::awaitable<AppResult<Message>> store_message(std::shared_ptr<Database> db, NewMessage message,
                                                         MessageStored on_stored = {});

}  // namespace qm::db
