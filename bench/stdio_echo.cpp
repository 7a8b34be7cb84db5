// stdio_echo: the smallest honest stdio JSON server, the baseline for the agent's ping round
// trips. Reads one JSON value per line, answers each with one response line. Single-threaded.
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <string>

namespace {

// One write may take only part of the bytes, so the loop resumes behind what has gone out; an
// interrupted call is retried and any other failure returns false.
bool writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A line that is not a JSON object still gets an ok answer, only without requestId.
bool answer(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value request = boost::json::parse(line, ec);
  boost::json::object response;
  response["type"] = "response";
  if (!ec && request.is_object()) {
    if (const auto* id = request.as_object().if_contains("requestId")) response["requestId"] = *id;
  }
  response["ok"] = true;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Seconds with a millisecond fraction: 1500 ms becomes 1.5.
  response["payload"] = {{"ok", true}, {"serverTime", static_cast<double>(millis) / 1000.0}};
  std::string out = boost::json::serialize(response);
  out += '\n';
  return writeAll(out);
}

}  // namespace

int main() {
  std::string pending;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? 0 : 1;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // One read can hold several lines or part of one: with "a\nb\nc" this answers "a" and "b", and
    // "c" waits for the next read. Empty lines get no answer.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start && !answer(std::string_view(pending).substr(start, nl - start))) return 1;
    }
    // Erased only after the loop, since answer is given views into pending.
    pending.erase(0, start);
  }
}
