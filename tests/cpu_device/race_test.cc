// The race detector: under ThreadSanitizer, a kernel that lacks a barrier is
// reported as a data race naming its lines, and correctly synchronised
// kernels are not (the probe program is built with -fsanitize=thread).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct ProbeRun {
  std::string output;
  int status;
};

[[maybe_unused]] ProbeRun run(const std::string& command) {
  ProbeRun result{"", -1};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  result.status = pclose(pipe);
  return result;
}

[[maybe_unused]] ProbeRun run_probe(const std::string& mode) {
#ifdef QOR_RACE_PROBE
  const std::string probe = std::string("TSAN_OPTIONS=exitcode=66 ") + QOR_RACE_PROBE + " " + mode;
  ProbeRun result = run(probe);
  // Older TSan runtimes cannot map their shadow under a high ASLR entropy.
  if (result.output.find("unexpected memory mapping") != std::string::npos) {
    result = run("setarch \"$(uname -m)\" -R env " + probe);
  }
  return result;
#else
  return {mode, -1};
#endif
}

// The line of the probe's source that carries `marker`.
[[maybe_unused]] int line_of(const std::string& marker) {
  std::ifstream source(QOR_RACE_PROBE_SOURCE);
  std::string line;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find(marker) != std::string::npos) return number;
  }
  return -1;
}

// Each fault of the probe, with the markers of the lines that race (a copy's
// landing is written by the runtime, which has no line of the kernel).
struct Fault {
  const char* mode;
  const char* first;
  const char* second;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.mode; }

class MissingSynchronisationTest : public ::testing::TestWithParam<Fault> {};

TEST_P(MissingSynchronisationTest, IsReportedWithItsLines) {
#ifndef QOR_RACE_PROBE
  GTEST_SKIP() << "the race probe is not built alongside AddressSanitizer";
#else
  const Fault& f = GetParam();
  const ProbeRun r = run_probe(f.mode);
  EXPECT_NE(r.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << r.output;
  for (const char* marker : {f.first, f.second}) {
    const std::string location = "race_probe.cu:" + std::to_string(line_of(marker));
    EXPECT_NE(r.output.find(location), std::string::npos) << location << "\n" << r.output;
  }
  EXPECT_NE(r.status, 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    RaceDetectorTest, MissingSynchronisationTest,
    ::testing::Values(Fault{"barrier", "// race: store", "// race: load"},
                      Fault{"syncwarp", "// race: warp store", "// race: warp load"},
                      Fault{"wait", "// race: copy load", "// race: copy load"},
                      Fault{"atomic", "// race: add", "// race: add"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.mode); });

TEST(RaceDetectorTest, SynchronizedKernelsAreClean) {
#ifndef QOR_RACE_PROBE
  GTEST_SKIP() << "the race probe is not built alongside AddressSanitizer";
#else
  const ProbeRun r = run_probe("clean");
  EXPECT_EQ(r.output.find("ThreadSanitizer"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("race probe finished"), std::string::npos) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
#endif
}

}  // namespace
