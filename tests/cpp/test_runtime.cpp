// Sizing of the runtime: the cgroup membership lookup, the CPU quota walk over both cgroup
// hierarchies and the rule that turns quota and affinity into a thread count. Each case lays
// out its own membership file and cgroup tree in a fresh temporary directory.
#include <doctest/doctest.h>

#include "module/runtime.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using pnm::runtime::cgroup_cpu_limit;
using pnm::runtime::cgroup_path;
using pnm::runtime::choose_num_threads;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // path under the root, text

// A temporary directory holding a membership file ("cgroup") and a cgroup mount root ("fs"),
// removed with everything in it when the fixture goes out of scope.
class CgroupTree {
 public:
  CgroupTree() {
    static int serial = 0;
    dir_ = fs::temp_directory_path() /
           ("pnm-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fs");
  }
  ~CgroupTree() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  void membership(const std::string& text) const { write(dir_ / "cgroup", text); }
  void file(const std::string& under_root, const std::string& text) const {
    write(dir_ / "fs" / fs::path(under_root).relative_path(), text);
  }
  void files(const Files& list) const {
    for (const auto& [path, text] : list) file(path, text);
  }

  std::string membership_file() const { return (dir_ / "cgroup").string(); }
  std::string root() const { return (dir_ / "fs").string(); }
  int limit() const { return cgroup_cpu_limit(root(), membership_file()); }

 private:
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path dir_;
};

// "unset" or the count, so that a failed check prints both sides.
std::string shown(const std::optional<int>& n) { return n ? std::to_string(*n) : "unset"; }

}  // namespace

TEST_CASE("cgroup_path picks the first matching line's path") {
  struct Case {
    const char* name;
    const char* membership;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"v2 line", "0::/user.slice/session-1.scope\n", "", "/user.slice/session-1.scope"},
      {"v2 line among v1 lines", "12:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n0::/v2\n", "",
       "/v2"},
      {"v1 key in a list", "12:memory:/m\n4:cpu,cpuacct:/docker/abc\n0::/\n", "cpu",
       "/docker/abc"},
      {"key matches as a substring: cpuset first", "7:cpuset:/\n4:cpu,cpuacct:/x\n", "cpu", "/"},
      {"path keeps later colons", "0::/a:b:c\n", "", "/a:b:c"},
      {"empty and malformed lines skipped", "\ngarbage\n3:only-one-colon\n\n0::/ok", "", "/ok"},
      {"last line without newline", "1:name=systemd:/s\n0::/last", "", "/last"},
      {"no v2 line", "4:cpu,cpuacct:/x\n1:name=systemd:/s\n", "", ""},
      {"no line with the key", "0::/only-v2\n5:memory:/m\n", "cpu", ""},
      {"empty file", "", "", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CgroupTree tree;
    tree.membership(c.membership);
    CHECK(cgroup_path(tree.membership_file(), c.key) == c.expected);
  }

  {  // a missing membership file gives no path
    CgroupTree tree;
    CHECK(cgroup_path(tree.membership_file(), "") == "");
    CHECK(cgroup_path(tree.membership_file(), "cpu") == "");
  }
}

