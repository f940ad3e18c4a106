#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

// The Asio I/O threads shared by every WebSocket and server of the process.
namespace rtc::impl {

// Created on first use, it ends when the last object holding it goes. Every object that owns
// Asio I/O objects holds it in a member before them, so they go before the io_context.
// No user code runs on these threads.
class IoPool {
  public:
    static std::shared_ptr<IoPool> get();
    // Threads of all pools that have not yet ended (for tests that check nothing is left).
    static unsigned liveThreads();

    // Held before the pool by an object whose handlers may outlive its end: once marked, exit()
    // waits (briefly) until it is gone, so it frees its TLS objects before OpenSSL's clean-up.
    class Ending {
      public:
        Ending() = default;
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        ~Ending();
        void mark();  // once the object's work has ended; on its strand only

      private:
        bool marked_ = false;
    };

    IoPool();
    ~IoPool();  // stops and joins the threads (detaches the calling one if it is one of them)
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    boost::asio::io_context& context() { return *context_; }
    bool onPoolThread() const;

  private:
    void stopAndJoin();

    std::shared_ptr<boost::asio::io_context> context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace rtc::impl
