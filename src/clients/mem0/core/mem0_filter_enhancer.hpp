#pragma once
// Second stage of the filter pipeline: reads the caller's time window out of the request
// metadata, and attaches metadata, application, keyword and time-window predicates to a
// base tree of Mem0FilterStrategy.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zelk/json.hpp>
#include "clients/mem0/core/mem0_filter_strategy.hpp"

namespace zelk_core {
class Logger;
}

namespace zelk_memory::clients::mem0::core {

// (start, end): UTC bounds "YYYY-MM-DDTHH:MM:SSZ", each nothing when not given.
using TimeRange = std::pair<std::optional<std::string>, std::optional<std::string>>;

class Mem0FilterEnhancer {
 public:
  Mem0FilterEnhancer();

  // Reads "start_time" and "end_time" (a key holding null counts as absent) and converts
  // them to UTC with convert_to_utc_iso. An unreadable bound, or a start later than the end,
  // is logged at warning level and thrown as zelk::ValueError with the same text; the start
  // is checked before the end is converted. Absent or empty metadata gives (nothing,
  // nothing); metadata that is not a map throws zelk::TypeError.
  TimeRange extract_time_range(const std::optional<zelk::Json>& metadata) const;

  // Attaches, in this order: one {"metadata": {k: v}} per metadata entry except the time
  // keys, {"app_id": X}, the keyword predicate ({"keywords": {"icontains": text}} or
  // {"keywords": {"in": [texts]}}), and the time window OR[created_at, updated_at]. An
  // AND-rooted base gets them appended; an OR-rooted base becomes AND[OR[...], ...] once a
  // predicate is attached. An absent or empty base gives nothing. A JSON null in the
  // optional arguments counts as absent, as do empty texts, lists and maps. Keywords are a
  // text or a list; any other kind attaches nothing.
  std::optional<FilterDict> enhance_filters(std::optional<FilterDict> base_filters,
                                            const std::optional<zelk::Json>& metadata = std::nullopt,
                                            const std::optional<std::string>& app_id = std::nullopt,
                                            const std::optional<zelk::Json>& keywords = std::nullopt,
                                            const std::optional<std::string>& start_time = std::nullopt,
                                            const std::optional<std::string>& end_time = std::nullopt) const;

 private:
  [[noreturn]] void refuse(const std::string& message) const;

  std::shared_ptr<zelk_core::Logger> logger_;
};

}  // namespace zelk_memory::clients::mem0::core
