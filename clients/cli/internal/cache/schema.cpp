/*
 * Holds the SQL of the cache database as three ordered lists of single statements: one builds the
 * tables of an empty database, one adds what may be missing, and one clears everything either of
 * them made. Note text is stored once, in the notes table; the full-text table keeps only an index
 * of it, and triggers carry each change across. The lists depend on each other: the late one
 * indexes tables of the first, and the drop list has to name the tables of both.
 */
#include "cache/cache.h"

namespace kavro::cache {

// These statements have no IF NOT EXISTS, so the list fails on a database that already has one of
// the tables. The full-text table finds its text by the rowid of notes, so notes must stay a rowid
// table. A 'delete' row must carry the exact values that were indexed, hence old.*: when a body
// goes from "red fox" to "blue fox", notes_au first takes out red and fox, then adds blue and fox;
// without the first step the note would still match red. The column order matters too, as snippets
// ask for column 4, the body counted from zero.
const std::vector<std::string_view> kCreateSchema = {
    "CREATE TABLE notes (\n"
    "\tspace TEXT NOT NULL,\n"
    "\tslug TEXT NOT NULL,\n"
    "\tfile_name TEXT NOT NULL,\n"
    "\tname TEXT NOT NULL DEFAULT '',\n"
    "\tdescription TEXT NOT NULL DEFAULT '',\n"
    "\tindex_text TEXT NOT NULL DEFAULT '', -- title and hook of the MEMORY.md line, searchable\n"
    "\ttype TEXT NOT NULL DEFAULT '',\n"
    "\tpinned INTEGER NOT NULL DEFAULT 0,\n"
    "\ttrust TEXT NOT NULL CHECK (trust IN ('high','medium','low')),\n"
    "\tauthor_type TEXT NOT NULL CHECK (author_type IN ('human','agent','system','integration')),\n"
    "\tchannel TEXT NOT NULL DEFAULT 'import',\n"
    "\tupdated TEXT NOT NULL DEFAULT '',\n"
    "\theader_raw TEXT NOT NULL DEFAULT '',\n"
    "\thas_header INTEGER NOT NULL DEFAULT 0,\n"
    "\tfields_json TEXT NOT NULL DEFAULT '{}',\n"
    "\tbody TEXT NOT NULL DEFAULT '',\n"
    "\tcontent_hash TEXT NOT NULL,\n"
    "\timported_at TEXT NOT NULL,\n"
    "\tPRIMARY KEY (space, slug)\n"
    ")",

    "CREATE TABLE links (\n"
    "\tspace TEXT NOT NULL,\n"
    "\tfrom_slug TEXT NOT NULL,\n"
    "\tto_slug TEXT NOT NULL,\n"
    "\tPRIMARY KEY (space, from_slug, to_slug)\n"
    ")",

    "CREATE TABLE index_entries (\n"
    "\tspace TEXT NOT NULL,\n"
    "\tslug TEXT NOT NULL,\n"
    "\ttitle TEXT NOT NULL,\n"
    "\thook TEXT NOT NULL DEFAULT '',\n"
    "\tsection TEXT NOT NULL DEFAULT '',\n"
    "\tposition INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (space, slug)\n"
    ")",

    "CREATE TABLE sections (\n"
    "\tspace TEXT NOT NULL,\n"
    "\tname TEXT NOT NULL,\n"
    "\tposition INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (space, name)\n"
    ")",

    "CREATE TABLE note_versions (\n"
    "\tspace TEXT NOT NULL,\n"
    "\tslug TEXT NOT NULL,\n"
    "\tseq INTEGER NOT NULL,\n"
    "\tcreated_at TEXT NOT NULL,\n"
    "\tsource TEXT NOT NULL,\n"
    "\tcommit_id TEXT NOT NULL DEFAULT '',\n"
    "\tauthor_name TEXT NOT NULL DEFAULT '',\n"
    "\tauthor_email TEXT NOT NULL DEFAULT '',\n"
    "\tmessage TEXT NOT NULL DEFAULT '',\n"
    "\tpath TEXT NOT NULL DEFAULT '',\n"
    "\tcontent_sha256 TEXT NOT NULL,\n"
    "\tcontent TEXT NOT NULL,\n"
    "\tPRIMARY KEY (space, slug, seq)\n"
    ")",

    "CREATE TABLE archived_notes (\n"
    "\tspace TEXT NOT NULL,\n"
    "\tslug TEXT NOT NULL,\n"
    "\tfile_name TEXT NOT NULL,\n"
    "\tname TEXT NOT NULL DEFAULT '',\n"
    "\tdescription TEXT NOT NULL DEFAULT '',\n"
    "\ttype TEXT NOT NULL DEFAULT '',\n"
    "\tarchived_at TEXT NOT NULL,\n"
    "\tcommit_id TEXT NOT NULL DEFAULT '',\n"
    "\tmessage TEXT NOT NULL DEFAULT '',\n"
    "\tPRIMARY KEY (space, slug)\n"
    ")",

    "CREATE TABLE bindings (\n"
    "\tkind TEXT NOT NULL CHECK (kind IN ('remote','folder')),\n"
    "\tkey TEXT NOT NULL,\n"
    "\tspace TEXT NOT NULL,\n"
    "\tPRIMARY KEY (kind, key)\n"
    ")",

    "CREATE VIRTUAL TABLE notes_fts USING fts5(\n"
    "\tslug, name, description, index_text, body,\n"
    "\tcontent='notes', content_rowid='rowid',\n"
    "\ttokenize='unicode61 remove_diacritics 2'\n"
    ")",

    "CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN\n"
    "\tINSERT INTO notes_fts(rowid, slug, name, description, index_text, body)\n"
    "\tVALUES (new.rowid, new.slug, new.name, new.description, new.index_text, new.body);\n"
    "END",

    "CREATE TRIGGER notes_ad AFTER DELETE ON notes BEGIN\n"
    "\tINSERT INTO notes_fts(notes_fts, rowid, slug, name, description, index_text, body)\n"
    "\tVALUES ('delete', old.rowid, old.slug, old.name, old.description, old.index_text, "
    "old.body);\n"
    "END",

    "CREATE TRIGGER notes_au AFTER UPDATE ON notes BEGIN\n"
    "\tINSERT INTO notes_fts(notes_fts, rowid, slug, name, description, index_text, body)\n"
    "\tVALUES ('delete', old.rowid, old.slug, old.name, old.description, old.index_text, "
    "old.body);\n"
    "\tINSERT INTO notes_fts(rowid, slug, name, description, index_text, body)\n"
    "\tVALUES (new.rowid, new.slug, new.name, new.description, new.index_text, new.body);\n"
    "END",
};

// Run after kCreateSchema, since the indexes need notes and index_entries. Repeating the list is
// harmless, but an index changed under its old name is not rebuilt where it exists.
// binding_candidates has space in its key, so one kind and key can list several spaces, while
// bindings holds one. SQLite takes a partial index only when the query's own conditions imply the
// index's, so a reader of notes_pinned has to state pinned != 0. updated sorts as text, newest
// first only if its values sort that way.
const std::vector<std::string_view> kLateSchema = {
    "CREATE TABLE IF NOT EXISTS space_orgs (\n"
    "\tspace TEXT PRIMARY KEY,\n"
    "\torg TEXT NOT NULL\n"
    ")",

    "CREATE TABLE IF NOT EXISTS binding_candidates (\n"
    "\tkind TEXT NOT NULL,\n"
    "\tkey TEXT NOT NULL,\n"
    "\tspace TEXT NOT NULL,\n"
    "\tPRIMARY KEY (kind, key, space)\n"
    ")",

    // The space keys whose notes a first sync still moves in, a part at a time: no read finds
    // them until it ends. `indexed`: the key's memory index was built since its notes last changed.
    "CREATE TABLE IF NOT EXISTS hidden_spaces (\n"
    "\tspace TEXT PRIMARY KEY,\n"
    "\tindexed INTEGER NOT NULL DEFAULT 0\n"
    ")",

    // The orders in which a session context reads the few notes it shows.
    "CREATE INDEX IF NOT EXISTS notes_by_time ON notes(space, updated DESC, slug)",
    "CREATE INDEX IF NOT EXISTS notes_by_kind ON notes(space, type, pinned, updated DESC, slug)",
    "CREATE INDEX IF NOT EXISTS notes_pinned ON notes(space, slug) WHERE pinned != 0",
    // The user's profile and feedback notes with their bodies, in the order of notes_by_kind: a
    // context offers each of them until its share is spent and passes most over by their
    // bodies, read here side by side instead of a page of the table per note (NewestNotes).
    "CREATE INDEX IF NOT EXISTS notes_profile ON notes(space, type, pinned, updated DESC, slug, "
    "body) WHERE type IN ('user', 'feedback')",
    "CREATE INDEX IF NOT EXISTS index_entries_by_section "
    "ON index_entries(space, section, position, slug)",
};

// The triggers and notes_fts go before notes, so no trigger is left writing to a missing table.
// Indexes need no entry because they go with their tables, as the full-text table's own size
// records do. IF EXISTS lets the list run on a half-built database. A table added above needs a
// line here, or the next kCreateSchema fails on it, and a late table would keep its old rows.
const std::vector<std::string_view> kDropSchema = {
    "DROP TABLE IF EXISTS note_versions",
    "DROP TABLE IF EXISTS archived_notes",
    "DROP TRIGGER IF EXISTS notes_ai",
    "DROP TRIGGER IF EXISTS notes_ad",
    "DROP TRIGGER IF EXISTS notes_au",
    "DROP TABLE IF EXISTS notes_fts",
    "DROP TABLE IF EXISTS links",
    "DROP TABLE IF EXISTS index_entries",
    "DROP TABLE IF EXISTS sections",
    "DROP TABLE IF EXISTS bindings",
    "DROP TABLE IF EXISTS notes",
    "DROP TABLE IF EXISTS space_orgs",
    "DROP TABLE IF EXISTS binding_candidates",
    "DROP TABLE IF EXISTS hidden_spaces",
};

}  // namespace kavro::cache
