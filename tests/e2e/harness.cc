/*
 * Builds a private root for end-to-end runs and drives programs inside it. The root gets tmpfs
 * mounts for /flash, an optional /flash/boot and /ram, plus read-only bind mounts of the host's
 * system directories. Programs run there chrooted: the installer, any given binary, or a wrapper
 * such as strace. Stdin is fed through a pipe, and output is captured in memory files and parsed
 * by the text helpers at the end. rootsUnavailableReason must succeed first, since it moves this
 * process into its own mount namespace. TestRoot keeps root_, mounts_ and ok_: every run method
 * refuses to start until the constructor has finished and set ok_, and the destructor undoes
 * mounts_ in reverse.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/package_fixtures.h"
#include "tests/sandbox.h"

namespace e2e {
namespace {

// A run that takes longer than this has hung; the child is killed.
constexpr unsigned kRunTimeoutSeconds = 120;

// Reads errno when called, so it must come right after the failing call; with an empty path the
// message reads like "pipe : ...".
std::string systemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Works like mkdir -p: empty and "/" count as done, and an existing path counts only if lstat sees
// a directory (a symlink to one fails). Parents are made first by recursion, and EEXIST is
// accepted in case another process made the directory meanwhile.
bool makeDirsOnHost(const std::string& path) {
  if (path.empty() || path == "/") return true;
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 &&
      !makeDirsOnHost(path.substr(0, slash))) {
    return false;
  }
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Removes a tree, but never leaves the file system it starts on: whatever
// is still mounted below (a bind mount of the host's /usr, say) is left
// alone rather than emptied.
void removeTreeOnHost(const std::string& path, dev_t device) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  // Mount points and bind mounts report their own st_dev, so the walk stops there; the parent's
  // rmdir then fails and that directory stays.
  if (info.st_dev != device) return;
  if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : directoryEntries(path)) {
      removeTreeOnHost(path + "/" + name, device);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Rewinds first because the child shares the file description and leaves the offset at the end; a
// failed seek (as on a pipe) gives "". EINTR is retried, and EOF or any other error ends the read
// with what was gathered so far.
std::string readWholeFd(int fd) {
  std::string data;
  if (lseek(fd, 0, SEEK_SET) != 0) return data;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// Returns true as soon as open succeeds, even if the read stops early; *data is replaced, not
// appended to.
bool readHostFile(const std::string& path, std::string* data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *data = readWholeFd(fd);
  close(fd);
  return true;
}

// Records hostPath under its root-relative name innerPath, then recurses into directories only;
// lstat means links are recorded, not followed. For example, snapshot("/flash") yields keys
// "/flash", "/flash/boot", "/flash/boot/x". A path gone between listing and lstat is skipped.
void walk(const std::string& hostPath, const std::string& innerPath,
          Snapshot* snapshot) {
  struct stat info;
  if (lstat(hostPath.c_str(), &info) != 0) return;
  FileState state;
  // Keeps permission, setuid, setgid and sticky bits; the file type goes into state.type instead.
  state.mode = info.st_mode & 07777;
  if (S_ISREG(info.st_mode)) {
    state.type = 'f';
    state.size = static_cast<uint64_t>(info.st_size);
    readHostFile(hostPath, &state.data);
  } else if (S_ISLNK(info.st_mode)) {
    state.type = 'l';
    char text[4096];
    // readlink does not terminate the text, so its length is used; an error or empty text leaves
    // data empty.
    ssize_t length = readlink(hostPath.c_str(), text, sizeof text);
    if (length > 0) state.data.assign(text, static_cast<size_t>(length));
    state.size = state.data.size();
  } else if (S_ISDIR(info.st_mode)) {
    // A directory's size follows its entries on tmpfs; the entries
    // themselves are in the snapshot, so the size is left out.
    state.type = 'd';
  }
  (*snapshot)[innerPath] = state;
  if (state.type != 'd') return;
  for (const std::string& name : directoryEntries(hostPath)) {
    walk(hostPath + "/" + name, innerPath + "/" + name, snapshot);
  }
}

// The environment of an installer run: PATH, this process's sanitizer
// options, and the variables the test chose.
std::vector<std::string> childEnvironment(const Environment& env) {
  // Only PATH is fixed here; no other host variable (HOME, TMPDIR) reaches the child unless the
  // test sets it.
  std::vector<std::string> result = {"PATH=/usr/bin:/bin"};
  // Copies this process's sanitizer settings so an instrumented installer reports the same way the
  // test does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A test may set its own value instead.
    if (env.count(name) != 0) continue;
    const char* value = getenv(name);
    if (value != nullptr) result.push_back(std::string(name) + "=" + value);
  }
  for (const auto& variable : env) {
    result.push_back(variable.first + "=" + variable.second);
  }
  return result;
}

// The char pointers point into the strings' own buffers, so strings must stay alive and unchanged
// while the result is used. The trailing nullptr ends the list as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(&text[0]);
  result.push_back(nullptr);
  return result;
}

// Starts the installer (in root when not empty), feeds it stdinData
// through a pipe and collects its output in memory files, so that neither
// side can block the other.
// A wrapper, when given, is started instead, with the installer's path and
// arguments after its own. The binary is the installer unless given.
RunResult spawn(
    const std::string& root, const std::vector<std::string>& args,
    const std::string& stdinData, const Environment& env,
    const std::vector<std::string>& wrapper = std::vector<std::string>(),
    std::string binary = installerBinary()) {
  RunResult result;
  if (binary.empty()) {
    ADD_FAILURE() << "INSTALLER_BIN or QPK_BIN is not set and no such "
                     "binary sits beside the test binary";
    return result;
  }
  // Example: wrapper {"/usr/bin/strace","-o","/strace.out"} and args {"install","x"} give strace
  // -o /strace.out <binary> install x. execve does no PATH search, so argv[0] must be a path valid
  // inside the root.
  std::vector<std::string> argStrings = wrapper;
  argStrings.push_back(binary);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // Both arrays are built before fork, so the child does no allocation between fork and execve.
  std::vector<std::string> envStrings = childEnvironment(env);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  int input[2];
  // Close-on-exec keeps stray copies of both ends out of the installer; dup2 below gives the
  // copies on 0, 1 and 2 no such flag, so those stay open.
  if (pipe2(input, O_CLOEXEC) != 0) {
    ADD_FAILURE() << systemError("pipe", "");
    return result;
  }
  // Memory files grow without limit and are read only after the child exits, so no pipe buffer can
  // fill and stall either process.
  int out = memfd_create("installer-out", MFD_CLOEXEC);
  int err = memfd_create("installer-err", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << systemError("memfd_create", "");
    return result;
  }
  // A child that stops reading its input closes the pipe; the write below
  // then fails with EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    // An ignored signal stays ignored across execve, so the child restores the default before
    // starting the installer.
    signal(SIGPIPE, SIG_DFL);
    // Redirection comes before chroot, so descriptors 0 to 2 already point at host objects and
    // perror lands in the err file. Status 126 marks a failed chroot and 127 a failed execve.
    if (!root.empty() && (chroot(root.c_str()) != 0 || chdir("/") != 0)) {
      perror("e2e harness: chroot");
      _exit(126);
    }
    // The alarm survives execve, so a hung installer dies of SIGALRM and is reported as 128 plus
    // that signal's number.
    alarm(kRunTimeoutSeconds);
    execve(argv[0], argv.data(), envp.data());
    perror("e2e harness: execve");
    _exit(127);
  }
  // With the parent's read end closed, a child that closes its stdin makes the writes below fail
  // with EPIPE instead of blocking.
  close(input[0]);
  if (pid < 0) {
    ADD_FAILURE() << systemError("fork", "");
    close(input[1]);
    close(out);
    close(err);
    return result;
  }
  // Partial writes continue from where they stopped; EPIPE or any other error ends the loop and
  // the rest of stdinData is dropped.
  size_t written = 0;
  while (written < stdinData.size()) {
    ssize_t n = write(input[1], stdinData.data() + written,
                      stdinData.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Closing the write end gives the child end of file on stdin.
  close(input[1]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Uses the shell convention: a normal exit gives its code, and a signal gives 128 plus its
  // number, so SIGKILL (9) gives 137. Any other status leaves RunResult's default.
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  result.out = readWholeFd(out);
  result.err = readWholeFd(err);
  close(out);
  close(err);
  return result;
}

}  // namespace

namespace {

// A non-empty variable wins without any check that it exists. Otherwise the name is looked up
// beside this test binary, e.g. /build/tests/e2e_test gives /build/tests/installer, and the path
// is returned only if executable. "" means not found, which spawn reports as a failure.
std::string builtBinary(const char* variable, const char* name) {
  const char* fromEnv = getenv(variable);
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
  // Run by hand, the test binary sits beside the installer and qpk in the
  // build directory.
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return std::string();
  std::string path(self, static_cast<size_t>(length));
  path = path.substr(0, path.rfind('/') + 1) + name;
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

}  // namespace

std::string installerBinary() {
  return builtBinary("INSTALLER_BIN", "installer");
}

std::string signedOnlyInstallerBinary() {
  return builtBinary("SIGNED_ONLY_INSTALLER_BIN", "installer_signed_only");
}

// qpk runs on the host with no chroot, empty stdin and only PATH and the sanitizer variables.
RunResult runQpk(const std::vector<std::string>& args) {
  return spawn(std::string(), args, std::string(), Environment(), {},
               builtBinary("QPK_BIN", "qpk"));
}

// Runs the installer on the host with no chroot; this needs no TestRoot and no root privileges.
RunResult runInstallerHere(const std::vector<std::string>& args) {
  return spawn(std::string(), args, std::string(), Environment());
}

// The result is cached for the process; "" means roots can be made. On success the whole test
// process stays in a new mount namespace, so later tmpfs and bind mounts are invisible to the host
// and vanish when the process ends.
std::string rootsUnavailableReason() {
  static bool tried = false;
  static std::string reason;
  if (tried) return reason;
  tried = true;
  if (geteuid() != 0) {
    reason = "needs root for chroot and tmpfs mounts";
  } else if (unshare(CLONE_NEWNS) != 0) {
    reason = "needs root for chroot and tmpfs mounts (unshare: " +
             std::string(std::strerror(errno)) + ")";
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) !=
             0) {
    reason = "needs root for chroot and tmpfs mounts (making / private: " +
             std::string(std::strerror(errno)) + ")";
  }
  return reason;
}

// Collects paths that changed, vanished or appeared, comparing FileState with !=. Example: before
// {a, b}, after {b changed, c} gives {a, b, c}.
std::set<std::string> changedPaths(const Snapshot& before,
                                   const Snapshot& after) {
  std::set<std::string> changed;
  for (const auto& item : before) {
    auto other = after.find(item.first);
    if (other == after.end() || other->second != item.second) {
      changed.insert(item.first);
    }
  }
  for (const auto& item : after) {
    if (before.find(item.first) == before.end()) changed.insert(item.first);
  }
  return changed;
}

TestRoot::TestRoot(const RootOptions& options) {
  // On any failure below, the failure is already recorded and ok_ stays unset; the destructor
  // still undoes whatever mounts were made.
  std::string why = rootsUnavailableReason();
  if (!why.empty()) {
    ADD_FAILURE() << "TestRoot: " << why;
    return;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                        "/installer-e2e-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << systemError("mkdtemp", pattern);
    return;
  }
  root_ = pattern;
  // mkdtemp creates the directory with mode 0700; this widens it to 0755.
  chmod(root_.c_str(), 0755);

  // /flash is mounted before /flash/boot, so boot becomes its own file system inside flash, and
  // only when bootBytes is non-zero. Otherwise /flash/boot is a plain directory made in the flash
  // tmpfs by the loop below.
  if (!mountTmpfs("/flash", options.flashBytes, options.flashInodes) ||
      (options.bootBytes != 0 &&
       !mountTmpfs("/flash/boot", options.bootBytes)) ||
      !mountTmpfs("/ram", options.ramBytes)) {
    return;
  }
  // Made after mounting, so these directories land in the tmpfs file systems rather than the
  // temporary directory beneath them.
  for (const char* dir : {"/flash/boot", "/flash/var/pdb", "/flash/rw/pckg",
                          "/ram/pdb", "/rw"}) {
    if (!makeDirsOnHost(host(dir))) {
      ADD_FAILURE() << systemError("mkdir", host(dir));
      return;
    }
  }

  // What the dynamically linked installer needs to start in the root:
  // the loader and libraries (/usr, with the usual top-level links), the
  // loader cache in /etc, /proc for the sanitizer runtime, and the build
  // directory at its own path.
  for (const char* name :
       {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/usr",
        "/etc", "/proc"}) {
    struct stat info;
    // Names absent on the host are skipped. A link is copied with its text, e.g. /lib pointing at
    // usr/lib, so inside the root it resolves to the bound /usr. Other file types are ignored.
    if (lstat(name, &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char text[4096];
      ssize_t length = readlink(name, text, sizeof text - 1);
      if (length <= 0) continue;
      text[length] = '\0';
      if (symlink(text, host(name).c_str()) != 0) {
        ADD_FAILURE() << systemError("symlink", host(name));
        return;
      }
    } else if (S_ISDIR(info.st_mode) && !bindReadOnly(name)) {
      return;
    }
  }
  // The build directory is bound both as resolved and as named, so execve of the installer path
  // works the same inside the root. Each bind happens only if host(dir) does not already exist.
  std::string binary = installerBinary();
  if (!binary.empty()) {
    char resolved[PATH_MAX];
    if (realpath(binary.c_str(), resolved) != nullptr) {
      std::string dir = resolved;
      dir = dir.substr(0, dir.rfind('/'));
      struct stat info;
      // A binary under a directory bound above is already reachable.
      if (lstat(host(dir).c_str(), &info) != 0 && !bindReadOnly(dir)) return;
      std::string linkDir = binary.substr(0, binary.rfind('/'));
      if (lstat(host(linkDir).c_str(), &info) != 0 && !bindReadOnly(linkDir)) {
        return;
      }
    }
  }
  ok_ = true;
}

TestRoot::~TestRoot() {
  if (root_.empty()) return;
  // Mounts come off in reverse order of creation, so /flash/boot goes before /flash. MNT_DETACH
  // detaches even a busy mount.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    umount2(it->c_str(), MNT_DETACH);
  }
  struct stat info;
  // Passing the root's own device keeps removal off any mount that survived the detach.
  if (lstat(root_.c_str(), &info) == 0) removeTreeOnHost(root_, info.st_dev);
}

// Builds mount options, e.g. bytes 1048576 and inodes 64 give
// "size=1048576,mode=0755,nr_inodes=64"; with inodes 0 the option is left out. The target is
// recorded in mounts_ only after mounting succeeds.
bool TestRoot::mountTmpfs(const std::string& path, uint64_t bytes,
                          uint64_t inodes) {
  std::string target = host(path);
  if (!makeDirsOnHost(target)) {
    ADD_FAILURE() << systemError("mkdir", target);
    return false;
  }
  std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
  if (inodes != 0) data += ",nr_inodes=" + std::to_string(inodes);
  if (mount("tmpfs", target.c_str(), "tmpfs", 0, data.c_str()) != 0) {
    ADD_FAILURE() << systemError("mount tmpfs on", target);
    return false;
  }
  mounts_.push_back(target);
  return true;
}

bool TestRoot::bindReadOnly(const std::string& hostPath) {
  std::string target = host(hostPath);
  if (!makeDirsOnHost(target)) {
    ADD_FAILURE() << systemError("mkdir", target);
    return false;
  }
  // A bind mount takes no read-only flag on its first call, so a second MS_REMOUNT call makes it
  // read-only. It is recorded before that call, so the destructor still unmounts it if the remount
  // fails.
  if (mount(hostPath.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
            nullptr) != 0) {
    ADD_FAILURE() << systemError("bind mount of", hostPath);
    return false;
  }
  mounts_.push_back(target);
  if (mount(nullptr, target.c_str(), nullptr,
            MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    ADD_FAILURE() << systemError("read-only remount of", target);
    return false;
  }
  return true;
}

void TestRoot::writeFile(const std::string& path, const std::string& contents,
                         unsigned mode) {
  std::string target = host(path);
  // The result of creating the directory is ignored; a failure surfaces from open below.
  makeDirsOnHost(target.substr(0, target.rfind('/')));
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                mode);
  if (fd < 0) {
    ADD_FAILURE() << systemError("open", target);
    return;
  }
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = write(fd, contents.data() + written,
                      contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << systemError("write", target);
      break;
    }
    written += static_cast<size_t>(n);
  }
  // fchmod sets the exact mode, since open's mode is masked by umask and ignored for a file that
  // already exists. After a write error the file stays truncated or partly written.
  fchmod(fd, mode);
  close(fd);
}

void TestRoot::makeDir(const std::string& path) {
  if (!makeDirsOnHost(host(path))) {
    ADD_FAILURE() << systemError("mkdir", host(path));
  }
}

void TestRoot::makeSymlink(const std::string& linkText,
                           const std::string& path) {
  std::string target = host(path);
  makeDirsOnHost(target.substr(0, target.rfind('/')));
  // The link text is stored verbatim; symlink fails, and this reports it, if path already exists.
  if (symlink(linkText.c_str(), target.c_str()) != 0) {
    ADD_FAILURE() << systemError("symlink", target);
  }
}

// A missing path does nothing. Removal uses the path's own device, so it never descends into a
// mount found below it.
void TestRoot::remove(const std::string& path) {
  struct stat info;
  if (lstat(host(path).c_str(), &info) != 0) return;
  removeTreeOnHost(host(path), info.st_dev);
}

// On failure the test gets an error naming the root-relative path, and the result is "".
std::string TestRoot::readFile(const std::string& path) const {
  std::string data;
  if (!readHostFile(host(path), &data)) {
    ADD_FAILURE() << systemError("open", path);
  }
  return data;
}

bool TestRoot::exists(const std::string& path) const {
  struct stat info;
  // lstat does not follow links, so a dangling symlink still exists.
  return lstat(host(path).c_str(), &info) == 0;
}

bool TestRoot::isSymlink(const std::string& path) const {
  struct stat info;
  return lstat(host(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool TestRoot::isDirectory(const std::string& path) const {
  struct stat info;
  return lstat(host(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string TestRoot::linkText(const std::string& path) const {
  char text[4096];
  ssize_t length = readlink(host(path).c_str(), text, sizeof text);
  if (length < 0) {
    ADD_FAILURE() << systemError("readlink", path);
    return std::string();
  }
  return std::string(text, static_cast<size_t>(length));
}

std::vector<std::string> TestRoot::list(const std::string& path) const {
  return directoryEntries(host(path));
}

RunResult TestRoot::run(const std::vector<std::string>& args,
                        const std::string& stdinData,
                        const Environment& env) const {
  // Without this check, an empty root_ would make spawn skip chroot and run the installer on the
  // host.
  if (!ok_) {
    ADD_FAILURE() << "the test root was not set up";
    return RunResult();
  }
  return spawn(root_, args, stdinData, env);
}

RunResult TestRoot::runBuild(const std::string& binary,
                             const std::vector<std::string>& args,
                             const std::string& stdinData) const {
  if (!ok_) {
    ADD_FAILURE() << "the test root was not set up";
    return RunResult();
  }
  // binary is a path as seen inside the root, and no extra environment is passed.
  return spawn(root_, args, stdinData, Environment(), {}, binary);
}

// Runs body in a chrooted child and returns its value masked to 0..255, so 256 gives 0 and -1
// gives 255. A signal gives -1 and a failed chroot gives 126. Assertions made in body stay in the
// child; only the return value reaches the parent.
int TestRoot::runInside(const std::function<int()>& body) const {
  if (!ok_) {
    ADD_FAILURE() << "the test root was not set up";
    return -1;
  }
  // Flushing before fork keeps buffered output from being written twice; the child's _exit skips
  // the usual flush at exit, hence the flush before it.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chroot(root_.c_str()) != 0 || chdir("/") != 0) _exit(126);
    int result = body();
    fflush(nullptr);
    _exit(result & 0xFF);
  }
  if (pid < 0) {
    ADD_FAILURE() << systemError("fork", "");
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Snapshot TestRoot::snapshot(const std::string& directory) const {
  Snapshot result;
  walk(host(directory), directory, &result);
  return result;
}

// Picks any snapshot entry whose last component has exactly 9 characters starting with "tmp":
// "tmpA1b2C3" matches, "tmp.txt" does not. Directories and links count too.
std::vector<std::string> TestRoot::temporaryFiles(
    const std::string& directory) const {
  std::vector<std::string> found;
  for (const auto& item : snapshot(directory)) {
    std::string name = item.first.substr(item.first.rfind('/') + 1);
    if (name.size() == 9 && name.compare(0, 3, "tmp") == 0) {
      found.push_back(item.first);
    }
  }
  return found;
}

// Both statfs helpers return 0 on failure, which leaveFree treats as an error.
uint64_t TestRoot::blockSize(const std::string& path) const {
  struct statfs status;
  if (statfs(host(path).c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.f_bsize);
}

uint64_t TestRoot::freeBytes(const std::string& path) const {
  struct statfs status;
  if (statfs(host(path).c_str(), &status) != 0) return 0;
  return static_cast<uint64_t>(status.f_bsize) *
         static_cast<uint64_t>(status.f_bfree);
}

// Fills the file system holding fillerPath's directory until exactly bytes stay free. Example:
// blocks of 4096, 1048576 free and bytes 8192 allocate 1040384 bytes, then check that 8192 remain.
// bytes must be a whole number of blocks, no more than is free, and fillerPath must not exist
// (O_EXCL). If free equals bytes, an empty filler is made.
void TestRoot::leaveFree(const std::string& fillerPath, uint64_t bytes) {
  uint64_t block = blockSize(fillerPath.substr(0, fillerPath.rfind('/')));
  uint64_t free = freeBytes(fillerPath.substr(0, fillerPath.rfind('/')));
  if (block == 0 || bytes % block != 0 || bytes > free) {
    ADD_FAILURE() << "cannot leave " << bytes << " bytes free beside "
                  << fillerPath << " (" << free << " free, blocks of " << block
                  << ")";
    return;
  }
  std::string target = host(fillerPath);
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << systemError("open", target);
    return;
  }
  // Allocated, not just sized: a sparse file would take no room at all.
  if (free > bytes &&
      fallocate(fd, 0, 0, static_cast<off_t>(free - bytes)) != 0) {
    ADD_FAILURE() << systemError("fallocate", target);
  }
  close(fd);
  // The check after allocation reports any difference, such as room the filler's own metadata
  // took.
  if (freeBytes(fillerPath.substr(0, fillerPath.rfind('/'))) != bytes) {
    ADD_FAILURE() << "the filler " << fillerPath << " left "
                  << freeBytes(fillerPath.substr(0, fillerPath.rfind('/')))
                  << " bytes free, not " << bytes;
  }
}

void TestRoot::remount(const std::string& path, bool readOnly) {
  // Changes only the read-only state of the mount at host(path); readOnly false makes it writable
  // again.
  unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  if (mount(nullptr, host(path).c_str(), nullptr, flags, nullptr) != 0) {
    ADD_FAILURE() << systemError("remount of", host(path));
  }
}

void TestRoot::unmount(const std::string& path) {
  std::string target = host(path);
  if (umount2(target.c_str(), MNT_DETACH) != 0) {
    ADD_FAILURE() << systemError("umount", target);
    return;
  }
  // Dropped from mounts_ so the destructor does not unmount it twice; the mount point is then
  // removed, so the path is gone from the root.
  mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), target),
                mounts_.end());
  if (rmdir(target.c_str()) != 0) ADD_FAILURE() << systemError("rmdir", target);
}

RunResult TestRoot::runWrapped(const std::vector<std::string>& wrapper,
                               const std::vector<std::string>& args,
                               const std::string& stdinData,
                               const Environment& env) const {
  if (!ok_) {
    ADD_FAILURE() << "the test root was not set up";
    return RunResult();
  }
  return spawn(root_, args, stdinData, env, wrapper);
}

RunResult TestRoot::runStraced(const std::vector<std::string>& straceOptions,
                               const std::vector<std::string>& args,
                               std::string* trace, const std::string& stdinData,
                               const Environment& env) const {
  // Beside "/flash" and "/ram", so that it shows in no snapshot of them.
  // There is no "/dev" in the root: a trace nobody reads still needs a
  // file.
  const std::string traceFile = "/strace.out";
  // kStrace starts the wrapper, so it must be a path valid inside the root; the caller's strace
  // options follow "-o file".
  std::vector<std::string> wrapper = {kStrace, "-o", traceFile};
  wrapper.insert(wrapper.end(), straceOptions.begin(), straceOptions.end());
  // The leak checker cannot work under a tracer and would end the run.
  Environment traced = env;
  const char* asan = getenv("ASAN_OPTIONS");
  // Inherited options gain ":detect_leaks=0", e.g. "halt_on_error=1" becomes
  // "halt_on_error=1:detect_leaks=0"; unset gives "detect_leaks=0". Any ASAN_OPTIONS in env is
  // overwritten.
  traced["ASAN_OPTIONS"] =
      std::string(asan != nullptr && *asan != '\0' ? asan : "") +
      (asan != nullptr && *asan != '\0' ? ":" : "") + "detect_leaks=0";
  RunResult result = runWrapped(wrapper, args, stdinData, traced);
  if (trace != nullptr) {
    trace->clear();
    readHostFile(host(traceFile), trace);
  }
  // Removed after every run, so a later run or snapshot never sees an old trace.
  unlink(host(traceFile).c_str());
  return result;
}

FileEntry fileEntry(const std::string& name, const std::string& data,
                    uint16_t permissions) {
  FileEntry file;
  file.name = name;
  file.data = data;
  // permissions are ORed onto the regular-file type, so they must hold only permission bits.
  file.mode = static_cast<uint16_t>(kModeRegularFile | permissions);
  return file;
}

PackageRecipe packageRecipe(const std::string& name, Version version,
                        const std::vector<FileEntry>& files) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = version;
  // A fixed build time makes recipes built from equal inputs come out equal.
  recipe.buildTime = kBuildTime;
  recipe.filesPayload = compressFiles(files);
  return recipe;
}

DependencyEntry entry(const std::string& name, Version minVersion,
                      Version maxVersion) {
  // The :: qualifier reaches the global entry; an unqualified call here would find this function
  // and recurse.
  return ::entry(name, minVersion, maxVersion);
}

// Gives the same bytes for the same size and seed, using xorshift steps and taking bits 24 to 31
// of the state for each byte. The +1 keeps the state non-zero for seed 0, since a zero state would
// stay zero.
std::string incompressibleBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

namespace {

// These markers bracket each redraw of the status line in the captured output.
const char kHideCursor[] = "\x1b[?25l";
const char kShowCursor[] = "\x1b[?25h";

}  // namespace

// Splits on '\n' with no empty element after a final newline: "a\n\nb\n" gives {"a", "", "b"}, and
// "" gives {}. '\r' is kept.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// Drops each status segment, from kHideCursor through kShowCursor, and each wipe (a '\r', 79
// blanks, a '\r'), keeping the rest: "a\n", a segment, a wipe, then "done\n" give "a\ndone\n". A
// segment with no closing marker drops the rest of out.
std::string messagesOf(const std::string& out) {
  const std::string wipe = "\r" + std::string(79, ' ') + "\r";
  std::string text;
  size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, sizeof kHideCursor - 1, kHideCursor) == 0) {
      size_t end = out.find(kShowCursor, at);
      if (end == std::string::npos) break;
      at = end + sizeof kShowCursor - 1;
    } else if (out.compare(at, wipe.size(), wipe) == 0) {
      at += wipe.size();
    } else {
      text += out[at++];
    }
  }
  return text;
}

// Returns each status segment's text without its leading and trailing '\r' or trailing blanks:
// "\rcopying   \r" gives "copying", and an all-blank segment gives "". A segment with no closing
// marker ends the scan.
std::vector<std::string> statusLinesOf(const std::string& out) {
  std::vector<std::string> texts;
  size_t at = 0;
  while ((at = out.find(kHideCursor, at)) != std::string::npos) {
    size_t start = at + sizeof kHideCursor - 1;
    size_t end = out.find(kShowCursor, start);
    if (end == std::string::npos) break;
    // "\r", the text, blanks over the rest of the old one, "\r".
    std::string text = out.substr(start, end - start);
    if (!text.empty() && text.front() == '\r') text.erase(0, 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t last = text.find_last_not_of(' ');
    text.erase(last == std::string::npos ? 0 : last + 1);
    texts.push_back(text);
    at = end;
  }
  return texts;
}

}  // namespace e2e
