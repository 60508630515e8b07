// `doctor`: every check of the machine's setup, as lines or one JSON document; exit code 1 when
// a check failed.
#include <ostream>

#include "cli/commands.h"
#include "cli/connect_cmds.h"
#include "cli/selfbin.h"
#include "cli/service_cmds.h"
#include "doctor/doctor.h"
#include "gitinfo/gitinfo.h"
#include "home/home.h"
#include "i18n/i18n.h"

namespace kavro::cli {
namespace {

// Each tag is padded to four characters so the texts line up. A status that is not ok, info or
// warn falls through to FAIL, so an unknown one is shown as a failure.
std::string Tag(std::string_view status) {
  if (status == doctor::kOK) return "ok  ";
  if (status == doctor::kInfo) return "info";
  if (status == doctor::kWarn) return "WARN";
  return "FAIL";
}

base::Status RunDoctor(const IO& io, std::string_view lang, const Call& call) {
  std::string dir;
  // The folder to check is the root of the git repository around the working folder, or the
  // working folder itself outside a repository. If it cannot be read, dir stays empty and the
  // report is still made.
  if (auto wd = io.getwd()) {
    dir = gitinfo::Detect(*wd).root;
    if (dir.empty()) dir = *wd;
  }
  std::string kavro_home;
  if (auto home = home::Dir(io.getenv)) kavro_home = home->dir;
  const service::Manager manager = ServiceManager(io, kavro_home);
  const std::string user_home = io.getenv("HOME");
  const connect::DetectOptions detect =
      DetectOptionsFor(io, user_home, CodexHome(io, user_home));
  // The report gets pointers to the locals manager and detect, so both must stay alive until
  // Collect returns.
  const doctor::Report report = doctor::Collect({.getenv = io.getenv,
                                                 .dir = dir,
                                                 .executable = SelfBin(),
                                                 .lang = std::string(lang),
                                                 .manager = &manager,
                                                 .detect = &detect});
  if (call.Bool("json")) {
    if (auto st = WriteJSON(*io.out, report.ToJSON()); !st) return st;
  } else {
    for (const doctor::Check& c : report.checks)
      *io.out << "[" << Tag(c.status) << "] " << c.text << "\n";
  }
  // Only a failed check sets the exit code; warnings leave it at 0.
  if (doctor::Worst(report.checks) == doctor::kFail) return base::Fail(ExitCode(1));
  return {};
}

}  // namespace

Command NewDoctorCommand(const IO& io, std::string_view lang) {
  // The handler runs after this function returned, so it captures its own copy of the language.
  const std::string l(lang);
  Command cmd("doctor", i18n::T(lang, "cli.doctor.short"));
  cmd.AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json"))).Run([io, l](const Call& call) {
    return RunDoctor(io, l, call);
  });
  return cmd;
}

}  // namespace kavro::cli
