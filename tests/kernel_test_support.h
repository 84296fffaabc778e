#pragma once
// Helpers shared by the tests of the kernels: the failure text of an
// invariant check, what the processor offers (read through the kernel
// table's one probe, so a test skips exactly the forms the table would not
// pick), and a second run of the current test under the baseline forms.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "kernels.h"

namespace trovex::test_support {

inline std::string failure_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "(no failure)";
}

inline bool has_avx2() { return cpu_features().avx2; }
inline bool has_avx2_fma() { return cpu_features().avx2 && cpu_features().fma; }

// ---------------------------------------------------------------------------
// The baseline forms of a whole library operation
//
// The kernel table is chosen once per process, so a test that compares a
// whole operation (an encode, a score, a search) under the two forms runs it
// here and once more in a child process of this test binary, started with
// TROVEX_KERNELS=baseline and a filter naming this test alone. The child's
// test writes its results to the file named in TROVEX_KERNEL_RESULT_FILE in
// place of comparing them.

inline constexpr const char* kKernelResultFileVariable = "TROVEX_KERNEL_RESULT_FILE";

// The bytes of a vector of plain values (or of one value), for a record.
template <class T>
std::string bytes_of(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}
template <class T>
std::string bytes_of(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The values a record of bytes_of(vector) holds.
template <class T>
std::vector<T> values_of(const std::string& bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// True in the child run that a parent test started.
inline bool in_baseline_child() { return std::getenv(kKernelResultFileVariable) != nullptr; }

namespace detail {

inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string current_test_filter() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current test in a child process under the baseline forms; true
// when the child passed. `result_file`, when not empty, is handed to the
// child as the place for its records.
inline bool run_current_test_under_baseline(const std::filesystem::path& result_file) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot find this test binary: " << ec.message();
    return false;
  }
  // The child runs the one test alone: no sharding, no report file of its own.
  std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_OUTPUT -u XML_OUTPUT_FILE";
  command += " TROVEX_KERNELS=baseline ";
  command += std::string(kKernelResultFileVariable) + "=" + shell_quoted(result_file.string());
  command += " " + shell_quoted(self.string()) + " " + shell_quoted("--gtest_filter=" + current_test_filter());
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return false;
  }
  std::string log;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) log.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0 || log.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "the run under TROVEX_KERNELS=baseline failed (status " << status << "):\n" << log;
    return false;
  }
  return true;
}

inline std::filesystem::path fresh_result_file() {
  return std::filesystem::temp_directory_path() /
         ("trovex_kernel_result_" + std::to_string(getpid()) + "_" +
          std::to_string(std::hash<std::string>{}(current_test_filter())));
}

}  // namespace detail

// The records the baseline forms give for this test, to compare with
// `records` (what the processor's forms gave here). In the child run it
// writes `records` for the parent and answers nothing; it answers nothing too
// when the child run failed (the failure is reported). Use:
//   const auto baseline = baseline_records(records);
//   if (!baseline) return;
//   EXPECT_EQ(*baseline, records);
inline std::optional<std::vector<std::string>> baseline_records(const std::vector<std::string>& records) {
  if (in_baseline_child()) {
    const bool baseline = &kernels() == &baseline_kernel_table();
    EXPECT_TRUE(baseline) << "the child run does not run the baseline forms";
    std::ofstream out(std::getenv(kKernelResultFileVariable), std::ios::binary);
    for (const std::string& r : records) {
      const uint64_t size = r.size();
      out.write(reinterpret_cast<const char*>(&size), sizeof(size));
      out.write(r.data(), std::streamsize(r.size()));
    }
    EXPECT_TRUE(out.good()) << "cannot write the child's records";
    return std::nullopt;
  }
  const std::filesystem::path file = detail::fresh_result_file();
  if (!detail::run_current_test_under_baseline(file)) {
    std::filesystem::remove(file);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(file);
  std::vector<std::string> got;
  size_t at = 0;
  while (at + sizeof(uint64_t) <= bytes.size()) {
    uint64_t size;
    std::memcpy(&size, bytes.data() + at, sizeof(size));
    at += sizeof(size);
    if (size > bytes.size() - at) break;
    got.push_back(bytes.substr(at, size));
    at += size;
  }
  if (at != bytes.size()) {
    ADD_FAILURE() << "the child's records are cut short";
    return std::nullopt;
  }
  return got;
}

// For a test that checks properties (not a comparison) under each form: true
// when the current test is to run its checks here. A baseline case in a
// process running the processor's forms runs itself again in a child process
// under the baseline forms (failures are reported here) and answers false.
inline bool run_checks_here(bool baseline) {
  if (!baseline || &kernels() == &baseline_kernel_table()) return true;
  detail::run_current_test_under_baseline({});
  return false;
}

// For a test whose checks just ran under this run's forms: runs it again in
// a child process under the baseline forms (failures are reported here),
// unless this run already is a baseline one.
inline void also_under_baseline() {
  if (in_baseline_child() || &kernels() == &baseline_kernel_table()) return;
  detail::run_current_test_under_baseline({});
}

}  // namespace trovex::test_support
