#pragma once
// The bridge as JSON lines over a pair of streams, for automation and
// diagnostics:
//   in : {"id":1,"cmd":"name","args":{...}}
//   out: {"id":1,"ok":true,"result":...} | {"id":1,"ok":false,"error":...}
//   out: {"event":"name","payload":...}  | {"channel":"c1","message":...}
// A channel argument is written {"$channel":"c1"}. A line that is not a
// valid request is answered with ok=false and never ends the session. At
// end of input the calls in progress are finished and answered first.

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/bridge/dispatcher.hpp"
#include "shell/bridge/events.hpp"
#include "shell/bridge/request.hpp"

namespace shell {

class HeadlessBridge final : public EventSink {
 public:
  // `write` receives whole lines (with their line end), one at a time.
  using LineWriter = std::function<void(std::string_view line)>;
  HeadlessBridge(Dispatcher& dispatcher, LineWriter write);
  HeadlessBridge(Dispatcher& dispatcher, std::ostream& out);
  ~HeadlessBridge() override;
  // Writes straight to a file descriptor, unbuffered.
  static LineWriter fd_writer(int fd);

  // Handles one input line (without its line end).
  void handle_line(const std::string& line);
  // Reads lines until end of input, then waits for every call to finish.
  void run(std::istream& in);
  // As run(), reading a file descriptor; also returns when stop() is called.
  void run_fd(int fd);
  // Ends run_fd() as if the input had ended. Any thread.
  void stop();

  std::optional<std::string> emit(std::string_view event, const json& payload) override;

  // Lines nested deeper than this are refused before parsing.
  static constexpr int kMaxDepth = kMaxRequestDepth;

 private:
  void write_line(const json& value);

  Dispatcher& dispatcher_;
  LineWriter write_;
  std::mutex out_mu_;
  int stop_pipe_[2] = {-1, -1};
};

}  // namespace shell
