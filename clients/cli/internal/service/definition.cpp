/*
 * Builds the daemon's unit definition and command line from given paths, and finds the app bundle
 * around a property list by path text alone.
 */
#include "service/definition.h"

#include "base/path.h"
#include "base/strings.h"

namespace kavro::service {

UnitDefinition DefaultUnitDefinition(std::string_view bin, std::string_view kavro_home) {
  return UnitDefinition{std::string(bin), std::string(kavro_home),
                        base::path::Join(kavro_home, "logs"), ""};
}

std::vector<std::string> DaemonArgs(std::string_view bin, std::string_view log_dir) {
  return {std::string(bin), "daemon", "run", "--log-dir", std::string(log_dir)};
}

std::string AppBundleOf(std::string_view plist_path) {
  if (plist_path.empty()) return "";
  std::string agents = base::path::Dir(plist_path);
  std::string library = base::path::Dir(agents);
  std::string contents = base::path::Dir(library);
  // These three folder names must match in letter case, unlike the suffix below:
  // /A/K.APP/Contents/Library/LaunchAgents/x.plist gives /A/K.APP, while a folder named contents
  // gives empty text.
  if (base::path::Base(agents) != "LaunchAgents" || base::path::Base(library) != "Library" ||
      base::path::Base(contents) != "Contents") {
    return "";
  }
  std::string bundle = base::path::Dir(contents);
  if (!base::ToLowerASCII(bundle).ends_with(".app")) return "";
  return bundle;
}

}  // namespace kavro::service
