// An advisory lock (flock) on "<path>.lock", taken when the object is made and released when
// it goes; writeToFile replaces the file's content atomically (temporary file and rename).
#pragma once

#include <string>
#include <vector>

class FileLock {
public:
    // Tries `tries` times, `delayMs` milliseconds apart, to take the lock; throws
    // std::runtime_error (with the path and the system's error text) when it cannot.
    FileLock(const std::string& path, int tries, int delayMs);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Replaces the file's content with `data`: readers see the old or the new content, never
    // a mix. Throws std::runtime_error on failure.
    void writeToFile(const std::vector<char>& data);
    // The file's whole content; throws std::runtime_error when it cannot be read.
    std::vector<char> readFromFile() const;

private:
    std::string path_;
    int lockFd_ = -1;
};
