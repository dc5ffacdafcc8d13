// The overload set that `std::visit` applies a message family with: one lambda per
// alternative and no catch-all, so an alternative nobody handles stops the build.
#pragma once

namespace pomeli::domain {

template <class... F> struct overloaded : F... { using F::operator()...; };

} // namespace pomeli::domain
