// Writes a whole bootstrap into the replica while it arrives, so that it is never held whole:
// each header is handed on with the participant's memory access for its groups, each batch of
// rows is kept apart in a transaction of its own, on a thread of its own while the next batch
// arrives (on the stream's thread when no thread can be made), and how far it came goes to the
// log at most every few seconds. The caller begins it with PageWriter::BeginBootstrap and, once
// the stream ended whole, ends it with Finish and then PageWriter::FinishBootstrap.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/cancel.h"
#include "base/timefmt.h"
#include "replica/pages.h"
#include "serverapi/client.h"

namespace kavro::syncer {

class BootWriter : public serverapi::BootSink {
 public:
  using AccessFor =
      std::function<base::Result<replica::AccessRead>(const std::vector<std::string>& groups)>;
  using Log = std::function<void(std::string_view line)>;

  BootWriter(replica::PageWriter& writer, base::Cancel cancel, AccessFor access_for, Log log);
  // Waits for the batch still being kept; its outcome is dropped.
  ~BootWriter() override;
  BootWriter(const BootWriter&) = delete;
  BootWriter& operator=(const BootWriter&) = delete;

  base::Status Header(serverapi::BootLine header) override;
  base::Status Rows(std::vector<serverapi::BootLine>& rows,
                    const serverapi::BootProgress& progress) override;

  // Waits for the last batch handed on to be kept: its failure is the bootstrap's.
  base::Status Finish();

  // The access read made for the last header; none before a header.
  const std::optional<replica::AccessRead>& access() const { return access_; }
  // The last header's sync id.
  int64_t sync_id() const { return sync_id_; }
  // How far the bootstrap came, as of the last batch of rows handed on.
  const serverapi::BootProgress& progress() const { return progress_; }

 private:
  replica::PageWriter& writer_;
  const base::Cancel cancel_;
  const AccessFor access_for_;
  const Log log_;
  std::optional<replica::AccessRead> access_;
  int64_t sync_id_ = 0;
  serverapi::BootProgress progress_;
  base::Async<base::Status> keeping_;  // the batch being kept, if any
  base::Clock::time_point logged_;
};

}  // namespace kavro::syncer
