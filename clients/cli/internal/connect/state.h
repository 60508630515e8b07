// The record of every AI-client file this program has edited, so that a connection can be
// undone exactly: connect/state.json in the program's home folder, guarded by connect/state.lock,
// with the bytes of each file before its first change kept under backups/.
//
//   connect/state.json                   the State
//   connect/state.lock                   held by every command that changes client files
//   backups/<stamp>-<client>[-n]/        one folder per apply that backed something up
//   backups/.../<index>-<name>           a file's bytes before the program first changed it
//   backups/.../manifest.json            backup file name -> the path it saves
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "connect/plan.h"
#include "filelock/filelock.h"

namespace kavro::connect {

// A client file changed between planning and applying, and the change cannot be made again.
inline constexpr base::Kind kChanged{"changed meanwhile"};

// The error of kind kChanged: "the file changed while kavro was connecting; run the command
// again".
base::Error ErrChanged();

// What the state records about one client file.
struct FileState {
  std::string kind;
  // The file existed before the program first wrote it, or the first plan left it unchanged.
  bool existed = false;
  std::string backup;        // the backup of its bytes before the first change; may be empty
  std::string after_sha256;  // of the bytes the program last left in it
  Meta meta;                 // the first meta an edit recorded for it
  std::vector<std::string> created_dirs;  // folders made for it, deepest first
  bool foreign_edits = false;             // found changed by someone else since; never cleared
};

struct Connection {
  std::string id;
  std::string client;
  std::string scope;
  std::string project;
  std::string connected_at;        // RFC 3339 in UTC, set once
  std::vector<std::string> files;  // sorted
};

struct State {
  int64_t version = 1;
  std::vector<Connection> connections;  // in the order first connected
  FileStates files;
  Meta declined;  // client -> when it was turned away, RFC 3339

  // Find returns the connection with id, or null.
  Connection* Find(std::string_view id);
  const Connection* Find(std::string_view id) const;
  // ByClient returns the client's connections in state order.
  std::vector<const Connection*> ByClient(std::string_view client) const;
  // Decline records that the user turned the client away from automatic connection at now.
  void Decline(std::string_view client, base::SysTime now);
  void Undecline(std::string_view client);
  // Users counts the connections other than except_id that list path; an empty id excludes none.
  int Users(std::string_view path, std::string_view except_id) const;

  // The state.json document: version, connections (null when none), files sorted by path,
  // declined (left out when empty).
  base::json::Value ToJSON() const;
};

// One file of an undo: the change to make and how ("restore", "surgical" or "shared").
struct UndoChange : Change {
  std::string how;
};

struct UndoPlan {
  Connection conn;
  std::vector<UndoChange> files;

  // Changes are the files the undo writes or deletes, in order.
  std::vector<const UndoChange*> Changes() const;
};

// The connection state of a program home folder.
class Store {
 public:
  explicit Store(std::string home) : home_(std::move(home)) {}

  // Lock takes connect/state.lock, waiting at most `wait`; fails with the lock's own error.
  [[nodiscard]] base::Result<filelock::Locked> Lock(
      std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

  // Load reads state.json; a missing file gives a new state. A file that does not decode fails
  // with its path and the decoder's message.
  [[nodiscard]] base::Result<State> Load() const;

  // Save writes state.json atomically with mode 0600.
  [[nodiscard]] base::Status Save(const State& state) const;

  // Apply re-reads the plan's files (redoing the edit of a file changed since planning), backs up
  // each file touched for the first time, writes or deletes the files, records the connection and
  // saves the state. Returns the backup folder, empty when nothing was backed up. After a failure
  // `state` is as it was; files written before it stay.
  [[nodiscard]] base::Result<std::string> Apply(State& state, Plan& plan, base::SysTime now) const;

  // PlanDisconnect plans the undo of connection id: a file nobody changed since is restored from
  // its backup (or deleted when the program created it), a changed one loses only the program's
  // parts, one another connection uses is left alone. nullopt when there is no such connection.
  // home is the user's home folder, for display paths. Writes nothing.
  [[nodiscard]] base::Result<std::optional<UndoPlan>> PlanDisconnect(const State& state,
                                                                     std::string_view id,
                                                                     std::string_view home) const;

  // ApplyDisconnect writes the planned bytes, removes the connection and the files nobody uses
  // any more from the state and saves it. After a failure the connection stays recorded.
  [[nodiscard]] base::Status ApplyDisconnect(State& state, const UndoPlan& plan) const;

  std::string StatePath() const;

 private:
  std::string home_;
};

}  // namespace kavro::connect