TEST_CASE("cgroup_cpu_limit over both hierarchies") {
  struct Case {
    const char* name;
    const char* membership;
    Files files;
    int expected;
  };
  const std::string v1 = "/cpu";  // version 1 controller directory under the mount root
  const Case cases[] = {
      // Version 2 quota files.
      {"v2 max", "0::/a\n", {{"/a/cpu.max", "max 100000\n"}}, 0},
      {"v2 2 CPUs", "0::/a\n", {{"/a/cpu.max", "200000 100000\n"}}, 2},
      {"v2 1.5 CPUs rounds up", "0::/a\n", {{"/a/cpu.max", "150000 100000\n"}}, 2},
      {"v2 half a CPU is 1", "0::/a\n", {{"/a/cpu.max", "50000 100000\n"}}, 1},
      {"v2 own 2, parent 4", "0::/a/b\n",
       {{"/a/b/cpu.max", "200000 100000\n"}, {"/a/cpu.max", "400000 100000\n"}}, 2},
      {"v2 own 4, parent 2", "0::/a/b\n",
       {{"/a/b/cpu.max", "400000 100000\n"}, {"/a/cpu.max", "200000 100000\n"}}, 2},
      {"v2 own max, grandparent 3", "0::/a/b/c\n",
       {{"/a/b/c/cpu.max", "max 100000\n"}, {"/a/cpu.max", "300000 100000\n"}}, 3},
      {"v2 quota at the hierarchy root", "0::/a/b\n", {{"/cpu.max", "300000 100000\n"}}, 3},
      {"v2 walk from the root cgroup", "0::/\n", {{"/cpu.max", "200000 100000\n"}}, 2},
      {"v2 quota with trailing text", "0::/a\n", {{"/a/cpu.max", "150000x 100000\n"}}, 2},

      // Version 1 quota and period files.
      {"v1 quota -1", "4:cpu,cpuacct:/d\n",
       {{v1 + "/d/cpu.cfs_quota_us", "-1\n"}, {v1 + "/d/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 2.5 CPUs rounds up", "4:cpu,cpuacct:/d\n",
       {{v1 + "/d/cpu.cfs_quota_us", "250000\n"}, {v1 + "/d/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 parent tighter", "4:cpu,cpuacct:/d/e\n",
       {{v1 + "/d/e/cpu.cfs_quota_us", "-1\n"},
        {v1 + "/d/e/cpu.cfs_period_us", "100000\n"},
        {v1 + "/d/cpu.cfs_quota_us", "100000\n"},
        {v1 + "/d/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 quota at the hierarchy root", "4:cpu,cpuacct:/d/e\n",
       {{v1 + "/cpu.cfs_quota_us", "200000\n"}, {v1 + "/cpu.cfs_period_us", "100000\n"}}, 2},
      // "cpu" is a substring of "cpuset", so the cpuset line (path "/") is the one walked:
      // root/cpu/ then root/cpu. The tighter quota under /x must not be seen.
      {"v1 cpuset line comes first", "7:cpuset:/\n4:cpu,cpuacct:/x\n",
       {{v1 + "/cpu.cfs_quota_us", "300000\n"},
        {v1 + "/cpu.cfs_period_us", "100000\n"},
        {v1 + "/x/cpu.cfs_quota_us", "100000\n"},
        {v1 + "/x/cpu.cfs_period_us", "100000\n"}},
       3},

      // Both hierarchies: the smaller positive count wins, whichever it comes from.
      {"v1 smaller than v2", "4:cpu,cpuacct:/d\n0::/a\n",
       {{"/a/cpu.max", "300000 100000\n"},
        {v1 + "/d/cpu.cfs_quota_us", "200000\n"},
        {v1 + "/d/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v2 smaller than v1", "4:cpu,cpuacct:/d\n0::/a\n",
       {{"/a/cpu.max", "100000 100000\n"},
        {v1 + "/d/cpu.cfs_quota_us", "400000\n"},
        {v1 + "/d/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v2 max, v1 limited", "4:cpu,cpuacct:/d\n0::/a\n",
       {{"/a/cpu.max", "max 100000\n"},
        {v1 + "/d/cpu.cfs_quota_us", "500000\n"},
        {v1 + "/d/cpu.cfs_period_us", "100000\n"}},
       5},

      // Missing files and lines that do not parse count as no limit.
      {"no quota files", "0::/a\n4:cpu,cpuacct:/d\n", {}, 0},
      {"v2 empty file", "0::/a\n", {{"/a/cpu.max", ""}}, 0},
      {"v2 garbage", "0::/a\n", {{"/a/cpu.max", "garbage\n"}}, 0},
      {"v2 quota word not a number", "0::/a\n", {{"/a/cpu.max", "abc 100000\n"}}, 0},
      {"v2 period missing", "0::/a\n", {{"/a/cpu.max", "200000\n"}}, 0},
      {"v2 period zero", "0::/a\n", {{"/a/cpu.max", "200000 0\n"}}, 0},
      {"v2 period not a number", "0::/a\n", {{"/a/cpu.max", "200000 abc\n"}}, 0},
      {"v2 negative quota", "0::/a\n", {{"/a/cpu.max", "-200000 100000\n"}}, 0},
      {"v1 period file missing", "4:cpu,cpuacct:/d\n",
       {{v1 + "/d/cpu.cfs_quota_us", "200000\n"}}, 0},
      {"v1 garbage quota", "4:cpu,cpuacct:/d\n",
       {{v1 + "/d/cpu.cfs_quota_us", "lots\n"}, {v1 + "/d/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 period zero", "4:cpu,cpuacct:/d\n",
       {{v1 + "/d/cpu.cfs_quota_us", "200000\n"}, {v1 + "/d/cpu.cfs_period_us", "0\n"}}, 0},
      {"garbage membership lines are skipped", "junk\n\n0::/a\n",
       {{"/a/cpu.max", "200000 100000\n"}}, 2},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CgroupTree tree;
    tree.membership(c.membership);
    tree.files(c.files);
    CHECK(tree.limit() == c.expected);
  }

  {  // a missing membership file and an empty root give no limit
    CgroupTree tree;
    CHECK(tree.limit() == 0);
  }
}

TEST_CASE("choose_num_threads sets a count only for a quota tighter than the affinity mask") {
  struct Case {
    const char* name;
    int affinity, limit, second_affinity;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"quota 2 of 8 CPUs", 8, 2, 8, 2},
      {"quota 16 of 8 CPUs", 8, 16, 8, std::nullopt},
      {"quota equal to the mask", 8, 8, 8, std::nullopt},
      {"no quota", 8, 0, 8, std::nullopt},
      {"single CPU, no quota", 1, 0, 1, std::nullopt},
      {"failed second query", 8, 2, -1, std::nullopt},
      {"failed second query, no quota", 8, 0, -1, std::nullopt},
      {"second query sees fewer CPUs than the quota", 8, 4, 2, std::nullopt},
      {"failed first query, quota still applies", 0, 2, 8, 2},
      {"failed first query, no quota: at least 1", 0, 0, 8, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CHECK(shown(choose_num_threads(c.affinity, c.limit, c.second_affinity)) == shown(c.expected));
  }
}
