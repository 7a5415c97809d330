#include "clients/handled_errors.hpp"

#include <zelk/errors.hpp>

namespace zelk_memory::clients {

bool is_handled_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const zelk::AttributeError&) {
    return true;
  } catch (const zelk::ImportError&) {
    return true;
  } catch (const zelk::LookupError&) {  // KeyError, IndexError
    return true;
  } catch (const zelk::RuntimeError&) {
    return true;
  } catch (const zelk::TypeError&) {
    return true;
  } catch (const zelk::ValueError&) {  // ValidationError included
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zelk_memory::clients
