// FileLock: two writer processes replacing a 9-byte record while the test reads it (never
// a torn or mixed record), exclusion between holders, and no temporary file left behind,
// also when a write fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_lock.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecordSize = 9;
constexpr int kRecordsPerWriter = 120;  // values 1..240: unique per writer and iteration

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file_lock_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "record").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path dir_;
    std::string path_;
};

// The whole file as read by an outside reader that takes no lock; "" when it is missing.
std::string readPlain(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string content;
    char chunk[64];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return content;
}

// Body of a writer process: one lock and one record per iteration; the exit status.
int writeRecords(const std::string& path, int writer) {
    try {
        for (int i = 0; i < kRecordsPerWriter; ++i) {
            FileLock lock(path, 2000, 1);
            const char value = static_cast<char>(1 + writer * kRecordsPerWriter + i);
            lock.writeToFile(std::vector<char>(kRecordSize, value));
        }
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

// Starts a writer process; its exit status is 0 when all its records were written.
pid_t startWriter(const std::string& path, int writer) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(writeRecords(path, writer));
    return pid;
}

TEST_F(FileLockTest, ConcurrentWritersNeverShowATornRecord) {
    FileLock(path_, 1, 0).writeToFile(std::vector<char>(kRecordSize, '\0'));
    std::vector<pid_t> writers{startWriter(path_, 0), startWriter(path_, 1)};
    ASSERT_GT(writers[0], 0);
    ASSERT_GT(writers[1], 0);

    // Read as an outside reader would, until both writers have ended.
    int reads = 0;
    int bad = 0;
    std::string firstBad;
    std::vector<int> statuses;
    while (statuses.size() < writers.size()) {
        const std::string record = readPlain(path_);
        ++reads;
        const bool whole = record.size() == kRecordSize &&
                           record.find_first_not_of(record[0]) == std::string::npos;
        if (!whole && bad++ == 0) firstBad = record;
        for (pid_t& pid : writers) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                statuses.push_back(status);
                pid = 0;
            }
        }
    }
    EXPECT_EQ(bad, 0) << "of " << reads << " reads; the first bad one has " << firstBad.size()
                      << " bytes";
    for (const int status : statuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }

    const std::string last = readPlain(path_);
    ASSERT_EQ(last.size(), static_cast<size_t>(kRecordSize));
    const int value = static_cast<unsigned char>(last[0]);  // the last record of either writer
    EXPECT_TRUE(value == kRecordsPerWriter || value == 2 * kRecordsPerWriter) << value;
    EXPECT_EQ(entries(), (std::set<std::string>{"record", "record.lock"}));
}

TEST_F(FileLockTest, HeldLockMakesAnotherHolderThrowUntilReleased) {
    {
        FileLock held(path_, 1, 0);
        try {
            FileLock second(path_, 3, 5);
            ADD_FAILURE() << "second lock taken while the first is held";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(FileLock(path_, 1, 0));
}

TEST_F(FileLockTest, LockHeldByAnotherProcessIsNotTaken) {
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FileLock held(path_, 1, 0);
        char byte = 0;
        const bool ok = ::write(ready[1], "r", 1) == 1 && ::read(release[0], &byte, 1) == 1;
        ::_exit(ok ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_THROW(FileLock(path_, 4, 5), std::runtime_error);
    ASSERT_EQ(::write(release[1], "g", 1), 1);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NO_THROW(FileLock(path_, 1, 0));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(FileLockTest, WriteReplacesAndReadReturnsTheWholeContent) {
    FileLock lock(path_, 1, 0);
    EXPECT_THROW(lock.readFromFile(), std::runtime_error);  // not written yet
    const std::vector<char> big(100000, 'b');
    lock.writeToFile(big);
    EXPECT_EQ(lock.readFromFile(), big);
    lock.writeToFile({'s', 'h', 'o', 'r', 't'});
    EXPECT_EQ(lock.readFromFile(), (std::vector<char>{'s', 'h', 'o', 'r', 't'}));
    lock.writeToFile({});
    EXPECT_TRUE(lock.readFromFile().empty());
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::others_read, fs::perms::others_read);
    EXPECT_EQ(entries(), (std::set<std::string>{"record", "record.lock"}));
}

TEST_F(FileLockTest, FailedWriteThrowsAndLeavesNoTemporaryFile) {
    fs::create_directory(path_);  // rename of a file over a directory fails
    FileLock lock(path_, 1, 0);
    try {
        lock.writeToFile({'x'});
        ADD_FAILURE() << "write over a directory succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
    }
    EXPECT_EQ(entries(), (std::set<std::string>{"record", "record.lock"}));
}

TEST_F(FileLockTest, LockInMissingDirectoryThrows) {
    EXPECT_THROW(FileLock((dir_ / "missing" / "record").string(), 1, 0), std::runtime_error);
}

}  // namespace
