#include <zelk/error_kind.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <zelk/errors.hpp>

namespace zelk {

std::string error_kind(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return std::string(own->kind());
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(error).name();
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace zelk
