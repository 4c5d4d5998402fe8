/*
 * Rethrows a captured exception to reach its text; a null pointer gives an empty string.
 */
#include "core/lumi_error.h"

namespace lumi {

std::string describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace lumi
