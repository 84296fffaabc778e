#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>

namespace trovexenc {

namespace {

std::string error_text(int error) { return std::strerror(error); }

// Closes the descriptor it holds when it goes out of scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and returns 0 or the error of close.
  int close_now() {
    const int f = fd;
    fd = -1;
    return ::close(f) == 0 ? 0 : errno;
  }
};

// Writes every byte; returns 0 or the error.
int write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// While it lives, a reader that goes away (SIGPIPE) or a file-size limit
// (SIGXFSZ) make the write fail with an error instead of ending the process.
class WriteSignalsAsErrors {
 public:
  WriteSignalsAsErrors() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    ::sigaction(SIGXFSZ, &ignore, &old_fsize_);
  }
  ~WriteSignalsAsErrors() {
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::sigaction(SIGXFSZ, &old_fsize_, nullptr);
  }
  WriteSignalsAsErrors(const WriteSignalsAsErrors&) = delete;
  WriteSignalsAsErrors& operator=(const WriteSignalsAsErrors&) = delete;

 private:
  struct sigaction old_pipe_ {};
  struct sigaction old_fsize_ {};
};

// Holds off every signal that can be held off while a temporary file gets
// its name and takes the place of the output, so that no signal ends the
// process between the two steps. The file is written after the encoder's
// worker threads have ended, so the calling thread is the only one a signal
// can be delivered to.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_{};
};

// Where the output path finally leads after following symbolic links.
struct Target {
  std::string path;
  bool exists = false;
  struct stat status {};
};

// The directory part of `path` including its last '/', or "" without one.
std::string directory_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Follows symbolic links from `path` to the file they lead to, which need not
// exist (a dangling link leads to the file it would create). Returns 0 or the
// error.
int resolve_links(std::string path, Target& target) {
  constexpr int MAX_LINKS = 40;  // as many as the kernel follows in one lookup
  for (int links = 0; links <= MAX_LINKS; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      target.path = path;
      target.exists = false;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      target.path = path;
      target.exists = true;
      target.status = st;
      return 0;
    }
    std::string contents(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
    ssize_t n = 0;
    while ((n = ::readlink(path.c_str(), contents.data(), contents.size())) >= 0 &&
           static_cast<size_t>(n) == contents.size()) {
      contents.resize(contents.size() * 2);  // the link grew since lstat
    }
    if (n < 0) return errno;
    contents.resize(static_cast<size_t>(n));
    if (contents.empty()) return ENOENT;
    path = contents[0] == '/' ? contents : directory_part(path) + contents;
  }
  return ELOOP;
}

// Opens and writes a device, FIFO or other file that cannot be replaced.
int write_directly(const std::string& path, std::span<const uint8_t> bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (file.fd < 0) return errno;
  if (const int error = write_all(file.fd, bytes)) return error;
  return file.close_now();
}

// Gives the new file the mode, and where allowed the owner and group, of the
// file it replaces. A new output keeps the mode it was created with.
int copy_attributes(int fd, const Target& target) {
  if (!target.exists) return 0;
  const struct stat& st = target.status;
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    // Only a privileged process may give a file away; otherwise the new file
    // is the writer's own, as any newly written file is.
    (void)::fchown(fd, st.st_uid, st.st_gid);
  }
  // After the owner: a change of owner clears the set-user and set-group bits.
  return ::fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
}

// A fresh name for a temporary beside `base`: ".BASE.XXXXXXXX.tmp", with a long
// base shortened so that the name stays within the length a name may have.
std::string temporary_name(const std::string& base) {
  static std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
  std::string name = ".";
  name.append(base, 0, 200);
  name += suffix;
  return name;
}

// Moves a complete temporary file `name` over `base`, both in `dir`. On
// failure the temporary is removed. Signals must be held by the caller.
int rename_over(int dir, const std::string& name, const std::string& base) {
  if (::renameat(dir, name.c_str(), dir, base.c_str()) == 0) return 0;
  const int error = errno;
  ::unlinkat(dir, name.c_str(), 0);
  return error;
}

// The result of the attempt with an unnamed temporary: done (0), an error, or
// NO_UNNAMED_FILE when this system or file system cannot give such a file a
// name, in which case nothing has changed and a named temporary is used.
constexpr int NO_UNNAMED_FILE = -1;

