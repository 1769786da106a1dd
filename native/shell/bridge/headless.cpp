#include "shell/bridge/headless.hpp"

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
    return true;
  }

 private:
  std::string name_;
  std::function<void(const json&)> write_;
};

}  // namespace

HeadlessBridge::HeadlessBridge(Dispatcher& dispatcher, LineWriter write)
    : dispatcher_(dispatcher), write_(std::move(write)) {}

HeadlessBridge::HeadlessBridge(Dispatcher& dispatcher, std::ostream& out)
    : HeadlessBridge(dispatcher, [&out](std::string_view line) {
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
      }) {}

HeadlessBridge::LineWriter HeadlessBridge::fd_writer(int fd) {
  return [fd](std::string_view line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader is gone; nothing more can be said
      done += static_cast<size_t>(n);
    }
  };
}

void HeadlessBridge::write_line(const json& value) {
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

void HeadlessBridge::run(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) handle_line(line);
  dispatcher_.wait_idle();
}

}  // namespace shell
