// Facts about the outside service that more than one module needs.
#pragma once

namespace kestrin {

// The service's API base URL when neither an argument nor KESTRIN_API_URL
// names another: scheme and host only, no trailing "/".
inline constexpr const char *kDefaultApiUrl = "https://api.orrisk.dev";

}  // namespace kestrin
