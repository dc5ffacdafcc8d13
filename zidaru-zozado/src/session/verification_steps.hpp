// The verification flow's crypto side over the client's verification machine: requests sent to
// another device, the machine's request and SAS phases read as the codes the device dialogs
// show, and the steps carried out. Engine-side only.
#pragma once

#include "zidaru-zozado/src/session/verification_flow.hpp"

#include <memory>
#include <string_view>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

std::shared_ptr<VerificationSteps> client_verification_steps(std::shared_ptr<mx::Client> client);

// The state a cancelled verification reads as: mismatched for `m.mismatched_sas`, cancelled for
// every other code, standard or not.
VerificationState cancelled_state(std::string_view cancel_code);

} // namespace pomeli::engine
