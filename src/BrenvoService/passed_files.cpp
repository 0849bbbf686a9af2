#include "BrenvoService/passed_files.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace srv {

FileId IdOf(int fd) {
    FileId id;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return id;
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        long m;
        unsigned long long i;
        if (std::sscanf(line, "mnt_id: %ld", &m) == 1) id.mount = m;
        if (std::sscanf(line, "ino: %llu", &i) == 1) id.inode = i;
    }
    std::fclose(f);
    if (id.mount < 0) id.inode = 0;
    return id;
}

void PassedFiles::Count(std::uint32_t uid) {
    std::lock_guard<std::mutex> g(lock_);
    ++lanes_[uid].held;
    ++held_;
}

void PassedFiles::Close(std::uint32_t uid, int fd) {
    std::weak_ptr<PassedFiles> self = weak_from_this();
    Post(uid, [self, uid, fd] {
        close(fd);
        if (auto files = self.lock()) {
            std::lock_guard<std::mutex> g(files->lock_);
            Lane& lane = files->lanes_[uid];
            if (lane.held > 0) --lane.held;
            --files->held_;
        }
    });
}

void PassedFiles::Run(std::uint32_t uid, std::function<void()> task) { Post(uid, std::move(task)); }

std::size_t PassedFiles::Held(std::uint32_t uid) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = lanes_.find(uid);
    return it == lanes_.end() ? 0 : it->second.held;
}

void PassedFiles::Post(std::uint32_t uid, std::function<void()> task) {
    std::lock_guard<std::mutex> g(lock_);
    Lane& lane = lanes_[uid];
    lane.tasks.push_back(std::move(task));
    if (lane.running) {
        wake_.notify_all();
        return;
    }
    try {
        std::thread([self = shared_from_this(), uid] { self->Serve(uid); }).detach();
        lane.running = true;
    } catch (...) {
        // No thread: what waits is left open rather than waited for here.
        lane.tasks.pop_back();
    }
}

void PassedFiles::Serve(std::uint32_t uid) {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        Lane& lane = lanes_[uid];
        if (lane.tasks.empty()) {
            wake_.wait_for(g, std::chrono::milliseconds(kIdleMs),
                           [&] { return !lanes_[uid].tasks.empty(); });
            Lane& again = lanes_[uid];
            if (again.tasks.empty()) {
                again.running = false;
                if (again.held == 0) lanes_.erase(uid);
                return;
            }
            continue;
        }
        std::function<void()> task = std::move(lane.tasks.front());
        lane.tasks.pop_front();
        g.unlock();
        task();
        task = nullptr;
        g.lock();
    }
}

PassedFile::PassedFile(std::shared_ptr<PassedFiles> owner, std::uint32_t uid, int fd)
    : owner_(std::move(owner)), uid_(uid), fd_(fd) {
    owner_->Count(uid_);
}

const FileId& PassedFile::id() {
    if (!looked_) id_ = IdOf(fd_);
    looked_ = true;
    return id_;
}

PassedFile::~PassedFile() { owner_->Close(uid_, fd_); }

}  // namespace srv
