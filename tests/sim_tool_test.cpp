// dlt645-sim as a user runs it.
#include <signal.h>

#include <regex>

#include "process.h"
#include "test_support.h"

namespace {

const std::string kRead = DLT645_READ_PATH;
const std::string kSim = DLT645_SIM_PATH;

TEST(SimCommand, ServesUntilTerminated) {
  Child sim({kSim, "-a", "000000123456", "--set", "voltage=231.4", "--set",
             "1=-5.5", "--delay", "10"});
  std::string path = sim.ReadLine();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  char address[] = "000000123456";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Read(3, address, &path[0]).value, 231.4f);
    EXPECT_EQ(Read(1, address, &path[0]).value, -5.5f);
  }
  // A request to another address goes unanswered.
  RunResult r = RunTool({kRead, "-d", path, "-a", "000000123457", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  // Six exchanges logged: request and reply, in hex with a time stamp.
  std::regex rx("Z RX FE FE FE FE 68 56 34 12 00 00 00 68 11 04");
  std::regex tx("Z TX FE FE FE FE 68 56 34 12 00 00 00 68 91");
  auto count = [&](const std::regex& re) {
    return std::distance(
        std::sregex_iterator(sim.err().begin(), sim.err().end(), re),
        std::sregex_iterator());
  };
  EXPECT_EQ(count(rx), 6);
  EXPECT_EQ(count(tx), 6);
}

TEST(SimCommand, QuietAndFaults) {
  Child sim({kSim, "--quiet", "--fault", "bad-sum,abnormal", "--seed", "3"});
  std::string path = sim.ReadLine();
  RunResult r = RunTool({kRead, "-d", path, "all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find(" V\n"), std::string::npos) << r.out;
  EXPECT_EQ(sim.Stop(SIGINT), 0);
  EXPECT_EQ(sim.err(), "");
}

TEST(SimCommand, UsageErrors) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--set", "voltage=-1"},
        {"--set", "voltage"},
        {"--set", "watts=1"},
        {"--fault", "fire"},
        {"--fault-rate", "2"},
        {"-a", "AAAA"},
        {"--preamble", "-1"},
        {"--bogus"},
        {"extra"}}) {
    std::vector<std::string> argv = {kSim};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunTool(argv);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: dlt645-sim"), std::string::npos);
  }
  EXPECT_EQ(RunTool({kSim, "--version"}).out,
            "dlt645-sim " DLT645_VERSION "\n");
}

}  // namespace
