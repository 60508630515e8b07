/*
 * Decides which memory spaces a tool call reads and writes, and carries that decision between
 * calls in a signed handle. ResolveSession is the way in: it takes a handle that verifies, and
 * otherwise turns the folder, the bindings and the space override into a session through
 * SessionFromRequest. SignContext and VerifyContext are a pair that store row ids, not spaces, so
 * a handle is read against the current index. Problems with the choice of space travel as notices
 * beside the session, not as errors.
 */
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "memtools/internal/tools.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

base::json::Value AmbiguousNotice(const std::vector<std::string>& candidates) {
  std::string listed;
  for (const std::string& c : candidates) listed += (listed.empty() ? "" : ", ") + c;
  return {{"code", "space_ambiguous"},
          {"message", "Several spaces match this folder: " + listed +
                          "; writes become proposals until KAVRO_SPACE or .kavro/config.toml "
                          "picks one."},
          {"candidates", candidates}};
}

base::json::Value UnboundNotice() {
  return {{"code", "folder_unbound"},
          {"message",
           "This folder is not bound to a space; the personal space is used. Bind it: kavro "
           "memory bind."}};
}

// Rounds down to the whole second, so a handle that expires at 00:00:00 is still checked as
// 00:00:00 when the clock says 00:00:00.999.
int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

base::json::Value SpaceRef(const replica::Space& space) {
  return {{"id", space.row.id},
          {"org", space.org.slug},
          {"slug", space.Slug()},
          {"name", space.Name()},
          {"kind", space.Kind()}};
}

// An ambiguous selector is answered with its candidates, so the caller can pick one and retry; any
// other failure to resolve is reported as not found.
OrProblem<replica::Space> ResolveSelector(const replica::SpaceIndex& index,
                                          std::string_view selector) {
  base::Result<replica::Space> space = index.Resolve(selector);
  if (space) return std::move(*space);
  if (const replica::Ambiguous* amb = base::As<replica::Ambiguous>(space.error())) {
    return tl::unexpected(MakeProblem("Ambiguous space", 409, "space_ambiguous",
                                      "Pass the space as `org/slug`.",
                                      {{"candidates", amb->candidates}}));
  }
  return tl::unexpected(MakeProblem("Space not found", 404, "space_not_found",
                                    "Call memory_spaces to see the available spaces.",
                                    {{"space", selector}}));
}

base::Result<SignedContext> SignContext(const base::Cancel& c, const Env& env,
                                        const Session& session) {
  base::Result<std::string> key = ContextKey(c, env);
  if (!key) return base::Fail(key.error());
  // The time is floored before the life is added, so the returned expiry and the signed one name
  // the same second. With a twelve-hour life, signing at 12:00:00.750 gives 00:00:00.
  const base::SysTime expires = std::chrono::floor<std::chrono::seconds>(env.Now()) + kContextLife;
  ContextClaims claims{.why = session.reason,
                       .detail = session.detail,
                       .candidates = session.candidates,
                       .exp = UnixSeconds(expires)};
  if (session.write) claims.write = session.write->row.id;
  for (const replica::Space& s : session.read) claims.read.push_back(s.row.id);
  return SignedContext{SignClaims(*key, claims), expires};
}

// Returns nothing, without a reason, when the key can't be had or the claims don't verify. Spaces
// that have left the index since the signing are dropped while the others keep their order, so a
// valid handle can yield a session with no write space.
std::optional<Session> VerifyContext(const base::Cancel& c, const Env& env, std::string_view handle,
                                     const replica::SpaceIndex& index) {
  base::Result<std::string> key = ContextKey(c, env);
  if (!key) return std::nullopt;
  std::optional<ContextClaims> claims = VerifyClaims(*key, handle, UnixSeconds(env.Now()));
  if (!claims) return std::nullopt;
  Session session{
      .reason = claims->why, .detail = claims->detail, .candidates = claims->candidates};
  if (const replica::Space* w = claims->write.empty() ? nullptr : index.ByID(claims->write)) {
    session.write = *w;
  }
  for (const std::string& id : claims->read) {
    if (const replica::Space* r = index.ByID(id)) session.read.push_back(*r);
  }
  return session;
}

ResolvedSession SessionFromRequest(const base::Cancel& c, const Env& env,
                                   const startctx::Request& req, const replica::SpaceIndex& index) {
  // Bindings that can't be read count as none, so the call goes on with the remaining signals.
  base::Result<std::vector<cache::Binding>> bindings = env.store->cache().Bindings(c);
  const startctx::Resolution res =
      startctx::Resolve(req, bindings ? *bindings : std::vector<cache::Binding>{});
  ResolvedSession out{.session = {.reason = res.reason, .detail = res.detail},
                      .notices = base::json::Value::array()};
  Session& s = out.session;
  for (const std::string& key : res.candidates) {
    const replica::Space* known = index.ByKey(key);
    // A candidate the index doesn't know is still listed, by its raw key.
    s.candidates.push_back(known ? known->qualified : key);
  }
  for (const std::string& key : res.read) {
    if (const replica::Space* r = index.ByKey(key)) s.read.push_back(*r);
  }
  // Returns before a write space is set, which leaves the session readable but with nowhere to
  // write directly. The read spaces are already filled in.
  if (res.reason == startctx::kReasonAmbiguous) {
    out.notices.push_back(AmbiguousNotice(s.candidates));
    return out;
  }
  if (const replica::Space* w = index.ByKey(res.write)) {
    s.write = *w;
  } else if (!res.write.empty()) {
    // The value may be a selector and not a key: a space with the key "tools" is also reachable as
    // "acme/tools". If that fails as well, the write space stays empty.
    if (base::Result<replica::Space> found = index.Resolve(res.write)) s.write = std::move(*found);
  }
  if (res.reason == startctx::kReasonDefault) out.notices.push_back(UnboundNotice());
  return out;
}

// A handle that verifies settles the matter: the folder, its bindings and the space override are
// not looked at. One that doesn't verify is passed over without a notice.
ResolvedSession ResolveSession(const base::Cancel& c, const Env& env,
                               const replica::SpaceIndex& index, std::string_view context_id) {
  if (!context_id.empty()) {
    if (std::optional<Session> s = VerifyContext(c, env, context_id, index)) {
      return {std::move(*s), base::json::Value::array()};
    }
  }
  startctx::Request req = startctx::NewRequestCtx(env.git, ClientOr(env), env.cwd);
  req.space = env.space_override;
  return SessionFromRequest(c, env, req, index);
}

}  // namespace kavro::memtools
