// CodedError is how any part of the agent chooses the error code a client sees; every other
// exception reaches the client as "internal_error" with its own text. Thread-safe: values only.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

namespace wendloft::protocol {

class CodedError : public std::runtime_error {
 public:
  CodedError(std::string code, std::string message, bool retryable = false,
             boost::json::object details = {})
      : std::runtime_error(message),
        code_(std::move(code)),
        message_(std::move(message)),
        retryable_(retryable),
        details_(std::move(details)) {}

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  bool retryable() const { return retryable_; }
  const boost::json::object& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  bool retryable_;
  boost::json::object details_;
};

// Errors the protocol core raises itself.
namespace errors {
CodedError invalidJson();
CodedError unknownMessageType();
CodedError invalidHelloPayload();
CodedError protocolVersionUnsupported();
CodedError invalidPayload();
CodedError unknownOperation();
}  // namespace errors

}  // namespace wendloft::protocol
