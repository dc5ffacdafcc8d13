// Reading JSON and MessagePack with a bound on nesting.
#include "matrix-client/src/core/json_limits.hpp"

#include <string>

namespace pomeli::mx {

namespace {

// Builds the document as nlohmann's own DOM reader does, refusing to open a container past
// the limit. Refusing stops the reader at once, so its recursion (MessagePack's reader
// recurses per level) never goes deeper than the limit either.
template <class Json> class DepthLimitedSax {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DepthLimitedSax(Json& result, std::size_t max_depth)
        : dom_(result, /*allow_exceptions=*/false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }
    bool key(string_t& value) { return dom_.key(value); }

    bool start_object(std::size_t elements) {
        if (++depth_ > max_depth_)
            return refuse();
        return dom_.start_object(elements);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) {
        if (++depth_ > max_depth_)
            return refuse();
        return dom_.start_array(elements);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        failed_ = true;
        return dom_.parse_error(position, token, error);
    }

    bool failed() const { return failed_ || dom_.is_errored(); }

  private:
    bool refuse() {
        failed_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

template <class Json, class Iterator>
std::optional<Json> parse_limited(Iterator first, Iterator last,
                                  nlohmann::detail::input_format_t format, std::size_t max_depth) {
    Json result;
    DepthLimitedSax<Json> sax(result, max_depth);
    bool complete = false;
    try {
        complete = Json::sax_parse(first, last, &sax, format, /*strict=*/true);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!complete || sax.failed())
        return std::nullopt;
    return result;
}

} // namespace

std::optional<nlohmann::json> parse_json_limited(std::string_view text, std::size_t max_depth) {
    return parse_limited<nlohmann::json>(text.begin(), text.end(),
                                         nlohmann::detail::input_format_t::json, max_depth);
}

std::optional<nlohmann::ordered_json>
parse_ordered_json_limited(std::span<const std::uint8_t> bytes, std::size_t max_depth) {
    return parse_limited<nlohmann::ordered_json>(bytes.begin(), bytes.end(),
                                                 nlohmann::detail::input_format_t::json, max_depth);
}

std::optional<nlohmann::ordered_json> parse_msgpack_limited(std::span<const std::uint8_t> bytes,
                                                            std::size_t max_depth) {
    return parse_limited<nlohmann::ordered_json>(
        bytes.begin(), bytes.end(), nlohmann::detail::input_format_t::msgpack, max_depth);
}

} // namespace pomeli::mx
