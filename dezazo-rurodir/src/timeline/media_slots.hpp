// The UI's side of media answers: the failure it records for a request it cannot hand over,
// and whether an answer still belongs to the request its slot holds.
#pragma once

#include "zidaru-zozado/src/channel/media_messages.hpp"

namespace pomeli {

// The result recorded for a slot's request when the media request channel is closed: the
// answering variant with the request's echoed fields and failure code 7 (for a background
// fetch, status 7).
engine::MediaResult local_media_failure(const engine::MediaRequest& request);

// Whether a result answers the request a slot holds: the same kind of answer, the same ticket
// (room key and request number) and the same event ID. `SendImageDone` answers no slot.
bool media_result_matches(const engine::MediaRequest& pending, const engine::MediaResult& result);

} // namespace pomeli
