#pragma once
#include <string>

namespace zelk::py {

// str(uuid.uuid4()): a random version-4 UUID from the operating system's random source, as 36
// lower-case characters in groups of 8, 4, 4, 4 and 12 joined by hyphens.
std::string uuid4();

}  // namespace zelk::py
