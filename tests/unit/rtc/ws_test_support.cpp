#include "ws_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace rtc_test {

#ifndef RTC_TEST_PEERS
#error "RTC_TEST_PEERS must name the folder of the python peers"
#endif

void LineLog::add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    taken_.push_back(false);
    cv_.notify_all();
}

std::optional<std::string> LineLog::waitFor(const std::string& prefix,
                                            std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
                taken_[i] = true;
                found = lines_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t LineLog::count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

std::vector<std::string> LineLog::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

PeerProcess::PeerProcess(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no socket of ours leaks in
    signal(SIGPIPE, SIG_IGN);  // a peer that died makes sendLine fail, not the test
    std::string path = std::string(RTC_TEST_PEERS) + "/" + script;
    std::vector<std::string> argv = {"/usr/bin/python3", "-u", path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + path);
    reader_ = std::thread([this] {
        std::string pending;
        char buffer[4096];
        ssize_t n;
        while ((n = read(stdoutFd_, buffer, sizeof(buffer))) > 0) {
            pending.append(buffer, static_cast<size_t>(n));
            size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                out_.add(pending.substr(0, eol));
                pending.erase(0, eol + 1);
            }
        }
    });
}

PeerProcess::~PeerProcess() {
    kill9();
    if (reader_.joinable()) reader_.join();
    close(stdoutFd_);
    if (stdinFd_ >= 0) close(stdinFd_);
}

void PeerProcess::sendLine(const std::string& line) {
    std::string text = line + "\n";
    if (write(stdinFd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the peer");
    }
}

void PeerProcess::kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

uint16_t PeerProcess::waitListening() {
    auto line = out_.waitFor("LISTEN ");
    return line ? static_cast<uint16_t>(std::stoi(line->substr(7))) : 0;
}

std::string toHex(const rtc::binary& data) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::byte b : data) {
        text += digits[std::to_integer<int>(b) >> 4];
        text += digits[std::to_integer<int>(b) & 15];
    }
    return text;
}

rtc::binary bytes(std::initializer_list<int> values) {
    rtc::binary data;
    for (int v : values) data.push_back(static_cast<std::byte>(v));
    return data;
}

std::shared_ptr<LineLog> attachLog(rtc::WebSocket& ws) {
    auto log = std::make_shared<LineLog>();
    ws.onOpen([log] { log->add("open"); });
    ws.onClosed([log] { log->add("closed"); });
    ws.onError([log](std::string error) { log->add("error " + error); });
    ws.onMessage([log](rtc::message_variant message) {
        if (auto* text = std::get_if<std::string>(&message)) {
            log->add("text " + *text);
        } else {
            log->add("binary " + toHex(std::get<rtc::binary>(message)));
        }
    });
    return log;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/rtc-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

void run(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

const char* kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";

}  // namespace

TestPki::TestPki(const TempDir& dir) : dir_(dir) {
    run("openssl req -x509 " + std::string(kEcKey) + " -nodes -days 2 -subj /CN=rtc-test-ca" +
        " -keyout " + dir_.file("ca.key") + " -out " + caFile());
}

void TestPki::makeCertificate(const std::string& name, const std::string& san, bool selfSigned,
                              const std::string& keyPassword) {
    std::string keyOut = keyPassword.empty() ? " -nodes" : " -passout pass:" + keyPassword;
    std::string ext = " -addext subjectAltName=" + san;
    if (selfSigned) {
        run("openssl req -x509 " + std::string(kEcKey) + keyOut + " -days 2 -subj /CN=" + name +
            ext + " -keyout " + keyFile(name) + " -out " + certFile(name));
        return;
    }
    std::string csr = dir_.file(name + ".csr");
    run("openssl req " + std::string(kEcKey) + keyOut + " -subj /CN=" + name + ext + " -keyout " +
        keyFile(name) + " -out " + csr);
    run("openssl x509 -req -days 2 -copy_extensions copy -in " + csr + " -CA " + caFile() +
        " -CAkey " + dir_.file("ca.key") + " -CAcreateserial -out " + certFile(name));
}

BlackHole::BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("black hole socket");
    }
    port_ = ntohs(addr.sin_port);
}

BlackHole::~BlackHole() { close(fd_); }

uint16_t unusedPort() {
    BlackHole hole;
    return hole.port();
}

int connectRaw(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool waitPeerClosed(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buffer[256];
            if (recv(fd, buffer, sizeof(buffer), 0) <= 0) return true;
        }
    }
    return false;
}

}  // namespace rtc_test
