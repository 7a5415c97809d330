/*
 * Deep-clones a memory configuration payload while leaving live runtime fields out of the copy,
 * and offers a recursive map merge plus helpers that walk nested maps by key path. Fields named in
 * NON_COPYABLE_PROVIDER_FIELDS and NON_COPYABLE_BACKEND_OPTION_FIELDS are first lifted out of a
 * copy of the payload, the rest is deep-copied, and the lifted values are then set back at their
 * places. The input payload is never modified.
 */
#include "config/payload.hpp"

#include <utility>

#include <zelk/errors.hpp>

namespace zelk_memory::config {

namespace {

// ---- Payload copy --------------------------------------------------------------------------

struct ProviderFieldRecord {
  // The lifted field is restored under section_key, then "config", then field_name.
  std::string section_key;
  std::string field_name;
  zelk::Value value;
};

// The lifted field lives in the map reached by `path` from the payload root rather than in a
// provider section.
struct BackendOptionFieldRecord {
  std::vector<std::string> path;
  std::string field_name;
  zelk::Value value;
};

// Rebuilds each list and map level recursively, so the clone has its own containers; scalars come
// back as they are.
zelk::Value deep_copy(const zelk::Value& value) {
  // A live runtime object cannot be duplicated; wherever the tables do not name it, the copy
  // shares it too, so an engine-native mapping holding an invoker still clones.
  if (value.is_object()) return value;
  if (value.is_list()) {
    zelk::ValueList out;
    out.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) out.push_back(deep_copy(item));
    return out;
  }
  if (value.is_map()) {
    zelk::ValueMap out;
    for (const auto& entry : value.as_map()) out.set(entry.first, deep_copy(entry.second));
    return out;
  }
  return value;
}

// Takes the runtime objects of the named section fields out of a copy of the payload.
std::pair<zelk::ValueMap, std::vector<ProviderFieldRecord>> split_non_copyable_provider_fields(
    const zelk::ValueMap& config) {
  // Sections are replaced only in this copy; the caller's payload stays as given.
  zelk::ValueMap copyable = config;
  std::vector<ProviderFieldRecord> records;
  for (const auto& row : NON_COPYABLE_PROVIDER_FIELDS) {
    const zelk::Value* section = config.find(row.section_key);
    // A row is skipped, lifting nothing, when its section is absent or not a map, its provider
    // differs, or its "config" is not a map.
    if (section == nullptr || !section->is_map()) continue;
    const zelk::Value* provider = section->as_map().find("provider");
    const zelk::Value* section_config = section->as_map().find("config");
    if (provider == nullptr || !provider->is_string() || provider->as_string() != row.provider)
      continue;
    if (section_config == nullptr || !section_config->is_map()) continue;

    // The section's config minus the lifted fields, so the later deep copy never reaches them.
    zelk::ValueMap config_copy = section_config->as_map();
    std::vector<ProviderFieldRecord> row_records;
    for (std::string_view field : row.fields) {
      if (const zelk::Value* entry = section_config->as_map().find(field)) {
        config_copy.erase(field);
        row_records.push_back({std::string(row.section_key), std::string(field), *entry});
      }
    }
    // A row with none of its fields present leaves the section as it was in the copy.
    if (row_records.empty()) continue;
    zelk::ValueMap section_copy = section->as_map();
    section_copy.set("config", std::move(config_copy));
    // The whole section is replaced, keeping its other keys through section_copy.
    copyable.set(std::string(row.section_key), std::move(section_copy));
    std::move(row_records.begin(), row_records.end(), std::back_inserter(records));
  }
  return {std::move(copyable), std::move(records)};
}

void restore_non_copyable_provider_fields(zelk::ValueMap& cloned_config,
                                          const std::vector<ProviderFieldRecord>& preserved) {
  // ensure_nested_dict creates the section and its "config" if the clone lacks them.
  for (const auto& record : preserved)
    detail::ensure_nested_dict(cloned_config, {record.section_key, "config"})
        .set(record.field_name, record.value);
}

std::pair<zelk::ValueMap, std::vector<BackendOptionFieldRecord>>
split_non_copyable_backend_option_fields(const zelk::ValueMap& config) {
  zelk::ValueMap copyable = config;
  std::vector<BackendOptionFieldRecord> records;
  for (const auto& row : NON_COPYABLE_BACKEND_OPTION_FIELDS) {
    std::vector<std::string> path(row.path.begin(), row.path.end());
    // Null when any step of the path is missing or not a map, and the row is then skipped.
    const zelk::ValueMap* target = detail::get_nested_dict(config, path);
    if (target == nullptr) continue;

    zelk::ValueMap target_copy = *target;
    std::vector<BackendOptionFieldRecord> path_records;
    for (std::string_view field : row.fields) {
      if (const zelk::Value* entry = target->find(field)) {
        target_copy.erase(field);
        path_records.push_back({path, std::string(field), *entry});
      }
    }
    if (path_records.empty()) continue;
    // The pruned map is written back at the path, creating parent maps as needed.
    detail::set_nested_dict(copyable, path, std::move(target_copy));
    std::move(path_records.begin(), path_records.end(), std::back_inserter(records));
  }
  return {std::move(copyable), std::move(records)};
}

void restore_non_copyable_backend_option_fields(
    zelk::ValueMap& cloned_config, const std::vector<BackendOptionFieldRecord>& preserved) {
  for (const auto& record : preserved)
    detail::ensure_nested_dict(cloned_config, record.path).set(record.field_name, record.value);
}

}  // namespace