int replace_with_unnamed_file(int dir, const std::string& base, const Target& target,
                              std::span<const uint8_t> bytes) {
  Descriptor file(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, target.exists ? 0600 : 0666));
  if (file.fd < 0) {
    // Without support the kernel reports EISDIR (it opened the directory) or
    // the file system EOPNOTSUPP.
    return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? NO_UNNAMED_FILE : errno;
  }
  if (const int error = write_all(file.fd, bytes)) return error;
  if (const int error = copy_attributes(file.fd, target)) return error;

  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file.fd);
  // Gives the complete file the name `name`: through /proc, else by its
  // descriptor (which needs privilege). Returns 0 or the error of the first.
  auto link_as = [&](const std::string& name) {
    if (::linkat(AT_FDCWD, proc_path, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    if (error == EEXIST) return error;
    return ::linkat(file.fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : error;
  };

  SignalsHeld held;
  int error = EEXIST;
  // A new output gets its name directly; no other name ever appears.
  if (!target.exists) error = link_as(base);
  if (error == 0) return 0;
  if (error != EEXIST) return NO_UNNAMED_FILE;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporary_name(base);
    error = link_as(name);
    if (error == 0) return rename_over(dir, name, base);
    if (error != EEXIST) return NO_UNNAMED_FILE;
  }
  return EEXIST;
}

// The named temporary file of this process while it exists, removed by the
// handler of a signal that ends the process.
volatile sig_atomic_t named_temporary_set = 0;
int named_temporary_dir = -1;
char named_temporary_name[NAME_MAX + 1];
constexpr int TERMINATING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void remove_named_temporary(int signal_number) {
  if (named_temporary_set) ::unlinkat(named_temporary_dir, named_temporary_name, 0);
  // The handler was installed to run once: the signal now ends the process.
  ::raise(signal_number);
}

// Installs the removal handler for the terminating signals that would end the
// process (ignored or handled ones are left alone) and restores them after.
class RemoveOnSignal {
 public:
  RemoveOnSignal() {
    for (size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i) {
      struct sigaction remove {};
      remove.sa_handler = remove_named_temporary;
      sigemptyset(&remove.sa_mask);
      remove.sa_flags = SA_RESETHAND | SA_NODEFER;
      installed_[i] = ::sigaction(TERMINATING_SIGNALS[i], nullptr, &old_[i]) == 0 &&
                      !(old_[i].sa_flags & SA_SIGINFO) && old_[i].sa_handler == SIG_DFL &&
                      ::sigaction(TERMINATING_SIGNALS[i], &remove, nullptr) == 0;
    }
  }
  ~RemoveOnSignal() {
    for (size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i) {
      if (installed_[i]) ::sigaction(TERMINATING_SIGNALS[i], &old_[i], nullptr);
    }
  }
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  struct sigaction old_[std::size(TERMINATING_SIGNALS)] {};
  bool installed_[std::size(TERMINATING_SIGNALS)] = {};
};

// Removes the named temporary unless it took the output's place.
struct NamedTemporary {
  int dir = -1;
  std::string name;
  Descriptor file;
  bool renamed = false;
  ~NamedTemporary() {
    if (name.empty()) return;
    SignalsHeld held;
    if (!renamed) ::unlinkat(dir, name.c_str(), 0);
    named_temporary_set = 0;
  }
};

int replace_with_named_file(int dir, const std::string& base, const Target& target,
                            std::span<const uint8_t> bytes) {
  RemoveOnSignal remove_on_signal;
  NamedTemporary temp;
  temp.dir = dir;
  for (int attempt = 0; attempt < 100 && temp.file.fd < 0; ++attempt) {
    const std::string name = temporary_name(base);
    // The handler must know the name from the moment the file exists.
    SignalsHeld held;
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            target.exists ? 0600 : 0666);
    if (fd < 0) {
      if (errno != EEXIST) return errno;
      continue;
    }
    temp.file.fd = fd;
    temp.name = name;
    named_temporary_dir = dir;
    std::snprintf(named_temporary_name, sizeof named_temporary_name, "%s", name.c_str());
    named_temporary_set = 1;
  }
  if (temp.file.fd < 0) return EEXIST;
  if (const int error = write_all(temp.file.fd, bytes)) return error;
  if (const int error = copy_attributes(temp.file.fd, target)) return error;
  if (const int error = temp.file.close_now()) return error;
  SignalsHeld held;
  if (::renameat(dir, temp.name.c_str(), dir, base.c_str()) != 0) return errno;
  temp.renamed = true;
  named_temporary_set = 0;  // the name is the output's now
  return 0;
}

// Replaces the regular file (or creates the file) `target` names, in its own
// directory. `unnamed_first` is false only to exercise the named temporary.
int replace_file(const Target& target, std::span<const uint8_t> bytes, bool unnamed_first) {
  const std::string dir_path = directory_part(target.path);
  const std::string base = target.path.substr(dir_path.size());
  Descriptor dir(::open(dir_path.empty() ? "." : dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno;
  if (unnamed_first) {
    const int result = replace_with_unnamed_file(dir.fd, base, target, bytes);
    if (result != NO_UNNAMED_FILE) return result;
  }
  return replace_with_named_file(dir.fd, base, target, bytes);
}

int write_output(const std::string& path, std::span<const uint8_t> bytes, bool unnamed_first) {
  WriteSignalsAsErrors write_signals;
  Target target;
  if (const int error = resolve_links(path, target)) return error;
  const bool names_a_file = !target.path.empty() && target.path.back() != '/';
  if ((target.exists && !S_ISREG(target.status.st_mode)) || !names_a_file) {
    return write_directly(target.path, bytes);
  }
  return replace_file(target, bytes, unnamed_first);
}

}  // namespace

bool names_same_file(const std::string& input, const std::string& output) {
  struct stat in {}, out {};
  if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &out) != 0) return false;
  return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

std::optional<std::string> write_file_replacing(const std::string& path,
                                                std::span<const uint8_t> bytes) {
  if (const int error = write_output(path, bytes, true)) return error_text(error);
  return std::nullopt;
}

}  // namespace trovexenc
