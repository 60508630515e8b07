#include "syncer/internal/bootwriter.h"

#include "base/format.h"
#include "base/limits.h"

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

// keeping_ waits for its thread: its outcome (an error, or what it threw) is of no use any more.
BootWriter::~BootWriter() = default;

base::Status BootWriter::Header(BootLine header) {
  // The rows before a header are kept under the header before it.
  if (auto st = Finish(); !st) return st;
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
  if (auto st = Finish(); !st) return st;
  progress_ = progress;
  std::vector<replica::SnapshotRow> batch;
  batch.reserve(rows.size());
  for (BootLine& line : rows) {
    batch.push_back({std::move(line.group), std::move(line.model), std::move(line.row)});
  }
  // The batch is kept on a thread of its own while the stream reads and decodes the next one; the
  // rows are written as JSON, which walks them as deep as the server nested them.
  keeping_ = base::Async<base::Status>::Start(
      {.name = "sync-boot-keep", .stack_bytes = base::kWorkerStackBytes},
      [this, batch = std::move(batch)] { return writer_.StageRows(cancel_, batch); });
  if (const auto now = base::Clock::now(); now - logged_ >= kProgressEvery) {
    logged_ = now;
    log_(base::Sprintf("bootstrap: %d rows, %.1f MB so far", progress.rows,
                       static_cast<double>(progress.bytes) / 1e6));
  }
  return {};
}

base::Status BootWriter::Finish() {
  if (!keeping_.Valid()) return {};
  return keeping_.Get();
}

}  // namespace kavro::syncer
