#pragma once
// Constants for memory provider clients.
#include <cstddef>
#include <string_view>

namespace zelk_memory::clients::constants {

// Lengths of the fixed time-text shapes that convert_to_utc_iso reads.
inline constexpr std::size_t DATE_ONLY_LENGTH = 10;        // YYYY-MM-DD
inline constexpr std::size_t DATETIME_FULL_LENGTH = 19;    // YYYY-MM-DD HH:MM:SS
inline constexpr std::size_t DATETIME_NO_SEC_LENGTH = 16;  // YYYY-MM-DD HH:MM
// The application pepper: second half of every HMAC key of hash_text. Changing it changes
// every digest.
inline constexpr std::string_view PEPPER = "ZelkMemory_Pepper_7fQ2xK9_v1A";
inline constexpr std::size_t TIME_ONLY_LENGTH = 8;  // HH:MM:SS

}  // namespace zelk_memory::clients::constants
