#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "credstore/credstore.h"
#include "filelock/filelock.h"
#include "fsutil/fsutil.h"

namespace kavro::credstore {

namespace {

using base::json::Value;

// How long a write waits for another process's write of the same file.
constexpr std::chrono::milliseconds kLockWait{30000};

struct FileData {
  int64_t version = 1;
  std::map<std::string, std::string> secrets;
};

base::Error ShapeError(const std::string& path, std::string_view reason) {
  return base::Error(path + ": " + std::string(reason));
}

// Load reads the file; a missing file reads as version 1 without secrets.
base::Result<FileData> Load(const std::string& path) {
  auto text = fsutil::ReadIfExists(path);
  if (!text) return base::Fail(text.error());
  FileData data;
  if (!*text) return data;
  auto doc = base::json::Parse(**text);
  if (!doc) return base::Fail(base::Wrap(path, doc.error()));
  if (!doc->is_object()) return base::Fail(ShapeError(path, "the file is not a JSON object"));
  if (auto it = doc->find("version"); it != doc->end()) {
    if (!it->is_number_integer()) return base::Fail(ShapeError(path, "version is not an integer"));
    data.version = it->get<int64_t>();
  }
  if (auto it = doc->find("secrets"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(ShapeError(path, "secrets is not an object"));
    for (const auto& [account, secret] : it->items()) {
      if (!secret.is_string()) {
        return base::Fail(ShapeError(path, "the secret of " + account + " is not a text"));
      }
      data.secrets[account] = secret.get<std::string>();
    }
  }
  return data;
}

// Save writes the file, or removes it when no secret is left.
base::Status Save(const std::string& path, const FileData& data) {
  if (data.secrets.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Errno("remove", path, errno));
    }
    return {};
  }
  Value doc = Value::object();
  doc["version"] = data.version;
  Value secrets = Value::object();
  for (const auto& [account, secret] : data.secrets) secrets[account] = secret;
  doc["secrets"] = std::move(secrets);
  auto text = base::json::Encode(doc, {.indent = true});
  if (!text) return base::Fail(text.error());
  if (auto st = fsutil::WriteFileAtomic(path, *text, 0600); !st) return st;
  // The atomic write keeps the bits of a file that was there; a secret file must not stay wider.
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::Errno("chmod", path, errno));
  return {};
}

// Change runs edit on the file's content under the lock file, and saves when edit says so.
template <class Edit>
base::Status Change(const std::string& path, Edit edit) {
  auto lock = filelock::Lock(path + ".lock", kLockWait);
  if (!lock) return base::Fail(base::Wrap("lock " + path, lock.error()));
  auto data = Load(path);
  if (!data) return base::Fail(data.error());
  if (!edit(*data)) return {};
  return Save(path, *data);
}

}  // namespace

base::Result<std::string> FileStore::Get(const std::string& account) {
  auto data = Load(path_);
  if (!data) return base::Fail(data.error());
  auto it = data->secrets.find(account);
  if (it == data->secrets.end()) return base::Fail(ErrNotFound());
  return it->second;
}

base::Status FileStore::Set(const std::string& account, const std::string& secret) {
  return Change(path_, [&](FileData& data) {
    data.secrets[account] = secret;
    return true;
  });
}

base::Status FileStore::Delete(const std::string& account) {
  return Change(path_, [&](FileData& data) { return data.secrets.erase(account) > 0; });
}

std::optional<mode_t> FileStore::Perm() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 0777;
}

}  // namespace kavro::credstore
