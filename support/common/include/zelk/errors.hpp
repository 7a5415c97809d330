/*
 * Error stores its message and returns it from what(). The macro derives each named error from its
 * base, inherits the base constructors and makes kind() return the class name given to the macro.
 * Catching a base such as OSError therefore also catches TimeoutError or FileNotFoundError.
 */
#pragma once
// The library's one error hierarchy. Each class carries its fixed English message (what()),
// and its kind name (kind()), which log lines and repr forms show.
#include <exception>
#include <string>
#include <string_view>

namespace zelk {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The base reports the kind "Exception"; classes made by the macro override it with their own
  // name.
  virtual std::string_view kind() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// The name is turned into a string by #Name, so ValueError's kind() is "ValueError"; each use
// supplies the trailing semicolon.
#define ZELK_DECLARE_ERROR(Name, Base)                                              \
  class Name : public Base {                                                        \
   public:                                                                          \
    using Base::Base;                                                               \
    std::string_view kind() const noexcept override { return #Name; }               \
  }

ZELK_DECLARE_ERROR(ValueError, Error);
ZELK_DECLARE_ERROR(ValidationError, ValueError);
ZELK_DECLARE_ERROR(JsonDecodeError, ValueError);
ZELK_DECLARE_ERROR(UnicodeError, ValueError);
ZELK_DECLARE_ERROR(TypeError, Error);
ZELK_DECLARE_ERROR(RuntimeError, Error);
ZELK_DECLARE_ERROR(NotImplementedError, RuntimeError);
ZELK_DECLARE_ERROR(LookupError, Error);
ZELK_DECLARE_ERROR(KeyError, LookupError);
ZELK_DECLARE_ERROR(IndexError, LookupError);
ZELK_DECLARE_ERROR(AttributeError, Error);
ZELK_DECLARE_ERROR(ImportError, Error);
ZELK_DECLARE_ERROR(OSError, Error);
ZELK_DECLARE_ERROR(FileNotFoundError, OSError);
ZELK_DECLARE_ERROR(PermissionError, OSError);
ZELK_DECLARE_ERROR(TimeoutError, OSError);
ZELK_DECLARE_ERROR(ConnectionError, OSError);

}  // namespace zelk
