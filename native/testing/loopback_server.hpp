#pragma once
// An in-process HTTP server on a random loopback port for tests. Handlers
// are cpp-httplib's; the server starts listening before the constructor
// returns and stops (joining its threads) in the destructor.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

class LoopbackServer {
 public:
  // Each keep-alive connection holds a request thread for its lifetime;
  // tests open many at once, a benchmark's hundred workers more.
  explicit LoopbackServer(size_t threads = 64) : LoopbackServer([](httplib::Server&) {}, threads) {}
  // Registers handlers before the server starts listening, so no request
  // thread ever reads the handler table while it is being written.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup, size_t threads = 64) {
    setup(server_);
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound, then released).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // never listened on: connections are refused
  return ntohs(addr.sin_port);
}

}  // namespace testing_support