// ---- Payload copy and merge ------------------------------------------------------------------

zelk::ValueMap clone_memory_config_payload(const zelk::ValueMap& config) {
  auto [copyable, provider_records] = split_non_copyable_provider_fields(config);
  // The second split works on the first's result, so both kinds of field are out before the deep
  // copy.
  auto [copyable_options, option_records] = split_non_copyable_backend_option_fields(copyable);
  zelk::ValueMap clone = deep_copy(zelk::Value(std::move(copyable_options))).as_map();
  // Provider fields are restored before backend option fields.
  restore_non_copyable_provider_fields(clone, provider_records);
  restore_non_copyable_backend_option_fields(clone, option_records);
  return clone;
}

// Incoming wins key by key and merges recursively only where both sides hold maps. For example,
// base {"a":{"x":1,"y":2}} with incoming {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4},
// while an incoming scalar replaces a whole map.
zelk::ValueMap deep_merge_dicts(const zelk::ValueMap& base, const zelk::ValueMap& incoming) {
  zelk::ValueMap merged = base;
  for (const auto& [key, value] : incoming) {
    const zelk::Value* existing = merged.find(key);
    if (existing != nullptr && existing->is_map() && value.is_map())
      merged.set(key, deep_merge_dicts(existing->as_map(), value.as_map()));
    else
      merged.set(key, value);
  }
  return merged;
}

namespace detail {

// Wrapping the value under its key lets the section-keyed tables apply to a single entry.
zelk::Value clone_memory_config_entry(std::string_view key, const zelk::Value& value) {
  zelk::ValueMap wrapped;
  wrapped.set(std::string(key), value);
  return clone_memory_config_payload(wrapped).at(key);
}

const zelk::ValueMap* get_nested_dict(const zelk::ValueMap& config,
                                      const std::vector<std::string>& path) {
  const zelk::ValueMap* current = &config;
  for (const auto& key : path) {
    const zelk::Value* next = current->find(key);
    // An empty path answers the root map itself.
    if (next == nullptr || !next->is_map()) return nullptr;
    current = &next->as_map();
  }
  return current;
}

zelk::ValueMap& ensure_nested_dict(zelk::ValueMap& config, const std::vector<std::string>& path) {
  zelk::ValueMap* current = &config;
  for (const auto& key : path) {
    zelk::Value* next = current->find(key);
    // A non-map value in the way is overwritten by an empty map, so its old value is lost.
    if (next == nullptr || !next->is_map()) {
      current->set(key, zelk::ValueMap{});
      // The entry is looked up again because `next` was null or pointed at the value just
      // replaced.
      next = current->find(key);
    }
    current = &next->as_map();
  }
  return *current;
}

void set_nested_dict(zelk::ValueMap& config, const std::vector<std::string>& path,
                     zelk::Value value) {
  // An empty path leaves no last key to set.
  if (path.empty()) throw zelk::ValueError("path must hold at least one key");
  std::vector<std::string> parent_path(path.begin(), path.end() - 1);
  ensure_nested_dict(config, parent_path).set(path.back(), std::move(value));
}

}  // namespace detail

}  // namespace zelk_memory::config
