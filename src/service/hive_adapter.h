#pragma once
// The bridge to the hive manager helper: one JSON request line at a time on its
// standard input, one reply line each on its standard output.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/json.h"
#include "platform/process.h"

namespace quorvel::service {

class HiveAdapter {
 public:
  // Starts the helper with its home folder, probes it with "snapshot" and returns
  // only when the probe answered ok; otherwise closes everything and throws the probe's failure.
  HiveAdapter(const std::string& node, const std::filesystem::path& data,
              std::chrono::milliseconds reply_timeout = std::chrono::seconds(25));
  ~HiveAdapter();
  HiveAdapter(const HiveAdapter&) = delete;
  HiveAdapter& operator=(const HiveAdapter&) = delete;

  // One request: `arguments` is an object whose members follow `action` in order.
  // Returns the reply's `result`; throws Unavailable with the helper's error otherwise.
  Json call(const std::string& action, const Json& arguments = Json::object());

  // Hands one message between two agents for one run and checks the work order
  // the helper wrote. Returns the receipt without `workOrder`.
  Json send(const std::string& run_id, const std::string& sender, const std::string& recipient,
            const std::string& subject, const std::filesystem::path& artifact);

  // Ends the helper (end of input, up to 5 s, then SIGTERM) and releases its pipes.
  void close();

  // True while the helper's exit status is not known.
  bool running();

 private:
  void consume();
  std::optional<std::optional<std::string>> next_line();

  std::chrono::milliseconds reply_timeout_;
  std::mutex lock_;
  std::mutex lines_mutex_;
  std::condition_variable lines_ready_;
  std::deque<std::optional<std::string>> lines_;  // nullopt: end of output
  std::unique_ptr<platform::process::Child> process_;
  std::thread reader_;
  bool closed_ = false;
};

}  // namespace quorvel::service
