// toml++'s compiled part, built once here. Every other file includes its headers without the
// implementation (TOML_HEADER_ONLY=0 comes with kavro_base_toml), and no shared toml++ library is
// loaded when the program starts.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
