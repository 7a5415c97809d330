// The maintenance lease: one lock document per scheduler key, changed only by create-only and
// conditional writes, so that of two contenders at most one write succeeds.
#include "memory_maintenance/store/elasticsearch.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include <zelk/errors.hpp>

#include "elasticsearch_detail.hpp"

namespace zelk_memory::memory_maintenance::store {

namespace es = zelk::elasticsearch;
using zelk::Json;
using zelk::py::DateTime;

namespace {

// Converts whole seconds to microseconds: 5 becomes 5'000'000.
constexpr zelk::py::Microseconds seconds(std::int64_t count) { return zelk::py::Microseconds(count * 1'000'000); }

// 24 bytes from the kernel's random source as 32 characters of URL-safe Base64.
std::string draw_owner_token() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop continues from where
  // it stopped until all 24 bytes are set.
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw zelk::RuntimeError("could not draw a maintenance lease owner token: getrandom failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token;
  // Each 3 bytes form one 24-bit value, which is split into four 6-bit alphabet indices. 24 bytes
  // make 8 groups and 32 characters, with no padding. For example, bytes 0x00, 0x00, 0x01 give v =
  // 1, indices 0, 0, 0, 1 and the text "AAAB".
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) token += kAlphabet[(v >> shift) & 63];
  }
  return token;
}

// The lock view holds a usable version (_get_lock_document answers none otherwise).
es::IfVersion version_of(const Json& lock) { return *detail::document_version(lock); }

// True only when owner_token is text equal to this lease's token.
bool owned_by(const Json& lock, const std::string& token) {
  const Json* owner = detail::member(lock, "owner_token");
  return owner != nullptr && owner->is_string() && owner->get_ref<const std::string&>() == token;
}

}  // namespace

// Only a 400 whose error.type is resource_already_exists_exception counts; any other 400 still
// propagates.
bool _is_resource_already_exists_error(const es::ApiError& error) {
  if (error.status() != detail::HTTP_BAD_REQUEST) return false;
  const Json* inner = detail::member(error.body(), "error");
  if (inner == nullptr) return false;
  const Json* type = detail::member(*inner, "type");
  return type != nullptr && *type == "resource_already_exists_exception";
}

// Each 'Z' becomes "+00:00" so that fromisoformat accepts the text. A naive time or a text that
// fails to parse gives no expiry.
std::optional<DateTime> _extract_lease_expiry(const Json& lock) {
  const Json* expires_at = detail::member(lock, "expires_at");
  if (expires_at == nullptr || !expires_at->is_string()) return std::nullopt;
  std::string text;
  for (const char c : expires_at->get_ref<const std::string&>()) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  try {
    const DateTime parsed = DateTime::fromisoformat(text);
    if (!parsed.is_aware()) return std::nullopt;
    return parsed.astimezone_utc();
  } catch (const zelk::Error&) {
    return std::nullopt;
  }
}

// A missing or unreadable expiry counts as expired, so a malformed lock can be taken over. An
// expiry equal to now also counts as expired.
bool _lease_is_expired(const Json& lock, const DateTime& now) {
  const auto expiry = _extract_lease_expiry(lock);
  return !expiry || *expiry <= now;
}

// The token is drawn once for each lease object: renew and release act only on a lock that holds
// it, and a new lease object is a new owner.
ElasticsearchMaintenanceLease::ElasticsearchMaintenanceLease(std::shared_ptr<es::AsyncElasticsearch> client,
                                                             std::string lock_index, std::string scheduler_key)
    : client_(std::move(client)),
      lock_index_(std::move(lock_index)),
      lock_id_(std::move(scheduler_key)),
      owner_token_(draw_owner_token()) {}

// The expiry is now plus the lease duration, written as a UTC timestamp.
Json ElasticsearchMaintenanceLease::_build_lock_payload(const DateTime& now) const {
  return {{"owner_token", owner_token_},
          {"expires_at", _format_elasticsearch_utc_timestamp(now + seconds(detail::MAINTENANCE_LEASE_DURATION_SEC))}};
}

// A 404 reads as no lock and other errors propagate. The returned copy of _source carries the
// version, so callers can make conditional writes against it.
zelk::aio::Task<std::optional<Json>> ElasticsearchMaintenanceLease::_get_lock_document() const {
  Json answer;
  try {
    answer = _response_as_dict((co_await client_->get(lock_index_, lock_id_)).body);
  } catch (const es::ApiError& error) {
    if (error.status() != detail::HTTP_NOT_FOUND) throw;  // a missing lock leaves the answer empty
  }
  const Json* source = detail::member(answer, "_source");
  if (source == nullptr || !source->is_object()) co_return std::nullopt;
  // A version no conditional write could name leaves the lock unreadable, as a missing one does.
  const auto version = detail::document_version(answer);
  if (!version) co_return std::nullopt;
  Json lock = *source;
  lock["_seq_no"] = version->seq_no;
  lock["_primary_term"] = version->primary_term;
  co_return lock;
}

