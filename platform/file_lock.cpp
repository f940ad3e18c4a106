// FileLock: flock(2) on "<path>.lock", and replacement of "<path>" by rename(2) of a
// temporary file from the same directory, so that a reader opens either the old or the new
// file, never one being written.
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

constexpr mode_t kFileMode = 0644;

std::runtime_error failure(const char* what, const std::string& path, int err) {
    return std::runtime_error(std::string("FileLock: ") + what + " '" + path +
                              "': " + std::strerror(err));
}

// Closes the descriptor when it goes.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes all of `data`, resuming after short writes and signals; false (errno set) on failure.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FileLock::FileLock(const std::string& path, int tries, int delayMs) : path_(path) {
    const std::string lockPath = path + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (lockFd_ < 0) throw failure("cannot open", lockPath, errno);
    const int delay = std::max(delayMs, 0);
    int err = 0;
    for (int attempt = 0; attempt < std::max(tries, 1); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return;
        err = errno;
        if (err != EWOULDBLOCK && err != EINTR) break;  // no later try can succeed
    }
    ::close(lockFd_);
    lockFd_ = -1;
    throw failure("cannot lock", lockPath, err);
}

FileLock::~FileLock() {
    if (lockFd_ < 0) return;
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
}

void FileLock::writeToFile(const std::vector<char>& data) {
    std::string temporary = path_ + ".XXXXXX";
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) throw failure("cannot create a temporary file for", path_, errno);
    const char* failed = nullptr;
    int err = 0;
    if (::fchmod(fd, kFileMode) != 0) {
        failed = "cannot set the mode of the temporary file of";
    } else if (!writeAll(fd, data.data(), data.size())) {
        failed = "cannot write the temporary file of";
    } else if (::fsync(fd) != 0) {
        failed = "cannot sync the temporary file of";
    }
    if (failed != nullptr) err = errno;
    if (::close(fd) != 0 && failed == nullptr) {
        failed = "cannot close the temporary file of";
        err = errno;
    }
    if (failed == nullptr && ::rename(temporary.c_str(), path_.c_str()) != 0) {
        failed = "cannot rename the temporary file over";
        err = errno;
    }
    if (failed != nullptr) {
        ::unlink(temporary.c_str());
        throw failure(failed, path_, err);
    }
}

std::vector<char> FileLock::readFromFile() const {
    const Descriptor file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw failure("cannot open", path_, errno);
    std::vector<char> content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n > 0) {
            content.insert(content.end(), chunk, chunk + n);
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            throw failure("cannot read", path_, errno);
        }
    }
}
