#include "terminal/output_buffers.h"

#include "common/utf8.h"

namespace wendloft::terminal {

void History::append(std::string_view bytes) {
  if (bytes.size() >= cap_) {
    buf_.assign(bytes.substr(bytes.size() - cap_));
    return;
  }
  if (buf_.size() + bytes.size() > 2 * cap_) buf_.erase(0, buf_.size() - (cap_ - bytes.size()));
  buf_.append(bytes);
}

std::string_view History::view() const {
  const std::string_view all(buf_);
  return all.size() > cap_ ? all.substr(all.size() - cap_) : all;
}

bool PendingOutput::add(std::string_view bytes, Clock::time_point now) {
  if (bytes.empty()) return false;
  data_.append(bytes);
  if (!deadline_) deadline_ = now + delay_;
  return data_.size() >= threshold_;
}

bool PendingOutput::hasData(bool final) const {
  return final ? !data_.empty() : utf8::completePrefixLength(data_) > 0;
}

std::string PendingOutput::take(bool final) {
  deadline_.reset();
  const std::size_t n = final ? data_.size() : utf8::completePrefixLength(data_);
  std::string out;
  if (n == data_.size()) {
    out.swap(data_);  // the usual case: no copy
    return out;
  }
  out = data_.substr(0, n);
  data_.erase(0, n);
  return out;
}

void PendingOutput::clear() {
  data_.clear();
  deadline_.reset();
}

}  // namespace wendloft::terminal
