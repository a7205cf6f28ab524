#include "runtime/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"

namespace qm::runtime {

// Not under UBSan's dynamic type check: out of descriptors (a task's usual
// reason to fail then) the check cannot read what it needs and reports every
// caught exception as a bad object, which would end the process.
__attribute__((no_sanitize("vptr"))) void log_escaped(std::string_view target, std::string_view what,
                                                      std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // A task whose context is being torn down is told so by cancellation:
    // nothing went wrong.
    if (e.code() == boost::asio::error::operation_aborted) return;
    QM_ERROR(target, "Task '{}' ended with an exception: {}", what, e.what());
  } catch (const std::exception& e) {
    QM_ERROR(target, "Task '{}' ended with an exception: {}", what, e.what());
  } catch (...) {
    QM_ERROR(target, "Task '{}' ended with an unknown exception", what);
  }
}

}  // namespace qm::runtime
