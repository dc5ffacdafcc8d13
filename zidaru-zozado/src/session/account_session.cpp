// Releasing an account session's client.
#include "zidaru-zozado/src/session/account_session.hpp"

#include "matrix-client/src/client/client.hpp"

namespace pomeli::engine {

AccountSession::~AccountSession() {
    release_client();
}

AccountSession& AccountSession::operator=(AccountSession&& other) noexcept {
    if (this != &other) {
        // Releasing the old client first keeps the lock held by store until that client's stores
        // are closed.
        release_client();
        client = std::move(other.client);
        store = std::move(other.store);
        account_number = other.account_number;
        account_id = other.account_id;
    }
    return *this;
}

void AccountSession::release_client() {
    if (!client)
        return;
    // Other holders may share the client, so dropping this share alone would not close its stores.
    client->shut_down();
    client.reset();
}

} // namespace pomeli::engine
