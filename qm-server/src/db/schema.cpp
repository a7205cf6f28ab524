#include "db/schema.hpp"

namespace qm::db {

// Every CREATE uses IF NOT EXISTS, so on an existing file the script adds only what is missing and
// never alters a table already there; a column written into a CREATE here reaches new files only,
// which is why additions go in kMigrations. Deleting a channel cascades to its messages, and
// through them to their attachments and reactions, as well as to its grants, voice sessions,
// webhooks and read states. A reply whose parent is deleted keeps its copied parent_author and
// parent_content while parent_id becomes NULL. SQLite uses the two partial indexes only for
// queries whose WHERE implies recipient_id IS NOT NULL.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    display_name TEXT,
    avatar_url TEXT,
    avatar_color TEXT,
    accent_color TEXT,
    password_hash TEXT NOT NULL,
    is_admin BOOLEAN NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL,
    last_seen DATETIME NOT NULL,
    display_name_changed_at DATETIME
);

CREATE TABLE IF NOT EXISTS channels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    created_by INTEGER NOT NULL,
    is_text BOOLEAN NOT NULL DEFAULT 1,
    is_voice BOOLEAN NOT NULL DEFAULT 1,
    is_private BOOLEAN NOT NULL DEFAULT 0,
    slow_mode_delay INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL,
    FOREIGN KEY (created_by) REFERENCES users(id)
);

CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    channel_id INTEGER,
    recipient_id INTEGER,
    is_bot BOOLEAN NOT NULL DEFAULT 0,
    name_override TEXT,
    parent_id INTEGER,
    parent_author TEXT,
    parent_content TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME,
    rich_content TEXT,
    mentions TEXT,
    is_pinned BOOLEAN NOT NULL DEFAULT 0,
    broadcast_mention TEXT,
    FOREIGN KEY (user_id) REFERENCES users(id),
    FOREIGN KEY (recipient_id) REFERENCES users(id),
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_id) REFERENCES messages(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL,
    filename TEXT NOT NULL,
    file_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    url TEXT NOT NULL,
    thumbnail_url TEXT,
    created_at DATETIME NOT NULL,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS permissions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    created_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS user_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    color TEXT,
    is_default BOOLEAN NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS group_memberships (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    group_id INTEGER NOT NULL,
    added_at DATETIME NOT NULL,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    FOREIGN KEY (group_id) REFERENCES user_groups(id) ON DELETE CASCADE,
    UNIQUE(user_id, group_id)
);

CREATE TABLE IF NOT EXISTS group_permissions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id INTEGER NOT NULL,
    permission_id INTEGER NOT NULL,
    channel_id INTEGER,
    created_at DATETIME NOT NULL,
    FOREIGN KEY (group_id) REFERENCES user_groups(id) ON DELETE CASCADE,
    FOREIGN KEY (permission_id) REFERENCES permissions(id) ON DELETE CASCADE,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE,
    UNIQUE(group_id, permission_id, channel_id)
);

CREATE TABLE IF NOT EXISTS voice_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    channel_id INTEGER NOT NULL,
    joined_at DATETIME NOT NULL,
    is_speaking BOOLEAN NOT NULL DEFAULT 0,
    is_muted BOOLEAN NOT NULL DEFAULT 0,
    is_deafened BOOLEAN NOT NULL DEFAULT 0,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE,
    UNIQUE(user_id, channel_id)
);

CREATE TABLE IF NOT EXISTS server_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS ip_bans (
    ip TEXT PRIMARY KEY,
    reason TEXT,
    banned_at DATETIME NOT NULL,
    banned_until DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS webhooks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    hashed_token TEXT NOT NULL UNIQUE,
    channel_id INTEGER NOT NULL,
    creator_id INTEGER NOT NULL,
    created_at DATETIME NOT NULL,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE,
    FOREIGN KEY (creator_id) REFERENCES users(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS slash_commands (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL,
    command_type TEXT NOT NULL,
    response TEXT NOT NULL,
    webhook_url TEXT,
    required_permission TEXT,
    created_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS channel_states (
    user_id INTEGER NOT NULL,
    channel_id INTEGER NOT NULL,
    last_read_at DATETIME NOT NULL,
    PRIMARY KEY (user_id, channel_id),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS dm_states (
    user_id INTEGER NOT NULL,
    partner_id INTEGER NOT NULL,
    last_read_at DATETIME NOT NULL,
    hidden_at DATETIME,
    PRIMARY KEY (user_id, partner_id),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    FOREIGN KEY (partner_id) REFERENCES users(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS message_reactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    emoji TEXT NOT NULL,
    created_at DATETIME NOT NULL,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    UNIQUE(message_id, user_id, emoji)
);

CREATE TABLE IF NOT EXISTS user_ignores (
    user_id INTEGER NOT NULL,
    ignored_user_id INTEGER NOT NULL,
    created_at DATETIME NOT NULL,
    PRIMARY KEY (user_id, ignored_user_id),
    FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
    FOREIGN KEY (ignored_user_id) REFERENCES users(id) ON DELETE CASCADE
);

-- History pages, unread counts and direct conversations read one channel's
-- or one pair's messages; without these every page scans the whole table.
-- Created here, so that files of earlier versions get them at their next start.
CREATE INDEX IF NOT EXISTS idx_messages_channel ON messages (channel_id);
CREATE INDEX IF NOT EXISTS idx_messages_channel_created ON messages (channel_id, created_at);
-- Direct messages only: a channel's message in them would cost every insert
-- a page of its own (its sender's place in the index), a fifth of what
-- steady chat writes. The pair index serves a conversation's pages and a
-- user's sent messages; the other, what a user received (the unread counts
-- and recent partners read at every log-in, which scanned the whole table
-- when only the pair index, sender first, covered direct messages). The
-- earlier index of every message by sender goes.
DROP INDEX IF EXISTS idx_messages_direct;
CREATE INDEX IF NOT EXISTS idx_messages_direct_pair ON messages (user_id, recipient_id)
    WHERE recipient_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_messages_direct_to ON messages (recipient_id) WHERE recipient_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments (message_id);
)sql";

// SQLite accepts ADD COLUMN with NOT NULL only when a non-null default is given, and that default
// fills every existing row; this is why the two NOT NULL columns carry DEFAULT 0, while the two
// nullable TEXT columns leave existing rows NULL. New entries go at the end, so files already
// migrated see the same order.
const std::array<std::string_view, 4> kMigrations = {
    "ALTER TABLE channel_states ADD COLUMN notification_level INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE users ADD COLUMN token_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE users ADD COLUMN timeout_until TEXT",
    "ALTER TABLE users ADD COLUMN banned_until TEXT",
};

// In SQLite, foreign_keys is off by default and holds per connection, so a connection that skipped
// it would neither enforce references nor run the cascades the schema declares. journal_mode=WAL
// persists in the file, so repeating it is harmless. Under WAL, synchronous = NORMAL syncs at
// checkpoints rather than at every commit: a power loss can drop the latest commits but does not
// corrupt the file.
const std::array<std::string_view, 4> kConnectionSetup = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA wal_autocheckpoint = 40000;",
    "PRAGMA synchronous = NORMAL;",
};

const std::array<std::string_view, 3> kOpeningPragmas = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA wal_checkpoint(TRUNCATE);",
};

}  // namespace qm::db
