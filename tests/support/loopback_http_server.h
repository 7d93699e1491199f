#pragma once

// A cpp-httplib server on 127.0.0.1 in a thread of its own, standing in for
// the maker's services in tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace velnor::test {

class LoopbackHttpServer {
public:
    LoopbackHttpServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
    ~LoopbackHttpServer() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    httplib::Server& server() { return server_; }
    void start() {
        using namespace std::chrono_literals;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }

    // Handlers that hang wait here until the test ends them.
    void hold() {
        using namespace std::chrono_literals;
        entered_ = true;
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 30s, [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    bool entered() const { return entered_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<bool> entered_{false};
};

}  // namespace velnor::test
