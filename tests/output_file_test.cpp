// Where trovexenc's output goes: new and existing files, links, devices and
// FIFOs, unwritable places, and an end by signal in the middle of a write.
// Each file the writer gets to replace is checked for its mode, owner, link
// and leftovers; what trovexenc writes is decoded by djxl.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The writer is tested in this process as well: the named temporary, which
// this system's file systems never need, is reached only from here.
#include "../Tools/trovexenc/output_file.cpp"
#include "external_tools.h"
#include "test_png.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test_tools::read_file;
using test_tools::write_file;

constexpr uid_t NOBODY = 65534;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Names in `dir` (not recursive), sorted.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A generated RGB image of reproducible noise and its PNG file.
struct Input {
  uint32_t width, height;
  Bytes samples;
  Bytes png;
};

Input noise_image(uint32_t width, uint32_t height) {
  Input in{width, height, Bytes(size_t{width} * height * 3), {}};
  for (size_t i = 0; i < in.samples.size(); ++i) {
    in.samples[i] = static_cast<uint8_t>(test_tools::hash32(static_cast<uint32_t>(i)) >> 24);
  }
  in.png = test_png::simple_png(width, height, 8, test_png::RGB, in.samples);
  return in;
}

// Decodes `jxl` with djxl and compares it with the input, sample by sample.
void expect_decodes_to(const fs::path& jxl, const Input& input, const fs::path& scratch) {
  const fs::path ppm = scratch / "decoded.ppm";
  ASSERT_TRUE(test_tools::djxl_to_pnm(jxl, ppm, 8)) << "djxl cannot decode " << jxl;
  test_tools::Pnm image;
  ASSERT_TRUE(test_tools::read_pnm(ppm, image));
  ASSERT_EQ(image.width, input.width);
  ASSERT_EQ(image.height, input.height);
  ASSERT_EQ(image.samples.size(), input.samples.size());
  EXPECT_TRUE(std::equal(image.samples.begin(), image.samples.end(), input.samples.begin()))
      << "lossless output of " << jxl << " differs from the input";
  fs::remove(ppm);
}

// ---------------------------------------------------------------------------
// Running the binary: standard output and error captured in `capture`, with
// a chosen umask, optionally as another user, and with SIGINT and SIGTERM at
// their default action whatever the test runner set.

struct RunResult {
  int status = -1;  // exit status, or -1 after a signal
  int signal = 0;   // the signal that ended it
  std::string err;
};

pid_t start_trovexenc(const std::vector<std::string>& args, const fs::path& capture, mode_t mask,
                      std::optional<uid_t> user = std::nullopt, int niceness = 0) {
  const std::string out_path = (capture / "stdout.txt").string();
  const std::string err_path = (capture / "stderr.txt").string();
  std::vector<std::string> all = {TROVEXENC_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::umask(mask);
    if (niceness != 0) (void)::nice(niceness);  // a scheduling hint only
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
      ::_exit(125);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << "cannot fork";
  return pid;
}

RunResult finish(pid_t pid, const fs::path& capture) {
  RunResult run;
  if (pid <= 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "trovexenc did not finish in time";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.err = as_text(read_file(capture / "stderr.txt"));
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A test folder laid out as: in.png and the captured output at the top, the
// output path and whatever it leads to below out/.
class OutputPathTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_tools::make_test_scratch_dir("trovexenc_output");
    fs::permissions(dir_, fs::perms(0755));  // another user must reach in.png
    out_ = dir_ / "out";
    fs::create_directory(out_);
    write_file(dir_ / "in.png", input().png);
    fs::permissions(dir_ / "in.png", fs::perms(0644));
  }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }

  static const Input& input() {
    static const Input in = noise_image(48, 32);
    return in;
  }
  RunResult encode(const fs::path& output, mode_t mask = 022, std::optional<uid_t> user = std::nullopt) {
    return finish(start_trovexenc({"--lossless", "--speed=ultrafast", (dir_ / "in.png").string(),
                                   output.string()},
                                  dir_, mask, user),
                  dir_);
  }
  // Status 0, the status line and the summary.
  static void expect_success(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[1].rfind("Compressed to ", 0), 0u) << lines[1];
  }
  // Status 1 and the write error after the status line.
  static void expect_write_error(const RunResult& r, const fs::path& output, const std::string& reason) {
    EXPECT_EQ(r.status, 1);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[1], "trovexenc: cannot write " + output.string() + ": " + reason);
  }

  fs::path dir_;
  fs::path out_;
};

