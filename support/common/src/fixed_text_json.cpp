#include <zelk/fixed_text_json.hpp>

#include <algorithm>

#include <zelk/errors.hpp>

namespace zelk {

namespace {

// A key the JSON writer copies as it is: printable ASCII without a quote or a backslash.
bool written_as_is(const std::string& key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

}  // namespace

FixedTextJsonWriter::FixedTextJsonWriter(std::vector<std::string> names)
    : names_(std::move(names)), slots_(names_.size()) {}

std::shared_ptr<const FixedTextJsonWriter::Written> FixedTextJsonWriter::written(std::size_t slot,
                                                                                const std::string& text) const {
  {
    std::lock_guard lock(mutex_);
    if (slots_[slot] && slots_[slot]->text == text) return slots_[slot];
  }
  auto fresh = std::make_shared<const Written>(Written{text, dump_json(Json(text))});
  std::lock_guard lock(mutex_);
  slots_[slot] = fresh;
  return fresh;
}

std::string FixedTextJsonWriter::dump(const Json& value) const {
  if (!value.is_object() || value.empty()) return dump_json(value);
  std::string out = "{";
  // One writer for all members, as dump_json sets it up: setting one up per member cost more
  // than writing most members.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, Json::string_t>(out), ' ',
                                            nlohmann::detail::error_handler_t::strict);
  try {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (member != value.begin()) out += ',';
      const std::string& key = member.key();
      if (written_as_is(key)) {
        out += '"';
        out += key;
        out += '"';
      } else {
        writer.dump(Json(key), false, false, 0);
      }
      out += ':';
      const auto named = std::find(names_.begin(), names_.end(), key);
      if (named != names_.end() && member->is_string()) {
        out += written(static_cast<std::size_t>(named - names_.begin()), member->get_ref<const std::string&>())->json;
      } else {
        writer.dump(*member, false, false, 0);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    throw UnicodeError(e.what());
  }
  out += '}';
  return out;
}

}  // namespace zelk
