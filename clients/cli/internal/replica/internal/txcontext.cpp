/*
 * Runs a write transaction's statements under its cancel token and collects in TxState the rows to
 * recompute and the resets to announce.
 */
#include "replica/internal/txcontext.h"

#include "replica/internal/core.h"

namespace kavro::replica::internal {

base::Result<base::sqlite::ExecResult> TxContext::Exec(std::string_view sql,
                                                       const base::sqlite::Args& args) {
  return sql_.Exec(cancel_, sql, args);
}

base::Status TxContext::Run(std::string_view sql, const base::sqlite::Args& args) {
  if (auto r = sql_.Exec(cancel_, sql, args); !r) return base::Fail(std::move(r.error()));
  return {};
}

base::SysTime TxContext::Now() const { return core_.Now(); }

const Identity& TxContext::Ident() {
  // Later calls return the kept copy, so one transaction works with one identity throughout.
  if (!identity_) identity_ = core_.ReadIdentity(cancel_);
  return *identity_;
}

void TxContext::MarkDirty(Target t) {
  // The set takes a copy, so t can still be moved; marking A, B, A leaves the order A, B.
  if (state_.dirty.insert(t).second) state_.order.push_back(std::move(t));
}

void TxContext::Reset(std::string_view org_id, std::string_view reason) {
  state_.resets.push_back({std::string(org_id), std::string(reason)});
}

}  // namespace kavro::replica::internal
