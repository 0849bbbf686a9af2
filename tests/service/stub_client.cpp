// A stand-in for the management tool: records how it was started (user,
// groups, arguments, environment, working folder, open descriptors) in
// <its folder>/out/<pid>.txt and ends; while a file <its folder>/stay
// exists it keeps running instead (at most 30 s), as a tool in use does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    std::string self = argv[0];
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return 2;
    const std::string out = self.substr(0, slash) + "/out/" + std::to_string(getpid()) + ".txt";
    std::string text;
    text += "uid " + std::to_string(getuid()) + " " + std::to_string(geteuid()) + "\n";
    text += "gid " + std::to_string(getgid()) + " " + std::to_string(getegid()) + "\n";
    std::vector<gid_t> groups(256);
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::sort(groups.begin(), groups.end());
    text += "groups";
    for (gid_t g : groups) text += " " + std::to_string(g);
    text += "\n";
    for (int i = 0; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
    for (char** e = environ; *e != nullptr; ++e) text += std::string("env ") + *e + "\n";
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) text += std::string("cwd ") + cwd + "\n";
    text += "sid " + std::to_string(getsid(0) == getpid() ? 1 : 0) + "\n";
    // Open descriptors (the listing's own one excepted).
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        std::vector<int> fds;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        closedir(d);
        std::sort(fds.begin(), fds.end());
        text += "fds";
        for (int fd : fds) text += " " + std::to_string(fd);
        text += "\n";
    }
    char target[256] = {};
    (void)!readlink("/proc/self/fd/1", target, sizeof target - 1);
    text += std::string("stdout ") + target + "\n";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 3;
    (void)!write(fd, text.data(), text.size());
    close(fd);
    const std::string stay = self.substr(0, slash) + "/stay";
    for (int i = 0; i < 300 && access(stay.c_str(), F_OK) == 0; ++i) usleep(100 * 1000);
    return 0;
}
