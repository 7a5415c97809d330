#pragma once
// hashlib/hmac digests as lower-case hex, over the bytes of the text (UTF-8 as given).
#include <string>
#include <string_view>

namespace zelk::py {

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// hmac.new(key, msg, hashlib.sha256).hexdigest()
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace zelk::py
