// The account's organisations and memory for the desktop app: the reads of spaces, notes,
// proposals and bindings straight from the replica, and the import of a memory package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "localapi/internal/context.h"
#include "replica/store.h"

namespace kavro::localapi {

class MemoryRoutes {
 public:
  explicit MemoryRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleOrgs(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSpaces(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSpace(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleNotes(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleNote(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProposals(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleProposal(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleBindings(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  // Answers {"items": row views} of the model's rows under condition (fixed SQL text, every
  // outside value a "?" of args), in the order the fixed order clause gives.
  void RowViews(httpserver::Request& r, httpserver::ResponseWriter& w, std::string_view model,
                std::string_view condition, const base::sqlite::Args& args, std::string_view order);
  // Answers the row view of the model's row with the path's id, with the note's links when
  // with_links; 404 naming what when there is no such row.
  void OneRow(httpserver::Request& r, httpserver::ResponseWriter& w, std::string_view model,
              std::string_view what, bool with_links);

  const Context& ctx_;
};

// POST /v1/memory/import: the checks, then the package (without its folder path) forwarded to
// the server, answering the counts or the server's refusal.
class ImportRoutes {
 public:
  explicit ImportRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleMemoryImport(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  void SendImport(httpserver::Request& r, httpserver::ResponseWriter& w,
                  const replica::Space& space, base::json::Value package, int64_t skipped);

  const Context& ctx_;
};

// The participants whose access the spaces show, in order: "human" and "agent" while the
// person's session loads, else "agent" alone.
std::vector<std::string> Prefer(const Context& ctx);
// The replica's spaces as Prefer's participants see them; counts says whether the spaces'
// active notes are counted.
base::Result<replica::SpaceIndex> Index(const Context& ctx, const base::Cancel& c,
                                        replica::NoteCounts counts);

}  // namespace kavro::localapi
