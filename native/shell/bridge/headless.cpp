/*
 * Turns lines of text into dispatcher calls and writes their answers, events and channel messages
 * back as JSON lines. Both run loops cut their input into lines for handle_line, which parses,
 * dispatches and leaves the answer to a callback. All output meets in write_line, whose mutex
 * keeps lines from mixing. The callbacks hold a pointer to the bridge, so it must outlive the
 * calls in progress; the run loops wait for those before they return.
 */
#include "shell/bridge/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <ostream>

#include "shell/bridge/request.hpp"

namespace shell {

namespace {

class StreamChannel final : public Channel {
 public:
  StreamChannel(std::string name, std::function<void(const json&)> write)
      : name_(std::move(name)), write_(std::move(write)) {}
  bool send(const json& message) override {
    json line = json::object();
    line["channel"] = name_;
    line["message"] = message;
    write_(line);
    // The writer reports nothing back, so a line counts as sent once it was handed over.
    return true;
  }

 private:
  std::string name_;
  std::function<void(const json&)> write_;
};

}  // namespace

HeadlessBridge::HeadlessBridge(Dispatcher& dispatcher, LineWriter write)
    : dispatcher_(dispatcher), write_(std::move(write)) {
  // Non-blocking, so stop() cannot hang on a full pipe. If the pipe cannot be made, both ends stay
  // -1: run_fd() then polls its input alone and stop() does nothing.
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

HeadlessBridge::~HeadlessBridge() {
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

HeadlessBridge::HeadlessBridge(Dispatcher& dispatcher, std::ostream& out)
    : HeadlessBridge(dispatcher, [&out](std::string_view line) {
        // The stream is held by reference and must outlive the bridge. Flushing after each line
        // lets a waiting client see it at once.
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
      }) {}

HeadlessBridge::LineWriter HeadlessBridge::fd_writer(int fd) {
  return [fd](std::string_view line) {
    size_t done = 0;
    while (done < line.size()) {
      // A write may take only part of the line: if 4 of 10 bytes go out, the next round starts at
      // byte 4 with 6 left.
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader is gone; nothing more can be said
      done += static_cast<size_t>(n);
    }
  };
}

void HeadlessBridge::write_line(const json& value) {
  // The text is built before the lock is taken, so threads wait only for the writing itself.
  std::string text = base::dump(value);
  text += '\n';
  std::lock_guard lk(out_mu_);
  write_(text);
}

std::optional<std::string> HeadlessBridge::emit(std::string_view event, const json& payload) {
  json line = json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  write_line(line);
  return std::nullopt;
}

void HeadlessBridge::handle_line(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find_first_not_of(" \t") == std::string::npos) return;

  auto request = parse_request(line);
  if (!request) {
    write_line(refusal_answer(request.error()));
    return;
  }
  // Copied for the callback below, which may run after `request` is gone.
  json id = request->id;

  ChannelFactory channels = [this](const std::string& name) -> std::shared_ptr<Channel> {
    return std::make_shared<StreamChannel>(name, [this](const json& v) { write_line(v); });
  };
  dispatcher_.dispatch(request->cmd, request->args, channels, [this, id](bool ok, json value) {
    json answer = json::object();
    answer["id"] = id;
    answer["ok"] = ok;
    answer[ok ? "result" : "error"] = std::move(value);
    write_line(answer);
  });
}

void HeadlessBridge::stop() {
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    // The byte is never read back, so the pipe stays readable: a stop() before run_fd() still ends
    // it at its first poll.
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &c, 1);
  }
}

void HeadlessBridge::run_fd(int fd) {
  std::string pending;
  char buf[65536];
  bool stopped = false;
  while (!stopped) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, stop_pipe_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the input, so when both are ready the stop wins and the waiting input is not
    // read.
    if (stop_pipe_[0] >= 0 && (fds[1].revents & POLLIN)) {
      stopped = true;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // With "ab\ncd" pending, "ab" is handled, start becomes 3, and "cd" stays for the next read to
    // complete.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle_line(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  // A last line without its line end counts at end of input, not at stop.
  if (!stopped && !pending.empty()) handle_line(pending);
  dispatcher_.wait_idle();
}

void HeadlessBridge::run(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) handle_line(line);
  dispatcher_.wait_idle();
}

}  // namespace shell
