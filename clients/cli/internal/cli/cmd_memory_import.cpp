// `memory import claude-code`: a Claude Code memory folder, with the versions its git repository
// holds when asked, as a memory package sent to the server in parts of at most 8 MiB, written to
// a file, or loaded only into this machine's notes cache. Every check runs before anything is
// read; the source folder and the repository are only read.
#include <re2/re2.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/escape.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/env.h"
#include "cli/memory.h"
#include "gitread/gitread.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "importer/importer.h"
#include "mempkg/mempkg.h"
#include "replica/store.h"
#include "serverapi/client.h"

namespace kavro::cli {
namespace {

constexpr std::string_view kImportPath = "/v1/memory/import";
// The most of an answer's body that is read.
constexpr size_t kMaxAnswer = 8388608;

struct ImportOptions {
  std::string from, space, repo, subdir, bundle_out, trust, author, existing;
  bool json = false, local = false, dry_run = false, from_protected = false;
};

// What the server answered for one package part.
struct ImportAnswer {
  std::string id;
  std::string status;
  base::json::Value report;  // passed through as received; null when absent

  base::json::Value ToJSON() const {
    return base::json::Value{{"id", id}, {"status", status}, {"report", report}};
  }
};

const RE2& SpacePattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9_-]{0,62}$");
  return pattern;
}

// CheckSource refuses a source folder in a protected folder.
base::Status CheckSource(const Env& env, std::string_view folder) {
  if (auto st = env.CheckFolder({folder}); !st) {
    return base::Fail(env.T("cli.mimport.protected", st.error()));
  }
  return {};
}

// The checks that run before anything is read; they make the folders and the output absolute.
base::Status CheckOptions(const Env& env, const std::string& format, ImportOptions& o) {
  if (format != "claude-code") return base::Fail(env.T("cli.mimport.format", format));
  if (o.from.empty()) return base::Fail(env.T("cli.mimport.nofrom"));
  if (!RE2::FullMatch(o.space, SpacePattern())) {
    return base::Fail(env.T("cli.mimport.badspace", o.space));
  }
  for (std::string* folder : {&o.from, &o.repo}) {
    if (folder->empty()) continue;
    auto abs = base::path::Abs(*folder);
    if (!abs) return base::Fail(abs.error());
    *folder = *abs;
  }
  std::vector<std::string> sources{o.from};
  if (!o.repo.empty()) sources.push_back(o.repo);
  if (!o.from_protected) {
    for (const std::string& folder : sources) {
      if (auto st = CheckSource(env, folder); !st) return st;
    }
    // The history reads the notes of this folder of the repository, which a rule may protect
    // while the rest of the repository is not.
    if (!o.repo.empty() && !o.subdir.empty()) {
      if (auto st = CheckSource(env, base::path::Join(o.repo, o.subdir)); !st) return st;
    }
  }
  if (!o.bundle_out.empty()) {
    auto abs = base::path::Abs(o.bundle_out);
    if (!abs) return base::Fail(abs.error());
    o.bundle_out = *abs;
    for (const std::string& folder : sources) {
      if (base::path::Inside(o.bundle_out, folder)) {
        return base::Fail(env.T("cli.mimport.bundleinsource", o.bundle_out, folder));
      }
    }
    if (auto st = env.CheckWrite({o.bundle_out}); !st) return st;
  }
  return env.CheckWrite({env.home});
}

// The organisation of the space in the local replica; empty when cache.db is missing, the
// replica does not open or the space is unknown or ambiguous.
std::string SpaceOrg(const base::Cancel& c, const std::string& home, const std::string& space) {
  const std::string path = home::CachePath(home);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  auto store = replica::Open(path);
  if (!store) return "";
  std::string org;
  auto index = (*store)->SpaceIndex(c, {std::string(replica::kAgent)}, replica::NoteCounts::kSkip);
  if (index) {
    if (auto found = index->Resolve(space)) org = found->row.org_id;
  }
  (void)(*store)->Close();
  return org;
}

// The key under which the server recognises a part sent again: the first 16 bytes of the
// SHA-256 of the space, the existing-note rule, the dry-run flag and the body, 0x00 between them.
std::string IdempotencyKey(const std::string& space, const std::string& existing, bool dry_run,
                           const std::string& body) {
  std::string data = space;
  data += '\0';
  data += existing;
  data += '\0';
  data += dry_run ? "true" : "false";
  data += '\0';
  data += body;
  return base::HexLower(base::Sha256(data).substr(0, 16));
}

// Reads an accepted part's answer: an object whose "id" and "status", when present, are texts.
base::Result<ImportAnswer> DecodeAnswer(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v) return base::Fail(base::Wrap("POST /v1/memory/import: bad answer", v.error()));
  if (!v->is_object()) {
    return base::Fail(base::Error("POST /v1/memory/import: bad answer: not a JSON object"));
  }
  ImportAnswer a;
  for (auto [name, field] : {std::pair{"id", &a.id}, std::pair{"status", &a.status}}) {
    const base::json::Value* m = base::json::Member(*v, name);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) {
      return base::Fail(base::Error(std::string("POST /v1/memory/import: bad answer: \"") + name +
                                    "\" is not a string"));
    }
    *field = m->get<std::string>();
  }
  if (const base::json::Value* r = base::json::Member(*v, "report")) a.report = *r;
  return a;
}

