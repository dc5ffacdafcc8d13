// Handle owners for libcurl and OpenSSL.
#include "matrix-client/src/http/curl_handles.hpp"

#include "matrix-client/src/core/secret_buffer.hpp"

#include <cstring>
#include <mutex>

namespace pomeli::mx {

// Overwrites header text up to its terminator while the list still owns it, then frees the list;
// separately, runs libcurl's global set-up and remembers the outcome.
void CurlSlistDeleter::operator()(curl_slist* list) const noexcept {
    for (curl_slist* item = list; item != nullptr; item = item->next)
        if (item->data != nullptr)
            secure_zero(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
}

bool ensure_curl_global_init() {
    static std::once_flag once;
    static bool ok = false;
    // A failure is final: the lambda returns normally, so call_once never runs it again and later
    // calls get the same false.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

} // namespace pomeli::mx