// ---------------------------------------------------------------------------
// Through the binary: what each kind of output path holds afterwards.

enum class PathKind { NewFile, ExistingFile, SymlinkChain, DeviceNode, Fifo };

struct PathCase {
  const char* name;
  PathKind kind;
};

class OutputPathKinds : public OutputPathTest, public testing::WithParamInterface<PathCase> {};

TEST_P(OutputPathKinds, WritesThroughToWhatThePathNames) {
  const fs::path output = out_ / "out.jxl";
  const bool root = ::geteuid() == 0;
  switch (GetParam().kind) {
    case PathKind::NewFile: {
      const RunResult r = encode(output, 027);
      expect_success(r);
      EXPECT_EQ(lstat_of(output).st_mode, S_IFREG | 0640u) << "a new file gets 0666 less the umask";
      EXPECT_EQ(entries(out_), std::set<std::string>{"out.jxl"});
      expect_decodes_to(output, input(), dir_);
      break;
    }
    case PathKind::ExistingFile: {
      write_file(output, Bytes(100000, 'x'));
      ASSERT_EQ(::chmod(output.c_str(), 0600), 0);
      if (root) {
        ASSERT_EQ(::chown(output.c_str(), 4321, 4321), 0);
      }
      const RunResult r = encode(output);
      expect_success(r);
      const struct stat st = lstat_of(output);
      EXPECT_EQ(st.st_mode, S_IFREG | 0600u) << "the replaced file's mode is kept";
      if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4321u);
      }
      EXPECT_EQ(entries(out_), std::set<std::string>{"out.jxl"});
      expect_decodes_to(output, input(), dir_);
      break;
    }
    case PathKind::SymlinkChain: {
      // out/out.jxl -> hop/link.jxl -> ../real/target.jxl, both relative to
      // the folder of their own link.
      fs::create_directories(out_ / "hop");
      fs::create_directories(out_ / "real");
      const fs::path target = out_ / "real" / "target.jxl";
      write_file(target, Bytes{'o', 'l', 'd'});
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      fs::create_symlink("hop/link.jxl", output);
      fs::create_symlink("../real/target.jxl", out_ / "hop" / "link.jxl");
      const RunResult r = encode(output);
      expect_success(r);
      EXPECT_EQ(fs::read_symlink(output), "hop/link.jxl");
      EXPECT_EQ(fs::read_symlink(out_ / "hop" / "link.jxl"), "../real/target.jxl");
      EXPECT_EQ(lstat_of(target).st_mode, S_IFREG | 0640u);
      EXPECT_EQ(entries(out_), (std::set<std::string>{"hop", "out.jxl", "real"}));
      EXPECT_EQ(entries(out_ / "hop"), std::set<std::string>{"link.jxl"});
      EXPECT_EQ(entries(out_ / "real"), std::set<std::string>{"target.jxl"});
      expect_decodes_to(target, input(), dir_);
      break;
    }
    case PathKind::DeviceNode: {
      if (!root) GTEST_SKIP() << "making a device node needs root";
      ASSERT_EQ(::mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
      const RunResult r = encode(output);
      expect_success(r);
      const struct stat st = lstat_of(output);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
      EXPECT_EQ(st.st_rdev, makedev(1, 3));
      EXPECT_EQ(entries(out_), std::set<std::string>{"out.jxl"});
      break;
    }
    case PathKind::Fifo: {
      ASSERT_EQ(::mkfifo(output.c_str(), 0644), 0);
      // The read end is open before trovexenc starts, so its open never
      // waits; the reader drains until trovexenc has ended and nothing is left.
      const int fd = ::open(output.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(fd, 0);
      std::atomic<bool> ended{false};
      Bytes received;
      std::thread reader([&] {
        uint8_t buffer[65536];
        for (;;) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n > 0) {
            received.insert(received.end(), buffer, buffer + n);
          } else if (ended.load()) {
            break;
          } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
      });
      const pid_t pid = start_trovexenc({"--lossless", "--speed=ultrafast",
                                         (dir_ / "in.png").string(), output.string()},
                                        dir_, 022);
      const RunResult r = finish(pid, dir_);
      ended = true;
      reader.join();
      ::close(fd);
      expect_success(r);
      EXPECT_TRUE(S_ISFIFO(lstat_of(output).st_mode)) << "the FIFO was replaced";
      EXPECT_EQ(entries(out_), std::set<std::string>{"out.jxl"});
      const fs::path copy = dir_ / "received.jxl";
      write_file(copy, received);
      expect_decodes_to(copy, input(), dir_);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputPathKinds,
                         testing::Values(PathCase{"NewFile", PathKind::NewFile},
                                         PathCase{"ExistingFile0600", PathKind::ExistingFile},
                                         PathCase{"SymlinkChain", PathKind::SymlinkChain},
                                         PathCase{"DeviceNode", PathKind::DeviceNode},
                                         PathCase{"Fifo", PathKind::Fifo}),
                         [](const testing::TestParamInfo<PathCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(OutputPathTest, UnwritableFolderIsAWriteError) {
  // Root may write anywhere: the run drops to an unprivileged user then.
  const std::optional<uid_t> user =
      ::geteuid() == 0 ? std::optional<uid_t>(NOBODY) : std::nullopt;
  ASSERT_EQ(::chmod(out_.c_str(), 0555), 0);
  const fs::path output = out_ / "out.jxl";
  const RunResult r = encode(output, 022, user);
  if (user && r.status == 127) GTEST_SKIP() << "the unprivileged user cannot run " << TROVEXENC_PATH;
  expect_write_error(r, output, "Permission denied");
  EXPECT_TRUE(fs::is_empty(out_));
  ::chmod(out_.c_str(), 0755);
}

TEST_F(OutputPathTest, DeviceThatRefusesTheBytesIsAWriteError) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const fs::path output = out_ / "full";
  ASSERT_EQ(::mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
  const RunResult r = encode(output);
  expect_write_error(r, output, "No space left on device");
  EXPECT_TRUE(S_ISCHR(lstat_of(output).st_mode));
}

// ---------------------------------------------------------------------------
// In this process: the replacing writer with either kind of temporary.

enum class ReplaceKind { NewFile, ExistingFile, SymlinkChain, DanglingSymlink };

struct ReplaceCase {
  const char* name;
  ReplaceKind kind;
  bool unnamed;  // an unnamed temporary first, else the named one only
};

class ReplaceFile : public testing::TestWithParam<ReplaceCase> {
 protected:
  void SetUp() override { dir_ = test_tools::make_test_scratch_dir("trovexenc_replace"); }
  void TearDown() override { test_tools::remove_test_scratch_dir(dir_); }
  fs::path dir_;
};

TEST_P(ReplaceFile, KeepsModeAndLinksAndLeavesNothingBehind) {
  const ReplaceCase& c = GetParam();
  const fs::path output = dir_ / "out.jxl";
  fs::path written = output;
  std::set<std::string> expected = {"out.jxl"};
  mode_t mode = 0666 & ~current_umask();
  switch (c.kind) {
    case ReplaceKind::NewFile: break;
    case ReplaceKind::ExistingFile:
      write_file(output, Bytes(5000, 'x'));
      mode = 0604;
      ASSERT_EQ(::chmod(output.c_str(), mode), 0);
      break;
    case ReplaceKind::SymlinkChain:
      fs::create_directory(dir_ / "real");
      written = dir_ / "real" / "t.jxl";
      write_file(written, Bytes{1});
      mode = 0600;
      ASSERT_EQ(::chmod(written.c_str(), mode), 0);
      fs::create_symlink("hop", output);
      fs::create_symlink(written, dir_ / "hop");  // absolute
      expected = {"hop", "out.jxl", "real"};
      break;
    case ReplaceKind::DanglingSymlink:
      fs::create_directory(dir_ / "real");
      written = dir_ / "real" / "new.jxl";
      fs::create_symlink("real/new.jxl", output);
      expected = {"out.jxl", "real"};
      break;
  }
  const Bytes bytes = {0xFF, 0x0A, 1, 2, 3};
  EXPECT_EQ(trovexenc::write_output(output.string(), bytes, c.unnamed), 0);
  EXPECT_EQ(read_file(written), bytes);
  EXPECT_EQ(lstat_of(written).st_mode, S_IFREG | mode);
  EXPECT_EQ(entries(dir_), expected);
  if (written != output) {
    EXPECT_TRUE(fs::is_symlink(output));
    EXPECT_EQ(entries(written.parent_path()), std::set<std::string>{written.filename()});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceFile,
    testing::Values(ReplaceCase{"NewUnnamed", ReplaceKind::NewFile, true},
                    ReplaceCase{"NewNamed", ReplaceKind::NewFile, false},
                    ReplaceCase{"ExistingUnnamed", ReplaceKind::ExistingFile, true},
                    ReplaceCase{"ExistingNamed", ReplaceKind::ExistingFile, false},
                    ReplaceCase{"SymlinkChainUnnamed", ReplaceKind::SymlinkChain, true},
                    ReplaceCase{"SymlinkChainNamed", ReplaceKind::SymlinkChain, false},
                    ReplaceCase{"DanglingSymlinkUnnamed", ReplaceKind::DanglingSymlink, true},
                    ReplaceCase{"DanglingSymlinkNamed", ReplaceKind::DanglingSymlink, false}),
    [](const testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

TEST(ReplaceFileErrors, FailuresReportTheErrorAndLeaveNothing) {
  const fs::path dir = test_tools::make_test_scratch_dir("trovexenc_replace");
  const Bytes bytes = {0xFF, 0x0A};
  for (const bool unnamed : {true, false}) {
    // A link loop, a missing folder, a path through a file.
    fs::create_symlink("loop_b", dir / "loop_a");
    fs::create_symlink("loop_a", dir / "loop_b");
    write_file(dir / "file", Bytes{7});
    EXPECT_EQ(trovexenc::write_output((dir / "loop_a").string(), bytes, unnamed), ELOOP);
    EXPECT_EQ(trovexenc::write_output((dir / "no" / "out.jxl").string(), bytes, unnamed), ENOENT);
    EXPECT_EQ(trovexenc::write_output((dir / "file" / "out.jxl").string(), bytes, unnamed), ENOTDIR);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"file", "loop_a", "loop_b"}));
    EXPECT_EQ(read_file(dir / "file"), Bytes{7});
    fs::remove(dir / "loop_a");
    fs::remove(dir / "loop_b");
  }
  test_tools::remove_test_scratch_dir(dir);
}

// Whether process `pid` has a file below `dir` open: the temporary while it
// is written (an unnamed one shows as "dir/#inode (deleted)").
bool has_file_open_in(pid_t pid, const fs::path& dir) {
  // Plain system calls: the write lasts milliseconds, the check must be quick.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = dir.string() + "/";
  DIR* listing = ::opendir(fds.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  char target[PATH_MAX];
  while (const dirent* e = ::readdir(listing)) {
    const ssize_t n = ::readlinkat(::dirfd(listing), e->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with(prefix)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// Sends `signal_number` to `pid` as soon as it has a file open in `dir`;
// false if the process ended first.
bool signal_when_writing(pid_t pid, const fs::path& dir, int signal_number) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_file_open_in(pid, dir)) return ::kill(pid, signal_number) == 0;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return false;
    }
  }
  return false;
}

// A signal in the middle of the write leaves the old output and no
// temporary, with either kind of temporary.
TEST(ReplaceFileSignals, EndInTheMiddleOfTheWriteLeavesTheOldFile) {
  const fs::path dir = test_tools::make_test_scratch_dir("trovexenc_replace");
  const fs::path output = dir / "out.jxl";
  const Bytes big(64u << 20, 0x5A);  // long enough to be caught while written
  for (const bool unnamed : {true, false}) {
    int interrupted = 0;
    for (int attempt = 0; attempt < 6 && interrupted == 0; ++attempt) {
      write_file(output, Bytes{'o', 'l', 'd'});
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::signal(SIGTERM, SIG_DFL);
        (void)::nice(19);  // lets the watcher look while the write goes on
        ::_exit(trovexenc::write_output(output.string(), big, unnamed) == 0 ? 0 : 1);
      }
      const bool sent = signal_when_writing(pid, dir, SIGTERM);
      int wstatus = 0;
      ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
      if (sent && WIFSIGNALED(wstatus)) {
        // The old file, or the complete new one when the signal came as it
        // took the old one's place.
        EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
        if (fs::file_size(output) == 3) {
          ++interrupted;
        } else {
          EXPECT_EQ(fs::file_size(output), big.size());
        }
      } else {
        ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
        EXPECT_EQ(fs::file_size(output), big.size());
      }
      EXPECT_EQ(entries(dir), std::set<std::string>{"out.jxl"}) << "a temporary outlived the process";
    }
    EXPECT_GT(interrupted, 0) << "no run was caught in the middle of its write";
  }
  test_tools::remove_test_scratch_dir(dir);
}

// ---------------------------------------------------------------------------
// Through the binary: SIGTERM or SIGINT while encoding or while writing.

TEST_F(OutputPathTest, SignalDuringEncodeOrWriteLeavesNoTemporary) {
  const Input big = noise_image(1024, 1024);
  write_file(dir_ / "big.png", big.png);
  const fs::path output = out_ / "out.jxl";
  const std::vector<std::string> args = {"--lossless", "--speed=ultrafast", "--num_threads=2",
                                         (dir_ / "big.png").string(), output.string()};
  for (const int signal_number : {SIGTERM, SIGINT}) {
    // While encoding: soon after the start.
    write_file(output, Bytes{'o', 'l', 'd'});
    pid_t pid = start_trovexenc(args, dir_, 022);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, signal_number);
    RunResult r = finish(pid, dir_);
    EXPECT_TRUE(r.signal == signal_number || r.status == 0) << r.err;
    if (read_file(output) != Bytes{'o', 'l', 'd'}) expect_decodes_to(output, big, dir_);
    EXPECT_EQ(entries(out_), std::set<std::string>{"out.jxl"});

    // While writing: once the output's temporary is open.
    int interrupted = 0;
    for (int attempt = 0; attempt < 8 && interrupted == 0; ++attempt) {
      write_file(output, Bytes{'o', 'l', 'd'});
      // At the lowest priority, so that on a busy machine the watcher here
      // gets to look while the write goes on.
      pid = start_trovexenc(args, dir_, 022, std::nullopt, 19);
      const bool sent = signal_when_writing(pid, out_, signal_number);
      r = finish(pid, dir_);
      if (sent && r.signal == signal_number && read_file(output) == Bytes{'o', 'l', 'd'}) {
        ++interrupted;
      } else {
        // Finished, or ended just after the new file took the old one's place.
        EXPECT_TRUE(r.status == 0 || r.signal == signal_number) << r.err;
        expect_decodes_to(output, big, dir_);
      }
      EXPECT_EQ(entries(out_), std::set<std::string>{"out.jxl"}) << "a temporary outlived the process";
    }
    EXPECT_GT(interrupted, 0) << "no run was caught in the middle of its write";
  }
}

}  // namespace