// The refusal of a part: "POST /v1/memory/import: HTTP <status> <code> <hint>", code and hint
// empty when the body is no JSON object.
base::Error Refusal(int status, const std::string& body) {
  std::string code, hint;
  if (auto v = base::json::Parse(body); v && v->is_object()) {
    for (auto [name, field] : {std::pair{"code", &code}, std::pair{"hint", &hint}}) {
      const base::json::Value* m = base::json::Member(*v, name);
      if (m && m->is_string()) *field = m->get<std::string>();
    }
  }
  return base::Error("POST /v1/memory/import: HTTP " + std::to_string(status) + " " + code + " " +
                     hint);
}

// Sends the package in parts of at most 8 MiB, one after another, appending each accepted part's
// answer. Fails with "not logged in" before sending anything when there is no session.
base::Status SendPackage(const base::Cancel& c, const std::string& home, const mempkg::Package& pkg,
                         const ImportOptions& o, std::vector<ImportAnswer>& answers) {
  auto manager = std::make_shared<const auth::Manager>(auth::NewManager(home));
  auto session = manager->Load();
  if (!session) return base::Fail(session.error());
  serverapi::Client client;
  client.base = session->server;
  client.tokens = std::make_shared<serverapi::ManagerTokens>(manager);
  client.http = manager->http;
  client.via = "import";

  serverapi::Call call;
  call.method = "POST";
  call.path = std::string(kImportPath);
  call.org = SpaceOrg(c, home, o.space);
  call.query.Set("space", o.space);
  call.query.Set("dry_run", o.dry_run ? "true" : "false");
  if (!o.existing.empty()) call.query.Set("existing", o.existing);
  // Parts of up to 8 MiB, which the server may take a while to apply.
  call.LimitStallsOnly();
  for (const mempkg::Package& part : pkg.Split(mempkg::kMaxBytes)) {
    auto body = mempkg::Compact(mempkg::ToJSON(part));
    if (!body) return base::Fail(base::Wrap("encode the memory package", body.error()));
    call.headers.Set("Idempotency-Key", IdempotencyKey(o.space, o.existing, o.dry_run, *body));
    call.body = std::move(*body);
    auto res = client.Do(c, call);
    if (!res) return base::Fail(res.error());
    auto read = res->ReadUpTo(kMaxAnswer);
    res->Close();
    if (!read) return base::Fail(base::Wrap("POST /v1/memory/import", read.error()));
    const int status = res->status();
    if (status != 200 && status != 201 && status != 202) {
      return base::Fail(Refusal(status, *read));
    }
    auto answer = DecodeAnswer(*read);
    if (!answer) return base::Fail(answer.error());
    answers.push_back(std::move(*answer));
  }
  return {};
}

// The folder read into this machine's notes cache, replacing the space's content there
// (--local), or only into a bundle.
base::Result<importer::Imported> ReadFolder(const IO& io, const Env& env, const ImportOptions& o) {
  importer::Options opts;
  opts.dir = o.from;
  opts.space = o.space;
  opts.trust = o.trust;
  opts.author_type = o.author;
  opts.repo = o.repo;
  opts.subdir = o.subdir;
  // Checked again where they are opened for reading, a link in a path may lead elsewhere by
  // then: the memory folder, the repository and the notes folder in it, detected or given.
  if (!o.from_protected) {
    opts.folder_check.check = [&env](std::string_view opened) { return CheckSource(env, opened); };
  }
  std::optional<OpenCache> cache;
  if (o.local) {
    auto opened = OpenCacheWrite(io, env.lang, *io.err);
    if (!opened) return base::Fail(opened.error());
    cache.emplace(std::move(*opened));
  }
  // Started once the cache's own notice is out: nothing else writes to standard error meanwhile.
  importer::Progress progress;
  opts.progress = &progress;
  ProgressLine line(*io.err, io.err_terminal,
                    ImportProgress(env.lang, progress, !o.repo.empty(), o.local));
  auto got = cache ? importer::Run(base::Cancel(), cache->db(), opts)
                   : importer::Prepare(base::Cancel(), opts);
  line.Finish();
  if (!got && base::Is(got.error(), gitread::kNoGit)) return base::Fail(env.T("cli.mimport.nogit"));
  if (!got) return base::Fail(ImportFailure(env.lang, std::move(got.error())));
  if (cache) got->report.recreated = cache->recreated();
  return got;
}

