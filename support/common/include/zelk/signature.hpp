#pragma once
// Declared parameters of an operation: names and kinds in declaration order, or the distinct
// state "cannot be read". Callers that shape a call after the operation it reaches (count name,
// identity arguments, optional surfaces) read this instead of guessing.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class ParameterKind {
  POSITIONAL_ONLY,
  POSITIONAL_OR_KEYWORD,
  VAR_POSITIONAL,
  KEYWORD_ONLY,
  VAR_KEYWORD,
};

struct Parameter {
  std::string name;
  ParameterKind kind = ParameterKind::POSITIONAL_OR_KEYWORD;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

class Signature {
 public:
  Signature() = default;
  Signature(std::initializer_list<Parameter> params) : params_(params) {}
  explicit Signature(std::vector<Parameter> params) : params_(std::move(params)) {}

  // The state of an operation whose parameters cannot be described.
  static Signature unreadable();

  bool readable() const noexcept { return readable_; }
  // The parameters in declaration order; ValueError when they cannot be read.
  const std::vector<Parameter>& parameters() const;
  // The names of all parameters in declaration order; ValueError when they cannot be read.
  std::vector<std::string> names() const;
  // Whether a parameter of this very name is declared (a catch-all counts only under its own
  // name); false when the parameters cannot be read.
  bool declares(std::string_view name) const noexcept;
  // The same signature without its leading parameter (an instance or class parameter).
  Signature without_first() const;

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  std::vector<Parameter> params_;
  bool readable_ = true;
};

// An object that publishes the declared parameters of its member operations.
class DeclaredOperations {
 public:
  virtual ~DeclaredOperations() = default;
  // The declared parameters of member `name`, without the instance parameter; none when the
  // object has no such member.
  virtual std::optional<Signature> declared_parameters(std::string_view name) const = 0;
};

}  // namespace zelk
