// glob_helper and get_amd_cards on each simulated host given, for the C++
// side alone: queltrocm_glob_benchmark [BENCHMARK FLAGS] HOST...
// Run it under queltrocm-simhost run.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "host.hpp"
#include "queltrocm/discovery.hpp"

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argc and argv, so the arguments left from
  // index 1 on are host files.
  benchmark::Initialize(&argc, argv);
  if (!simhost::inside()) {
    std::cerr << "queltrocm_glob_benchmark: run it under queltrocm-simhost run\n";
    return simhost::kNoPrivilege;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i]);
    std::stringstream text;
    text << file.rdbuf();
    const std::string host = text.str();
    std::string name = argv[i];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name stays;
    // "hosts/two.txt" becomes "two.txt".
    name = name.substr(name.rfind('/') + 1);
    benchmark::RegisterBenchmark(("get_amd_cards/" + name).c_str(),
                                 [host](benchmark::State& state) {
                                   // The host is laid out when the benchmark runs, not when it is
                                   // registered: all of them share the same paths, so an earlier
                                   // one's host must be replaced first. It stays outside the timed
                                   // loop.
                                   simhost::apply(host);
                                   for (auto _ : state) benchmark::DoNotOptimize(get_amd_cards());
                                 });
    benchmark::RegisterBenchmark(("glob_helper(first GPU/card*)/" + name).c_str(),
                                 [host](benchmark::State& state) {
                                   simhost::apply(host);
                                   // Enumerating once before the loop keeps get_amd_cards out of
                                   // the measured time.
                                   const std::string pattern = get_amd_cards().front() + "/card*";
                                   for (auto _ : state) benchmark::DoNotOptimize(glob_helper(pattern));
                                 });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
