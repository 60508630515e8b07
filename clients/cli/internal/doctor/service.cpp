// The operating-system service that keeps the daemon running, as the diagnostics see it.
#include "doctor/internal/steps.h"

namespace kavro::doctor {
namespace {

// The first matching branch wins and adds the one check, so the order matters: a needed approval
// hides every later state, and a missing binary is reported before the running state is looked at.
void StateCheck(Diagnosis& run, const service::Status& st) {
  if (st.requires_approval) {
    run.Add("service", kWarn, "doctor.service.approval");
  } else if (!st.installed && !st.loaded) {
    run.Add("service", kInfo, "doctor.service.none");
  } else if (!st.bin.empty() && !st.bin_exists) {
    // An empty bin skips this branch, so it fails only when a path was reported and nothing exists
    // there.
    run.Add("service", kFail, "doctor.service.nobin", st.bin);
  } else if (st.method == "app") {
    if (st.running) {
      run.Add("service", kOK, "doctor.service.app.ok", st.pid, st.bin);
    } else {
      run.Add("service", kWarn, "doctor.service.app.stopped", st.log_dir);
    }
  } else if (st.loaded && st.running) {
    run.Add("service", kOK, "doctor.service.ok", st.platform, st.name, st.pid, st.bin);
  } else if (st.loaded) {
    run.Add("service", kWarn, "doctor.service.stopped", st.name, st.log_dir);
  } else {
    // Only a service that is installed but not loaded gets here, since the second branch took the
    // case where both are false.
    run.Add("service", kWarn, "doctor.service.notloaded", st.file);
  }
}

}  // namespace

void ServiceChecks(Diagnosis& run, const service::StatusReport& got) {
  // The status goes into the report first, so the section is there even when an error ends the
  // step early.
  ServiceInfo& info = run.report.service.emplace(ServiceInfo{.status = got.status});
  if (got.error) {
    if (const auto* unsupported = base::As<service::UnsupportedError>(*got.error)) {
      run.Add("service", kInfo, "doctor.service.unsupported", unsupported->os);
      return;
    }
    // An unsupported system has returned by now and leaves this text empty; the two cases below
    // both keep it.
    info.error = got.error->message;
    if (const auto* session = base::As<service::NoUserSessionError>(*got.error)) {
      run.Add("service", kInfo, "doctor.service.nosession", session->detail);
      return;
    }
    run.Add("service", kInfo, "doctor.service.unknown", *got.error);
    return;
  }
  const service::Status& st = info.status;
  if (st.login_item && st.login_item->error && st.method == "legacy") {
    const service::LoginItemError& e = *st.login_item->error;
    run.Add("service", kInfo, "doctor.service.apperror", e.domain, e.code, e.message);
  }
  // This does not return, so a leftover file is reported in addition to the state that StateCheck
  // finds.
  if (!st.legacy_file.empty())
    run.Add("service", kWarn, "doctor.service.legacyleft", st.legacy_file);
  StateCheck(run, st);
}

}  // namespace kavro::doctor