zelk::aio::Task<void> ElasticsearchMaintenanceLease::_ensure_lock_index() const {
  // Created explicitly, so that the lease works where automatic index creation is off.
  const Json body = {{"mappings",
                      {{"properties", {{"owner_token", {{"type", "keyword"}}}, {"expires_at", {{"type", "date"}}}}}}}};
  try {
    co_await client_->indices().create(lock_index_, body);
  } catch (const es::ApiError& error) {
    if (!_is_resource_already_exists_error(error)) throw;
  }
}

// A create-only write wins when there is no lock. On a 409 the lock is read: a live lock gives
// false, and an expired one is overwritten on the version that was read. Of two contenders who saw
// the same expired lock, only one write passes.
zelk::aio::Task<bool> ElasticsearchMaintenanceLease::acquire() {
  co_await _ensure_lock_index();
  const DateTime now = DateTime::now_utc();
  const Json payload = _build_lock_payload(now);
  try {
    // refresh "wait_for" returns only once the write is visible to searches.
    co_await client_->index(lock_index_, lock_id_, payload, {.create_only = true, .refresh = "wait_for"});
    co_return true;
  } catch (const es::ApiError& error) {
    if (error.status() != detail::HTTP_VERSION_CONFLICT) throw;
  }
  const auto lock = co_await _get_lock_document();
  // A lock that vanished or became unreadable after the conflict also gives false; a later acquire
  // can then create it.
  if (!lock || !_lease_is_expired(*lock, now)) co_return false;
  bool taken = true;
  try {
    co_await client_->index(lock_index_, lock_id_, payload, {.if_version = version_of(*lock), .refresh = "wait_for"});
  } catch (const es::ApiError& error) {
    if (error.status() != detail::HTTP_VERSION_CONFLICT) throw;
    taken = false;
  }
  co_return taken;
}

// The expiry is not checked before the ownership test, so a lapsed lock that still holds this
// token is renewed unless someone has taken it over. No write happens while more than the renewal
// margin remains. For example, with a 60 s margin, a lease with 100 s left is kept as it is, and
// one with 30 s left is rewritten.
zelk::aio::Task<bool> ElasticsearchMaintenanceLease::renew() {
  const DateTime now = DateTime::now_utc();
  const auto lock = co_await _get_lock_document();
  if (!lock || !owned_by(*lock, owner_token_)) co_return false;
  const auto expiry = _extract_lease_expiry(*lock);
  // An unreadable expiry always leads to a rewrite.
  if (expiry && now < *expiry - seconds(detail::MAINTENANCE_LEASE_RENEWAL_MARGIN_SEC)) co_return true;
  bool renewed = true;
  try {
    co_await client_->index(lock_index_, lock_id_, _build_lock_payload(now),
                            {.if_version = version_of(*lock), .refresh = "wait_for"});
  } catch (const es::ApiError& error) {
    if (error.status() != detail::HTTP_VERSION_CONFLICT) throw;
    renewed = false;
  }
  co_return renewed;
}

// Deletes only a lock this lease owns, conditioned on the version just read.
zelk::aio::Task<bool> ElasticsearchMaintenanceLease::release() {
  const auto lock = co_await _get_lock_document();
  if (!lock || !owned_by(*lock, owner_token_)) co_return false;
  bool released = true;
  try {
    co_await client_->delete_(lock_index_, lock_id_, "wait_for", version_of(*lock));
  } catch (const es::ApiError& error) {
    // The lock changed hands between the read and the delete: it is no longer ours to remove.
    if (error.status() != detail::HTTP_VERSION_CONFLICT) throw;
    released = false;
  }
  co_return released;
}

// The lock index is the collection name plus a suffix, and the scheduler key is the lock's
// document id.
std::shared_ptr<MaintenanceLease> ElasticsearchMemoryMaintenanceScanner::create_maintenance_lease(
    std::string scheduler_key) {
  return std::make_shared<ElasticsearchMaintenanceLease>(
      client_, collection_name_ + std::string(detail::MAINTENANCE_LOCK_INDEX_SUFFIX), std::move(scheduler_key));
}

}  // namespace zelk_memory::memory_maintenance::store
