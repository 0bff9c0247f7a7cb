#pragma once
// Exceptions raised across the system. Every unit of work catches them at its
// own edge and turns them into its own kind of report.
#include <stdexcept>
#include <string>
#include <utility>

namespace asx {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing or empty argument; the message names the argument, or the
// raiser gives the argument's name on its own beside a fixed message.
class ArgumentError : public Error {
 public:
  using Error::Error;
  ArgumentError(const std::string& message, std::string parameter)
      : Error(message), parameter_(std::move(parameter)) {}
  // The name of the argument when the raiser gave one on its own, else "".
  const std::string& parameter() const { return parameter_; }

 private:
  std::string parameter_;
};

// An argument outside its allowed range; the message names the argument.
class RangeError : public Error {
 public:
  using Error::Error;
};

// Input text that does not have the expected form.
class FormatError : public Error {
 public:
  using Error::Error;
};

// The full text form of an exception for logs: its type, its message and the
// chain of nested exceptions (std::throw_with_nested), innermost last.
std::string describeException(const std::exception& e);

}  // namespace asx
