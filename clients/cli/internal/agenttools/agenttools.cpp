/*
 * Builds the toolset list once and lends every caller a view of it.
 */
#include "agenttools/agenttools.h"

#include "memtools/memtools.h"
#include "tracktools/tracktools.h"

namespace kavro::agenttools {

std::span<const toolrun::Toolset* const> Toolsets() {
  // Static because the returned span owns nothing and must outlive the call.
  static const toolrun::Toolset* const kToolsets[] = {&memtools::Tools(), &tracktools::Tools()};
  return kToolsets;
}

}  // namespace kavro::agenttools
