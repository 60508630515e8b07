/*
 * Maps each tool name an agent can call to the function that answers it, in one table built on the
 * first call and shared by reference afterwards. `Whoami` takes no arguments, so a lambda drops
 * them to fit the common signature.
 */
#include "memtools/internal/tools.h"

#include "memtools/internal/write.h"
#include "memtools/memtools.h"

namespace kavro::memtools {

const toolrun::Toolset& Tools() {
  static const toolrun::Toolset kTools = {
      .tools = {
          {"kavro_whoami",
           [](const base::Cancel& c, const Env& env, std::string_view) { return Whoami(c, env); }},
          {"memory_context", MemoryContext},
          {"memory_spaces", MemorySpaces},
          {"memory_search", MemorySearch},
          {"memory_index", MemoryIndex},
          {"memory_get", MemoryGet},
          {"memory_history", MemoryHistory},
          {"memory_write", MemoryWrite},
          {"memory_propose", MemoryPropose},
          {"memory_link", MemoryLink},
          {"memory_archive", MemoryArchive},
      }};
  return kTools;
}

}  // namespace kavro::memtools
