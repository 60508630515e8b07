#include <zlib.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "httpc/lines.h"
#include "serverapi/client.h"

namespace kavro::serverapi {

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kMaxLine = 16 << 20;

// A gzip stream whose first header cannot be read: a decoding error, not a read failure.
inline constexpr base::Kind kBadGzipHeader{"gzip: invalid header"};

// The answer body, gunzipped when its first two bytes are gzip's magic, whatever the headers say.
// Members that follow one another are read as one stream.
class BodySource {
 public:
  explicit BodySource(httpc::Response& res) : res_(res), in_(kReadBuffer, '\0') {}
  ~BodySource() {
    if (gzip_) inflateEnd(&z_);
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  base::Result<size_t> Read(char* buf, size_t size) {
    if (!sniffed_) {
      if (auto st = Sniff(); !st) return base::Fail(st.error());
    }
    if (!gzip_) {
      if (in_at_ < in_len_) {
        const size_t n = std::min(size, in_len_ - in_at_);
        std::memcpy(buf, in_.data() + in_at_, n);
        in_at_ += n;
        return n;
      }
      return Raw(buf, size);
    }
    return Gunzip(buf, size);
  }

  // Bytes of the body read so far, as sent.
  uint64_t raw_bytes() const { return raw_bytes_; }

 private:
  base::Result<size_t> Raw(char* buf, size_t size) {
    auto n = res_.Read(buf, size);
    if (n) raw_bytes_ += *n;
    return n;
  }

  base::Status Sniff() {
    sniffed_ = true;
    while (in_len_ < 2) {
      auto n = Raw(in_.data() + in_len_, in_.size() - in_len_);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      in_len_ += *n;
    }
    if (in_len_ < 2 || static_cast<unsigned char>(in_[0]) != 0x1f ||
        static_cast<unsigned char>(in_[1]) != 0x8b) {
      return {};
    }
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot start decoder");
    gzip_ = true;
    std::memset(&header_, 0, sizeof header_);
    inflateGetHeader(&z_, &header_);
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(in_len_);
    return {};
  }

  base::Result<size_t> Gunzip(char* buf, size_t size) {
    for (;;) {
      if (z_.avail_in == 0 && !raw_end_) {
        auto n = Raw(in_.data(), in_.size());
        if (!n) return base::Fail(n.error());
        if (*n == 0) raw_end_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      if (member_done_) {
        if (z_.avail_in == 0) return size_t{0};
        inflateReset(&z_);  // another member follows
        member_done_ = false;
      }
      if (z_.avail_in == 0) return base::Fail("gzip: unexpected end of data");
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(size);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t made = size - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        first_header_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        if (!first_header_ && header_.done == 0) {
          return base::Fail(kBadGzipHeader, "gzip: invalid header");
        }
        return base::Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      }
      if (header_.done != 0) first_header_ = true;
      if (made > 0) return made;
    }
  }

  httpc::Response& res_;
  std::string in_;
  size_t in_len_ = 0;  // bytes read while sniffing
  size_t in_at_ = 0;   // of those, how many a plain body handed out
  bool sniffed_ = false;
  bool gzip_ = false;
  z_stream z_;
  gz_header header_;
  bool first_header_ = false;  // the first member's header was read
  bool raw_end_ = false;
  bool member_done_ = false;
  uint64_t raw_bytes_ = 0;
};

// The error of a bootstrap given up at its ceiling, which `ceiling` names.
base::Error CeilingError(std::string_view ceiling) {
  return base::Error(kBootCeiling, base::Sprintf("bootstrap given up at its ceiling of %s: the "
                                                 "server sent no end line by then",
                                                 ceiling));
}

// How long a bootstrap may take (BootCeiling): from its start on, its ceiling's time and a second
// more for each row_rate bytes of row text it brought.
class BootClock {
 public:
  explicit BootClock(const BootCeiling& ceiling) : ceiling_(ceiling), start_(base::Clock::now()) {}

  void Brought(uint64_t row_bytes) { row_bytes_ += row_bytes; }

  // When the bootstrap is given up, as far as it came.
  base::Clock::time_point Deadline() const { return start_ + ceiling_.time + Earned(); }

  // The time it was allowed, as its error names it.
  std::string Allowed() const {
    if (Earned() == std::chrono::milliseconds(0)) return base::FormatDuration(ceiling_.time);
    return base::Sprintf("%s and %s for its %.1f MB of rows (a second for each %.1f kB)",
                         base::FormatDuration(ceiling_.time), base::FormatDuration(Earned()),
                         static_cast<double>(row_bytes_) / 1e6,
                         static_cast<double>(ceiling_.row_rate) / 1e3);
  }

