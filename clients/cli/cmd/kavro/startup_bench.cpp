// How long `kavro hook` takes from its start to its exit, beside a bare program. AI clients run
// it on every hook event, and it should cost at most 1.5 times /bin/true. The two run in turns, so
// a moment when the machine is busier slows both alike; the counters are both medians and their
// ratio, of the time from start to exit and of the processor time the child used (user and
// system). On a busy machine the first mostly measures waiting for a processor, which both pay
// alike, and the ratio shrinks towards 1; the second still compares the work of the two starts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The executable built beside the benchmarks, unless KAVRO_BINARY names another.
std::string KavroPath() {
  const char* env = std::getenv("KAVRO_BINARY");
  return env && *env ? env : KAVRO_RELEASE_BINARY;
}

struct Run {
  Clock::duration wall;  // from the start to the reaping
  Clock::duration cpu;   // the child's user and system time
};

// Runs argv with standard input from an empty pipe, as a client that sends no event, and the
// outputs on /dev/null. Returns nothing when the program did not start or did not exit with 0.
std::optional<Run> TimeRun(const std::vector<std::string>& argv) {
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
  close(input[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto took = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto time = [](const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  return Run{took, time(usage.ru_utime) + time(usage.ru_stime)};
}

double MedianMicros(std::vector<Clock::duration> times) {
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  return std::chrono::duration<double, std::micro>(*middle).count();
}

void BM_HookStartBesideTrue(benchmark::State& state) {
  const std::vector<std::string> bare = {"/bin/true"};
  const std::vector<std::string> hook = {KavroPath(), "hook"};
  std::vector<Clock::duration> bare_times, hook_times, bare_cpu, hook_cpu;
  for (auto _ : state) {
    auto b = TimeRun(bare);
    auto h = TimeRun(hook);
    if (!b || !h) {
      state.SkipWithError(("cannot run " + hook[0] + " hook or /bin/true").c_str());
      return;
    }
    bare_times.push_back(b->wall);
    hook_times.push_back(h->wall);
    bare_cpu.push_back(b->cpu);
    hook_cpu.push_back(h->cpu);
  }
  const double bare_us = MedianMicros(bare_times);
  const double hook_us = MedianMicros(hook_times);
  state.counters["true_median_us"] = bare_us;
  state.counters["hook_median_us"] = hook_us;
  state.counters["ratio"] = hook_us / bare_us;
  const double bare_cpu_us = MedianMicros(bare_cpu);
  const double hook_cpu_us = MedianMicros(hook_cpu);
  state.counters["true_cpu_median_us"] = bare_cpu_us;
  state.counters["hook_cpu_median_us"] = hook_cpu_us;
  state.counters["cpu_ratio"] = hook_cpu_us / bare_cpu_us;
}
BENCHMARK(BM_HookStartBesideTrue)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
