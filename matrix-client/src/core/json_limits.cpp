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

    // Values are written straight into result, which must outlive this reader. With exceptions
    // off, the library's reader records a parse error and returns false instead of throwing it.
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
        // Counts before comparing: with a limit of 2, "[[1]]" reaches 2 and passes, while a third
        // opening bracket makes 3 and is refused before the library's reader sees it.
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

    // Either side may have stopped the read: this class on depth or a syntax error, the wrapped
    // reader on an error of its own.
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

// Reads the top-level object's members one by one, each value into a document of its own
// under what is left of the nesting limit.
class MemberSax {
  public:
    using Json = nlohmann::json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;
    using Members = std::vector<std::pair<std::string, Json>>;

    explicit MemberSax(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() {
        return value([](auto& sax) { return sax.null(); });
    }
    bool boolean(bool v) {
        return value([v](auto& sax) { return sax.boolean(v); });
    }
    bool number_integer(number_integer_t v) {
        return value([v](auto& sax) { return sax.number_integer(v); });
    }
    bool number_unsigned(number_unsigned_t v) {
        return value([v](auto& sax) { return sax.number_unsigned(v); });
    }
    bool number_float(number_float_t v, const string_t& text) {
        return value([&](auto& sax) { return sax.number_float(v, text); });
    }
    bool string(string_t& v) {
        return value([&](auto& sax) { return sax.string(v); });
    }
    bool binary(binary_t& v) {
        return value([&](auto& sax) { return sax.binary(v); });
    }

    bool key(string_t& name) {
        // While a member's value is being read, a name belongs to an object inside that value.
        // Between values member_ is empty, so the name is a top-level one.
        if (member_)
            return member_->key(name);
        if (!opened_ || closed_)
            return refuse();
        name_ = std::move(name);
        current_ = Json();
        // The outer object has used one level. The subtraction cannot wrap, since start_object
        // refuses a limit of 0 before a key is accepted. The new reader holds a reference to
        // current_, so this object must stay where it is until the member is complete.
        member_.emplace(current_, max_depth_ - 1);
        return true;
    }

    bool start_object(std::size_t elements) {
        if (member_) {
            // For {"a":{"b":[1]}} the count goes to 1 and 2 as the inner containers open, then
            // back to 1 and 0 as they close, and only at 0 is "a" stored.
            ++member_depth_;
            return member_->start_object(elements);
        }
        if (opened_ || max_depth_ == 0)
            return refuse();
        opened_ = true;
        return true;
    }
    bool end_object() {
        // At count 0 no container of a member is open, so the brace closes the outer object.
        if (member_ && member_depth_ > 0) {
            --member_depth_;
            return member_->end_object() && settle();
        }
        closed_ = true;
        return true;
    }
    bool start_array(std::size_t elements) {
        // An array outside a member would be the document itself, which has to be an object.
        if (!member_)
            return refuse();
        ++member_depth_;
        return member_->start_array(elements);
    }
    bool end_array() {
        if (!member_)
            return refuse();
        --member_depth_;
        return member_->end_array() && settle();
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        if (member_)
            (void)member_->parse_error(position, token, error);
        return refuse();
    }

    bool failed() const { return failed_ || !closed_; }
    // Moves the list out, hence callable only on an rvalue; the reader is spent afterwards.
    Members take() && { return std::move(members_); }

  private:
    // Passes one scalar event to the current member's reader. A scalar at the top level finds no
    // such reader and is refused; one that is a member's whole value, as in {"a":1}, completes the
    // member at once through settle.
    template <class F> bool value(const F& event) {
        if (!member_)
            return refuse();
        return event(*member_) && settle();
    }

    // A member is complete once its value's last container has closed.
    bool settle() {
        if (member_->failed())
            return refuse();
        if (member_depth_ == 0) {
            // The reader goes first because it refers to current_, which is moved from next. The
            // name is appended without a lookup, so duplicates are kept in text order.
            member_.reset();
            members_.emplace_back(std::move(name_), std::move(current_));
        }
        return true;
    }

    bool refuse() {
        failed_ = true;
        return false;
    }

    std::size_t max_depth_;
    bool opened_ = false;
    bool closed_ = false;
    bool failed_ = false;
    std::string name_;
    Json current_;
    // Filled by key and emptied by settle, so whether it holds a reader tells a member's value
    // from the outer object.
    std::optional<DepthLimitedSax<Json>> member_;
    std::size_t member_depth_ = 0;
    Members members_;
};

template <class Json, class Iterator>
std::optional<Json> parse_limited(Iterator first, Iterator last,
                                  nlohmann::detail::input_format_t format, std::size_t max_depth) {
    Json result;
    DepthLimitedSax<Json> sax(result, max_depth);
    bool complete = false;
    // The library can throw even with the reader's exceptions off, for instance when a MessagePack
    // container announces more elements than its type can hold.
    try {
        // Strict reading makes anything left after the document an error, so "{} x" is refused.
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

std::optional<std::vector<std::pair<std::string, nlohmann::json>>>
parse_json_members_limited(std::string_view text, std::size_t max_depth) {
    MemberSax sax(max_depth);
    bool complete = false;
    try {
        complete = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                             nlohmann::detail::input_format_t::json,
                                             /*strict=*/true);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // Members gathered before an error are dropped with the reader, so the caller gets the whole
    // list or nothing.
    if (!complete || sax.failed())
        return std::nullopt;
    return std::move(sax).take();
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
