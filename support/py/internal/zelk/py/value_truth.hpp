#pragma once
// Python's truth value of a configuration value: None, False, 0, 0.0 and empty texts, lists
// and maps are false; runtime objects are true.
namespace zelk {
class Value;
}

namespace zelk::py {

bool truthy(const Value& value);

}  // namespace zelk::py
