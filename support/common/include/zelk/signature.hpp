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

  // A Python-style parameter list: names separated by commas, "/" after the positional-only
  // ones, "*" or "*name" before the named-only ones, "**name" last. Defaults ("=...") are
  // allowed and ignored. ValueError for a list that breaks these rules.
  //   Signature::parse("query, *, filters=None, top_k=100, **kwargs")
  static Signature parse(std::string_view declaration);

  bool readable() const noexcept { return readable_; }
  // The parameters in declaration order; ValueError when they cannot be read.
  const std::vector<Parameter>& parameters() const;
  // The names of all parameters in declaration order; ValueError when they cannot be read.
  std::vector<std::string> names() const;
  // Whether a parameter of this very name is declared (a catch-all counts only under its own
  // name); false when the parameters cannot be read.
  bool declares(std::string_view name) const noexcept;
  // The parameter of this name; null when there is none or the parameters cannot be read.
  const Parameter* find(std::string_view name) const noexcept;
  // Whether a catch-all of named arguments is declared; false when unreadable.
  bool has_var_keyword() const noexcept;
  // Whether a named argument of this name binds: a catch-all of named arguments, or a parameter
  // of this name that is positional-or-named or named-only; false when unreadable.
  bool accepts_keyword(std::string_view name) const noexcept;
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
