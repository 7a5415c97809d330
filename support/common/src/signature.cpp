#include <zelk/value.hpp>

#include <zelk/errors.hpp>

namespace zelk {

Signature Signature::unreadable() {
  Signature s;
  s.readable_ = false;
  return s;
}

const std::vector<Parameter>& Signature::parameters() const {
  if (!readable_) throw ValueError("no signature found");
  return params_;
}

std::vector<std::string> Signature::names() const {
  std::vector<std::string> out;
  for (const auto& p : parameters()) out.push_back(p.name);
  return out;
}

bool Signature::declares(std::string_view name) const noexcept {
  if (!readable_) return false;
  for (const auto& p : params_)
    if (p.name == name) return true;
  return false;
}

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Signature Signature::parse(std::string_view declaration) {
  std::vector<Parameter> parameters;
  declaration = trim(declaration);
  if (declaration.empty()) return Signature{};
  const auto bad = [&](std::string_view what) {
    return ValueError("bad parameter list (" + std::string(what) + "): " + std::string(declaration));
  };
  bool keyword_only = false;
  bool seen_var_keyword = false;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = declaration.find(',', start);
    if (comma == std::string_view::npos) comma = declaration.size();
    std::string_view item = trim(declaration.substr(start, comma - start));
    if (std::size_t equals = item.find('='); equals != std::string_view::npos) item = trim(item.substr(0, equals));
    if (seen_var_keyword) throw bad("parameter after **");
    if (item == "/") {
      if (keyword_only) throw bad("'/' after '*'");
      for (Parameter& p : parameters) p.kind = ParameterKind::POSITIONAL_ONLY;
    } else if (item == "*") {
      if (keyword_only) throw bad("second '*'");
      keyword_only = true;
    } else if (item.starts_with("**")) {
      if (!is_identifier(item.substr(2))) throw bad(item);
      parameters.push_back({std::string(item.substr(2)), ParameterKind::VAR_KEYWORD});
      seen_var_keyword = true;
    } else if (item.starts_with("*")) {
      if (keyword_only || !is_identifier(item.substr(1))) throw bad(item);
      parameters.push_back({std::string(item.substr(1)), ParameterKind::VAR_POSITIONAL});
      keyword_only = true;
    } else {
      if (!is_identifier(item)) throw bad(item);
      parameters.push_back(
          {std::string(item), keyword_only ? ParameterKind::KEYWORD_ONLY : ParameterKind::POSITIONAL_OR_KEYWORD});
    }
    if (comma == declaration.size()) break;
    start = comma + 1;
  }
  return Signature(std::move(parameters));
}

const Parameter* Signature::find(std::string_view name) const noexcept {
  if (!readable_) return nullptr;
  for (const auto& p : params_)
    if (p.name == name) return &p;
  return nullptr;
}

bool Signature::has_var_keyword() const noexcept {
  if (!readable_) return false;
  for (const auto& p : params_)
    if (p.kind == ParameterKind::VAR_KEYWORD) return true;
  return false;
}

bool Signature::accepts_keyword(std::string_view name) const noexcept {
  if (has_var_keyword()) return true;
  const Parameter* p = find(name);
  return p != nullptr && (p->kind == ParameterKind::POSITIONAL_OR_KEYWORD || p->kind == ParameterKind::KEYWORD_ONLY);
}

Signature Signature::without_first() const {
  if (!readable_ || params_.empty()) return *this;
  return Signature(std::vector<Parameter>(params_.begin() + 1, params_.end()));
}

}  // namespace zelk
