#include "replica/id.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/uuid.h"

namespace kavro::replica {

std::string NewID() {
  if (auto id = base::uuid::NewV7()) return std::move(*id);
  if (auto id = base::uuid::NewV4()) return std::move(*id);
  // Without any secure random source no id is safe to hand out.
  std::fputs("kavro: no secure random source\n", stderr);
  std::abort();
}

}  // namespace kavro::replica
