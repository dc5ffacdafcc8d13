// The HTML body of a formatted message, as any sender may write it, turned into display text:
// the text is UTF-8 and every style range covers whole characters inside it.
#include "matrix-client/src/core/utf8.hpp"
#include "testing/fuzz/fuzz_support.hpp"
#include "zidaru-zozado/src/media/rich_text.hpp"

using namespace pomeli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto html = fuzz::as_text(data, size);
    const auto shown = engine::drop_script_style(html);
    FUZZ_CHECK(mx::is_valid_utf8(shown.text));
    for (const auto& span : shown.spans) {
        FUZZ_CHECK(span.start < span.end);
        FUZZ_CHECK(span.end <= shown.text.size());
        FUZZ_CHECK(mx::char_start(shown.text, span.start) == span.start);
        FUZZ_CHECK(span.end == shown.text.size() ||
                   mx::char_start(shown.text, span.end) == span.end);
    }
    // The same body always reads the same.
    FUZZ_CHECK(engine::drop_script_style(html) == shown);
    return 0;
}
