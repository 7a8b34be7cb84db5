// What the fuzz targets share: a private temporary folder for anything a target must put on
// disk, the input cut into parts, and a guard that turns any attempt to start a process into a
// crash. Called from libFuzzer's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendloft::fuzz {

// A folder made once per process under /tmp and removed when the process exits. The first call
// also points HOME, TMPDIR, the XDG folders and CODEX_HOME at it and empties PATH, so that
// whatever the code under test looks up or saves stays inside it and no tool can be found.
const std::string& privateFolder();

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `separator` (the last part may be empty).
std::vector<std::string_view> split(std::string_view input, char separator);

// Cuts `bytes` into chunks whose sizes are read from `sizes` in turn (1 to 256 bytes each),
// calling feed(chunk) for each: a reader that keeps state across reads sees every split point
// the fuzzer chooses, not only whole messages.
template <class Fn>
void inChunks(std::string_view bytes, std::string_view sizes, Fn&& feed) {
  std::size_t k = 0;
  while (!bytes.empty()) {
    std::size_t n =
        sizes.empty() ? bytes.size() : static_cast<unsigned char>(sizes[k++ % sizes.size()]) + 1u;
    if (n > bytes.size()) n = bytes.size();
    feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

// Inputs of the chunked targets: the first byte says how many of the following bytes are chunk
// sizes (0 to 15); the rest is the stream.
struct ChunkedInput {
  std::string_view sizes;
  std::string_view stream;
};
inline ChunkedInput chunkedInput(std::string_view input) {
  if (input.empty()) return {};
  std::size_t n = static_cast<unsigned char>(input[0]) % 16u;
  input.remove_prefix(1);
  if (n > input.size()) n = input.size();
  return {input.substr(0, n), input.substr(n)};
}

}  // namespace wendloft::fuzz
