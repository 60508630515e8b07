// The report's JSON document, as the desktop app reads it.
#include <nlohmann/json.hpp>

#include "doctor/doctor.h"

namespace kavro::doctor {

base::json::Value Check::ToJSON() const {
  return base::json::Value{{"id", id}, {"status", status}, {"text", text}};
}

base::json::Value ServiceInfo::ToJSON() const {
  base::json::Value v = status.ToJSON();
  base::json::PutIfNotEmpty(v, "error", error);
  return v;
}

base::json::Value DaemonInfo::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  v["answers"] = answers;
  v["socket"] = socket;
  base::json::PutIfNotEmpty(v, "version", version);
  if (pid != 0) v["pid"] = pid;
  if (!access.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const daemon::FolderAccess& a : access) {
      list.push_back(base::json::Value{{"path", a.path}, {"access", a.access}});
    }
    v["access"] = std::move(list);
  }
  return v;
}

base::json::Value Report::ToJSON() const {
  base::json::Value v = base::json::Value::object();
  v["version"] = version;
  v["status"] = status;
  base::json::Value list = base::json::Value::array();
  for (const Check& c : checks) list.push_back(c.ToJSON());
  v["checks"] = std::move(list);
  if (service) v["service"] = service->ToJSON();
  v["daemon"] = daemon.ToJSON();
  return v;
}

}  // namespace kavro::doctor
