#include "token_sim/sim_os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv::sim::os {

namespace {
std::string errText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fillAddress(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}
}  // namespace

std::string tokenFolder() {
  const char* dir = std::getenv("KVSOFT_TOKEN_DIR");
  if (dir && *dir) return dir;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run) return std::string(run) + "/kvsoft/tokens";
  return "/tmp/kvsoft-" + std::to_string(getuid()) + "/tokens";
}

std::string makeFolder(const std::string& path) {
  if (path.empty()) return "empty folder name";
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errText("cannot create", part);
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "not a folder: " + path;
  return "";
}

std::string replaceFile(const std::string& path, const void* data, size_t n, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errText("cannot create", tmp);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::string e = errText("cannot write", tmp);
      close(fd);
      unlink(tmp.c_str());
      return e;
    }
    done += size_t(w);
  }
  if (fsync(fd) != 0) {
    std::string e = errText("cannot sync", tmp);
    close(fd);
    unlink(tmp.c_str());
    return e;
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = errText("cannot rename", tmp);
    unlink(tmp.c_str());
    return e;
  }
  int dfd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return "";
}

std::string readFile(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errText("cannot open", path);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "not a regular file: " + path;
  }
  if (size_t(st.st_size) > limit) {
    close(fd);
    return "file too large: " + path;
  }
  out.assign(size_t(st.st_size), 0);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = read(fd, out.data() + done, out.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      close(fd);
      return "cannot read " + path;
    }
    done += size_t(r);
  }
  close(fd);
  return "";
}

void removeFile(const std::string& path) { unlink(path.c_str()); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

int listenSeqpacket(const std::string& path, unsigned mode) {
  sockaddr_un a;
  if (!fillAddress(path, a)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());
  // Bind under a restrictive umask so the socket never appears with wider
  // permissions than asked for, then set the exact mode.
  mode_t old = umask(0077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(old);
  if (rc != 0 || chmod(path.c_str(), mode) != 0 || listen(fd, 16) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    errno = e;
    return -1;
  }
  return fd;
}

int connectSeqpacket(const std::string& path) {
  sockaddr_un a;
  if (!fillAddress(path, a)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

long recvPacket(int fd, std::vector<uint8_t>& buf) {
  buf.resize(65536);
  for (;;) {
    ssize_t r = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (size_t(r) > buf.size()) {  // longer than any message of the protocol
      errno = EMSGSIZE;
      return -1;
    }
    buf.resize(size_t(r));
    return r;
  }
}

bool sendPacket(int fd, const void* p, size_t n) {
  for (;;) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    return w == ssize_t(n);
  }
}

void closeFd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace kv::sim::os