 private:
  std::chrono::milliseconds Earned() const {
    if (ceiling_.row_rate == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(row_bytes_ * 1000 / ceiling_.row_rate);
  }

  const BootCeiling ceiling_;
  const base::Clock::time_point start_;
  uint64_t row_bytes_ = 0;
};

base::Error ReadFailure(const base::Cancel& cancel, base::Error cause) {
  if (auto ended = cancel.Err()) return *ended;
  return MakeNetError(std::move(cause));
}

// Collects a whole bootstrap, for the refetches of one group or model.
class SnapshotSink : public BootSink {
 public:
  base::Status Header(BootLine header) override {
    snap.header = std::move(header);
    return {};
  }
  base::Status Rows(std::vector<BootLine>& rows, const BootProgress&) override {
    std::move(rows.begin(), rows.end(), std::back_inserter(snap.rows));
    return {};
  }

  Snapshot snap;
};

}  // namespace

base::Result<Snapshot> Client::Bootstrap(const base::Cancel& cancel, std::string_view org,
                                         const std::vector<std::string>& groups,
                                         const std::vector<std::string>& models,
                                         const BootCeiling& ceiling) const {
  SnapshotSink sink;
  if (auto st = StreamBootstrap(cancel, org, groups, models, sink, ceiling); !st) {
    return base::Fail(st.error());
  }
  return std::move(sink.snap);
}

base::Status Client::StreamBootstrap(const base::Cancel& cancel, std::string_view org,
                                     const std::vector<std::string>& groups,
                                     const std::vector<std::string>& models, BootSink& sink,
                                     const BootCeiling& ceiling) const {
  // A server may send lines for ever: the ceiling ends it when its rows come too slowly for the
  // time it took, or when it sent too much.
  BootClock clock(ceiling);
  Call call{.path = "/v1/sync/bootstrap", .org = std::string(org)};
  if (!groups.empty()) call.query.Set("groups", base::JoinStrings(groups, ","));
  if (!models.empty()) call.query.Set("models", base::JoinStrings(models, ","));
  call.headers.Set("Accept", "application/x-ndjson");
  // A bootstrap may take long on a slow link: it fails only when its transfer stalls.
  call.LimitStallsOnly();
  auto res = Do(cancel, call);
  if (!res) return base::Fail(res.error());
  if (res->status() != 200) return base::Fail(MakeProblemError(ProblemFrom(*res)));

  BodySource body(*res);
  // The read deadline ends a wait for bytes that do not come; the test of each line, a stream
  // whose bytes come on time but bring too few rows.
  httpc::LineReader lines(
      [&](char* buf, size_t size) {
        res->SetReadDeadline(clock.Deadline());
        return body.Read(buf, size);
      },
      kMaxLine);
  std::vector<BootLine> batch;
  size_t batch_bytes = 0;
  BootProgress progress;
  auto hand_on = [&]() -> base::Status {
    progress.bytes = body.raw_bytes();
    auto st = sink.Rows(batch, progress);
    batch.clear();
    batch_bytes = 0;
    return st;
  };
  bool header = false;
  bool end = false;
  uint64_t text_bytes = 0;
  for (;;) {
    auto line = lines.Next();
    if (line && !*line) break;  // the body's end, however late
    if (!cancel.Done() && base::Clock::now() >= clock.Deadline()) {
      return base::Fail(CeilingError(clock.Allowed()));
    }
    if (!line) {
      if (base::Is(line.error(), kBadGzipHeader)) return base::Fail(line.error());
      return base::Fail(ReadFailure(cancel, line.error()));
    }
    text_bytes += (*line)->size() + 1;
    if (text_bytes > ceiling.bytes) {
      return base::Fail(
          CeilingError(base::Sprintf("%.1f MB of text", static_cast<double>(ceiling.bytes) / 1e6)));
    }
    const std::string_view text = base::TrimSpace(**line);
    if (text.empty()) continue;
    auto doc = base::json::Parse(text);
    if (!doc) return base::Fail(base::Wrap("bootstrap: bad line", doc.error()));
    auto boot = ReadBootLine(*doc);
    if (!boot) return base::Fail(base::Wrap("bootstrap: bad line", boot.error()));
    if (boot->type == "header") {
      if (!batch.empty()) {
        if (auto st = hand_on(); !st) return st;
      }
      if (auto st = sink.Header(std::move(*boot)); !st) return st;
      header = true;
    } else if (boot->type == "row") {
      if (!header) return base::Fail("bootstrap: row before header");
      batch.push_back(std::move(*boot));
      batch_bytes += text.size();
      clock.Brought(text.size());
      ++progress.rows;
      if (batch.size() >= kBootBatchRows || batch_bytes >= kBootBatchBytes) {
        if (auto st = hand_on(); !st) return st;
      }
    } else if (boot->type == "end") {
      if (boot->rows != progress.rows) return base::Fail(ErrBootstrapBroken());
      end = true;
    }
  }
  res->Close();
  if (!header || !end) return base::Fail(ErrBootstrapBroken());
  if (!batch.empty()) return hand_on();
  return {};
}

}  // namespace kavro::serverapi
