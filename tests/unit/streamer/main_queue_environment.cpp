// Jobs on the process-wide "Main" queue build sessions, and with them OpenSSL keeps state for
// that worker thread. The worker is joined only by the queue's static destructor, after
// OpenSSL's own exit handler has run, so that state would be reported as leaked: each test
// process frees it on the worker before it exits.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <future>
#include <memory>

#include "streamer/process_objects.h"

namespace {

class MainQueueOpenSslState : public ::testing::Environment {
public:
    void TearDown() override {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        mainQueue.post([done] {
            OPENSSL_thread_stop();
            done->set_value();
        });
        finished.wait();
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new MainQueueOpenSslState);

}  // namespace