void PrintText(std::ostream& out, const Env& env, const ImportOptions& o,
               const importer::Imported& got, const std::vector<ImportAnswer>& answers) {
  PrintReport(out, env.lang, got.report);
  std::string text;
  if (const auto& git = got.bundle.source.git) {
    text += env.T("cli.mimport.git", git->repo, git->subdir.empty() ? "." : git->subdir,
                  git->head.substr(0, 7)) +
            "\n";
  }
  if (!o.bundle_out.empty()) text += env.T("cli.mimport.bundle", o.bundle_out) + "\n";
  for (const ImportAnswer& a : answers) text += env.T("cli.mimport.sent", a.id, a.status) + "\n";
  if (o.local) text += env.T("cli.mimport.local") + "\n";
  // Ids and statuses are the server's texts: they must not drive the terminal.
  out << base::EscapeControls(text);
}

base::Status RunImport(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  ImportOptions o{.from = call.String("from"),
                  .space = call.String("space"),
                  .repo = call.String("history-from-git"),
                  .subdir = call.String("git-subdir"),
                  .bundle_out = call.String("bundle-out"),
                  .trust = call.String("trust"),
                  .author = call.String("author"),
                  .existing = call.String("existing"),
                  .json = call.Bool("json"),
                  .local = call.Bool("local"),
                  .dry_run = call.Bool("dry-run"),
                  .from_protected = call.Bool("from-protected")};
  if (auto st = CheckOptions(*env, call.Args()[0], o); !st) return st;

  auto got = ReadFolder(io, *env, o);
  if (!got) return base::Fail(got.error());
  // A package without a single note does nothing on the server but wait for a person to accept
  // it; a mistyped path is far likelier. The local import has its own rule.
  if (!o.local && got->bundle.notes.empty())
    return base::Fail(env->T("cli.mimport.nonotes", o.from));
  const mempkg::Package pkg = mempkg::FromBundle(got->bundle, base::Now());
  if (!o.bundle_out.empty()) {
    if (auto st = pkg.Write(o.bundle_out); !st) return st;
  }

  std::vector<ImportAnswer> answers;
  bool sent = false;
  std::optional<base::Error> send_error;  // returned once the output is written
  if (!o.local) {
    base::Status st = SendPackage(base::Cancel(), env->home, pkg, o, answers);
    if (st) {
      sent = true;
    } else if (serverapi::NoAnswer(st.error())) {
      send_error = base::Error(env->T("cli.mimport.noanswer"));
    } else if (!base::Is(st.error(), auth::kNotLoggedIn)) {
      send_error = std::move(st.error());
    } else if (o.bundle_out.empty()) {
      return base::Fail(env->T("cli.mimport.login"));
    }
  }

  if (o.json) {
    base::json::Value doc = base::json::Value::object();
    doc["bundle"] = o.bundle_out;
    if (const auto& git = got->bundle.source.git) doc["git"] = bundle::ToJSON(*git);
    doc["imports"] = nullptr;
    for (const ImportAnswer& a : answers) doc["imports"].push_back(a.ToJSON());
    doc["report"] = bundle::ToJSON(got->report);
    doc["sent"] = sent;
    if (auto st = WriteJSON(*io.out, doc); !st) return st;
  } else {
    PrintText(*io.out, *env, o, *got, answers);
  }
  if (send_error) return base::Fail(std::move(*send_error));
  return {};
}

}  // namespace

Command NewMemoryImportCommand(const IO& io, std::string_view lang) {
  std::string l(lang);
  return Command("import claude-code --from <folder> --space <space>",
                 i18n::T(lang, "cli.mimport.short"))
      .Long(i18n::T(lang, "cli.mimport.long"))
      .Args(ArgCount::Exactly(1))
      .AddFlag(Flag::String("from", i18n::T(lang, "cli.mimport.flag.from")))
      .AddFlag(Flag::String("space", i18n::T(lang, "cli.import.flag.space")))
      .AddFlag(Flag::String("history-from-git", i18n::T(lang, "cli.mimport.flag.git")))
      .AddFlag(Flag::Bool("from-protected", i18n::T(lang, "cli.mimport.flag.fromprotected")))
      .AddFlag(Flag::String("git-subdir", i18n::T(lang, "cli.mimport.flag.subdir")))
      .AddFlag(Flag::String("bundle-out", i18n::T(lang, "cli.mimport.flag.bundle")))
      .AddFlag(Flag::String("trust", i18n::T(lang, "cli.import.flag.trust"), "medium"))
      .AddFlag(Flag::String("author", i18n::T(lang, "cli.import.flag.author"), "agent"))
      .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
      .AddFlag(Flag::Bool("local", i18n::T(lang, "cli.mimport.flag.local")))
      .AddFlag(Flag::Bool("dry-run", i18n::T(lang, "cli.mimport.flag.dryrun")))
      .AddFlag(Flag::String("existing", i18n::T(lang, "cli.mimport.flag.existing"), "add_version"))
      .Run([io, l](const Call& call) { return RunImport(io, l, call); });
}

}  // namespace kavro::cli
