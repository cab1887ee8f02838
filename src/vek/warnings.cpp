#include "warnings.hpp"

namespace vek {

std::vector<Diagnostic> findWarnings(std::string_view) { return {}; }

}  // namespace vek
