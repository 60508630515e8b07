#include "syncer/internal/bootwriter.h"

#include "base/format.h"

namespace kavro::syncer {
namespace {

using serverapi::BootLine;
using serverapi::BootProgress;

// The least time between two progress lines of one bootstrap.
constexpr auto kProgressEvery = std::chrono::seconds(5);

}  // namespace

BootWriter::BootWriter(replica::PageWriter& writer, base::Cancel cancel, AccessFor access_for,
                       Log log)
    : writer_(writer),
      cancel_(std::move(cancel)),
      access_for_(std::move(access_for)),
      log_(std::move(log)),
      logged_(base::Clock::now()) {}

base::Status BootWriter::Header(BootLine header) {
  access_.reset();
  auto access = access_for_(header.groups);
  if (!access) return base::Fail(std::move(access.error()));
  replica::Snapshot head{.sync_id = header.sync_id,
                         .groups = std::move(header.groups),
                         .models = std::move(header.models),
                         .schema_hashes = std::move(header.schema_hashes)};
  writer_.BootstrapHeader(head, *access);
  access_ = std::move(*access);
  sync_id_ = head.sync_id;
  return {};
}

base::Status BootWriter::Rows(std::vector<BootLine>& rows, const BootProgress& progress) {
  batch_.clear();
  for (BootLine& line : rows) {
    batch_.push_back({std::move(line.group), std::move(line.model), std::move(line.row)});
  }
  auto st = writer_.StageRows(cancel_, batch_);
  batch_.clear();
  if (!st) return st;
  if (const auto now = base::Clock::now(); now - logged_ >= kProgressEvery) {
    logged_ = now;
    log_(base::Sprintf("bootstrap: %d rows, %.1f MB so far", progress.rows,
                       static_cast<double>(progress.bytes) / 1e6));
  }
  return {};
}

}  // namespace kavro::syncer
