#include "replica/store.h"

#include <charconv>

#include "cache/cache.h"
#include "replica/store_internal.h"

namespace kavro::replica {
namespace {

// The bus of a new store starts this far above the stored number, so that numbers issued by a
// process that ended without Close are not issued again.
constexpr int64_t kSeqGap = 1000;

// A missing or unreadable number counts as 0.
int64_t ParseSeq(std::string_view text) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return n;
}

int64_t ReadSeq(base::sqlite::Querier& q) {
  std::string text;
  base::Cancel c;
  (void)q.QueryRow(c, kSQLMetaRead, {kMetaEventSeq},
                   [&](const base::sqlite::Row& row) { text = row.Text(0); });
  return ParseSeq(text);
}

}  // namespace

base::Error ErrWiped() { return base::Error(kWiped, std::string(kWipedText)); }
base::Error ErrNotFound() { return base::Error(kNotFound, "not found"); }

base::Result<std::unique_ptr<Store>> Open(const std::string& path) {
  auto writer = cache::OpenWrite(path);
  if (!writer) return base::Fail(std::move(writer.error()));
  std::unique_ptr<Store> s(new Store());
  s->path_ = path;
  s->cw_ = std::make_unique<cache::DB>(std::move(writer->db));
  s->w_ = s->cw_->SQL();
  s->clock = [] { return base::Now(); };
  // On a failure the store's destructor closes the writer again.
  if (auto st = s->migrate(writer->recreated); !st) return base::Fail(std::move(st.error()));
  auto reader = cache::OpenRead(path);
  if (!reader) return base::Fail(std::move(reader.error()));
  s->cr_ = std::make_unique<cache::DB>(std::move(*reader));
  s->r_ = s->cr_->SQL();
  s->bus_ = std::make_unique<Bus>(ReadSeq(*s->w_) + kSeqGap);
  return s;
}

Store::~Store() {
  if (cw_) (void)Close();
}

base::Status Store::Close() {
  std::call_once(closed_, [this] { close_status_ = closeOnce(); });
  return close_status_;
}

base::Status Store::closeOnce() {
  if (bus_) {
    // Never fenced: the sequence must keep growing across a wipe.
    int64_t next = bus_->Seq() + 1;
    if (ReadSeq(*w_) < next) {
      base::Cancel c;
      (void)w_->Exec(c, kSQLMetaUpsert, {kMetaEventSeq, std::to_string(next)});
    }
  }
  std::vector<base::Error> errs;
  if (cr_) {
    if (auto st = cr_->Close(); !st) errs.push_back(std::move(st.error()));
  }
  if (cw_) {
    if (auto st = cw_->Close(); !st) errs.push_back(std::move(st.error()));
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

base::SysTime Store::now() const { return clock ? clock() : base::Now(); }

}  // namespace kavro::replica
