#include <zelk/signature.hpp>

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

Signature Signature::without_first() const {
  if (!readable_ || params_.empty()) return *this;
  return Signature(std::vector<Parameter>(params_.begin() + 1, params_.end()));
}

}  // namespace zelk
