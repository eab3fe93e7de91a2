// Headless Chromium driven through the DevTools protocol on a pipe (--remote-debugging-pipe):
// open a page, evaluate JavaScript in it, dispatch input. No WebDriver and no network port.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veralume::testing {

// Bytes from base64 text (characters outside the alphabet are skipped), for pixels read from a page.
std::string base64_decode(const std::string& in);

// The command-line flag that makes Chromium accept the certificate in `pem_file` (by its public
// key) and no other that fails verification, as a user who confirmed it once; empty when the file
// cannot be read.
std::string accepted_key_flag(const std::filesystem::path& pem_file);

class Chromium {
 public:
  // Starts the browser with a fresh profile in `profile_dir`; `extra` flags go to its command line.
  explicit Chromium(const std::filesystem::path& profile_dir, const std::vector<std::string>& extra = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool running();
  // Opens `url` in a new page and attaches to it; false when the browser does not answer.
  bool open(const std::string& url);
  // Evaluates `expression` in the page (promises are awaited) and returns its value;
  // throws on a protocol error, a JavaScript exception or a time-out.
  nlohmann::json evaluate(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends one DevTools command to the attached page (or to the browser with page = false).
  nlohmann::json call(const std::string& method, const nlohmann::json& params, bool page = true,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // What the browser printed (for failure messages).
  std::string log() const;

 private:
  bool read_message(std::string& message, std::chrono::steady_clock::time_point deadline);

  int _pid = -1;
  bool _exited = false;
  int _to = -1;    // commands to the browser (its fd 3)
  int _from = -1;  // answers and events from the browser (its fd 4)
  int _next_id = 1;
  std::string _pending;
  std::string _session;
  std::string _log_path;
};

}  // namespace veralume::testing
